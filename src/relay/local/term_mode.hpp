#pragma once
// The local terminal's mode while a session runs: raw input for the session's whole life, put
// back exactly as it was on every way out, and focus reporting switched off at both ends so a
// mode left on by an earlier program cannot inject focus events into the child's input.

#include <termios.h>

#include <cstdint>
#include <optional>

#include "pty/pty.hpp"

namespace velomink::relay::local::term_mode {

class LocalTerminalModeGuard {
 public:
  // Raw mode when standard input is a terminal whose attributes can be read and set; focus
  // reporting off in every case. Cannot fail.
  LocalTerminalModeGuard();
  ~LocalTerminalModeGuard();
  LocalTerminalModeGuard(const LocalTerminalModeGuard&) = delete;
  LocalTerminalModeGuard& operator=(const LocalTerminalModeGuard&) = delete;

  // Whether this guard switched the terminal into raw mode (and will restore it).
  [[nodiscard]] bool raw() const { return raw_; }
  // Standard input's modes as the guard found them, before raw mode, when it is a terminal:
  // what the child's terminal starts from, and what a signal that ends the program puts back.
  [[nodiscard]] const std::optional<termios>& original() const { return original_; }

 private:
  bool raw_ = false;
  termios saved_{};
  std::optional<termios> original_;
};

// The window size of standard output when it is a terminal reporting non-zero rows and
// columns.
std::optional<velomink::pty::WinSize> current_terminal_size();

// ESC "[?1004l" to standard output under the standard-output lock; errors are dropped.
void disable_focus_reporting();

}  // namespace velomink::relay::local::term_mode
