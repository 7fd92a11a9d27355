#pragma once
// The terminal as the launcher screens use it: raw mode, writes, size and input, behind an
// interface so the screens can be driven by a scripted terminal in tests; the full-screen
// set-up and its guard; and the event reader with the short wait after a lone ESC.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "launcher/tui/keys.hpp"
#include "pty/raw_mode.hpp"

namespace velomink::tui {

struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

class TerminalIo {
 public:
  virtual ~TerminalIo() = default;
  virtual base::Status enable_raw_mode() = 0;
  virtual base::Status disable_raw_mode() = 0;
  virtual base::Status write(std::string_view bytes) = 0;
  virtual base::Status flush() = 0;
  virtual base::Result<TerminalSize> size() = 0;
  // Waits up to `timeout` for input; whether some is there.
  virtual base::Result<bool> poll_input(std::chrono::milliseconds timeout) = 0;
  // The input that is there (after a successful poll); empty at end of input.
  virtual base::Result<std::string> read_input() = 0;
};

// Standard input and output of the process. Output goes through the standard-output lock.
class PosixTerminal final : public TerminalIo {
 public:
  base::Status enable_raw_mode() override;
  base::Status disable_raw_mode() override;
  base::Status write(std::string_view bytes) override;
  base::Status flush() override { return {}; }
  base::Result<TerminalSize> size() override;
  base::Result<bool> poll_input(std::chrono::milliseconds timeout) override;
  base::Result<std::string> read_input() override;

 private:
  std::optional<pty::RawModeGuard> raw_;
};

// Holds the full-screen interface while the screens run; releasing it gives the terminal back:
// raw mode off, bracketed paste off, the normal screen, the cursor shown. Never fails.
class TerminalGuard {
 public:
  // Raw mode, the alternate screen, bracketed paste, then the size. When a step fails the
  // steps already taken are undone before the error is returned.
  static base::Result<TerminalGuard> set_up(TerminalIo& io);

  TerminalGuard(TerminalGuard&& other) noexcept : io_(other.io_), size_(other.size_) {
    other.io_ = nullptr;
  }
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  ~TerminalGuard() { release(); }

  void release();
  [[nodiscard]] TerminalSize initial_size() const { return size_; }

 private:
  TerminalGuard(TerminalIo& io, TerminalSize size) : io_(&io), size_(size) {}
  TerminalIo* io_;
  TerminalSize size_;
};

class EventReader {
 public:
  explicit EventReader(TerminalIo& io) : io_(io) {}
  // The next event, waiting at most `timeout` for input (plus the short ESC wait when a
  // sequence is unfinished); nothing when none came. Errors: "failed to poll terminal event",
  // "failed to read terminal event", each with the terminal's error as the cause.
  base::Result<std::optional<Event>> next(std::chrono::milliseconds timeout);

 private:
  base::Result<bool> read_some(std::chrono::milliseconds timeout);
  TerminalIo& io_;
  KeyReader keys_;
  std::deque<Event> queue_;
};

}  // namespace velomink::tui
