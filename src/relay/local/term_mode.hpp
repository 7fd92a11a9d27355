#pragma once
// The local terminal's mode while a session runs: raw input for the session's whole life, put
// back exactly as it was on every way out, and focus reporting switched off at both ends so a
// mode left on by an earlier program cannot inject focus events into the child's input.
//
// While the guard holds raw mode, a job-control stop (SIGTSTP from outside: raw mode reads
// Ctrl-Z as a key for the child) gives the terminal back first (the modes as they were, the
// plain title) and then stops; on SIGCONT raw mode comes back and the child is asked to draw
// its screen again, as after a change of window size.

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <optional>

#include "pty/pty.hpp"
#include "pty/raw_mode.hpp"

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
  [[nodiscard]] bool raw() const { return raw_.has_value(); }
  // Standard input's modes as the guard found them, before raw mode, when it is a terminal:
  // what the child's terminal starts from, and what a signal that ends the program puts back.
  [[nodiscard]] const std::optional<termios>& original() const { return original_; }

  // The child whose screen is drawn again after a stop (its terminal's foreground process
  // group gets SIGWINCH); 0 for none.
  static void redraw_after_stop(pid_t child);

 private:
  std::optional<termios> original_;
  std::optional<pty::RawModeGuard> raw_;
  struct sigaction previous_stop_ {};
};

// The window size of standard output when it is a terminal reporting non-zero rows and
// columns.
std::optional<velomink::pty::WinSize> current_terminal_size();

// ESC "[?1004l" to standard output under the standard-output lock; errors are dropped.
void disable_focus_reporting();

}  // namespace velomink::relay::local::term_mode
