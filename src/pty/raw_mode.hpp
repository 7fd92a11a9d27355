#pragma once
// Raw input on a terminal for a scope: every byte read as it comes, no echo, no line editing,
// no signal keys; the modes the terminal had come back when the scope ends, and also when the
// program stops on a fatal error on the way.

#include <termios.h>

#include <optional>

#include "base/error.hpp"
#include "base/fatal.hpp"

namespace velomink::pty {

// `modes` made raw: cfmakeraw, and a read returns once one byte is there (VMIN 1, VTIME 0).
termios raw_form(const termios& modes);

// Puts `modes` on terminal `fd` now; whether it worked. Only tcsetattr: safe in a signal
// handler.
bool restore_terminal_modes(int fd, const termios& modes) noexcept;

class RawModeGuard {
 public:
  // Reads the modes of terminal `fd` and switches it to raw mode. Errors: "tcgetattr: " or
  // "tcsetattr: " and the system's text (also when `fd` is not a terminal).
  static base::Result<RawModeGuard> enter(int fd);
  // The same from the modes `saved` already read from `fd`; they are what comes back.
  static base::Result<RawModeGuard> enter(int fd, const termios& saved);

  RawModeGuard(RawModeGuard&& other) noexcept;
  RawModeGuard& operator=(RawModeGuard&&) = delete;
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  // restore(), its error dropped.
  ~RawModeGuard();

  // Puts the saved modes back now; later calls and the destructor do nothing. Error:
  // "tcsetattr: " and the system's text.
  base::Status restore();
  [[nodiscard]] const termios& saved() const { return saved_; }

 private:
  RawModeGuard(int fd, const termios& saved);
  int fd_ = -1;  // -1 once restored or moved from
  termios saved_{};
  std::optional<base::FatalRestore> on_fatal_;
};

}  // namespace velomink::pty
