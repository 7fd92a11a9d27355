#pragma once
// The local terminal's mode while a session runs: raw input for the session's whole life, put
// back exactly as it was on every way out, and focus reporting switched off at both ends so a
// mode left on by an earlier program cannot inject focus events into the child's input.
//
// While the guard holds raw mode, a job-control stop (SIGTSTP from outside: raw mode reads
// Ctrl-Z as a key for the child) gives the terminal back first (what the child's output left
// switched on switched off, the modes as they were, the plain title) and then stops, so the
// user's shell gets a plain terminal; on SIGCONT raw mode comes back, and so do the child's
// modes, and the child is made to draw its screen again. A session that keeps a model of the
// child's screen puts the modes and that screen back itself (see AfterStop); the window is never
// cleared without one.

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/fd.hpp"

#include "pty/pty.hpp"
#include "pty/raw_mode.hpp"
#include "pty/thread.hpp"
#include "relay/local/child_modes.hpp"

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

  // What makes the child draw its whole screen again once a stop has been continued; it runs on
  // a thread of the guard's, and is told to give up by its stop pipe when the guard goes.
  using Redraw = std::function<void(const base::StopPipe& stop)>;
  // Who switches the child's modes on again on SIGCONT: the stop's handler, at once; or the
  // redraw, which draws the child's screen with them (the handler then only takes the
  // terminal's own modes back).
  enum class AfterStop { handler_switches_on, redraw_puts_back };
  void redraw_after_stop(Redraw redraw, AfterStop after = AfterStop::handler_switches_on);

 private:
  std::optional<termios> original_;
  std::optional<pty::RawModeGuard> raw_;
  struct sigaction previous_stop_ {};
  base::UniqueFd continued_read_;
  pty::StoppableThread redrawer_;
};

// Keeps what a stop switches off and on again in step with the child's output: called by
// whoever follows it, each time the modes change (ChildTerminalModes::on_change).
void publish_child_modes(const child_modes::ChildTerminalModes& modes);

// A redraw for redraw_after_stop: the child's terminal is made one row and one column smaller
// than its size and, after `pause`, given its size back, so that a program that repaints only
// when its size really changes repaints too. `with_master` runs its argument on the PTY's master
// while it is there. `size_now` is the size the PTY should have, asked anew at both ends of the
// pause, so that a resize that comes during the pause stands; without one (or when it knows
// none), the master's own size from before the pause.
using WithMaster = std::function<void(const std::function<void(const pty::PtyMaster&)>&)>;
using SizeNow = std::function<std::optional<pty::WinSize>()>;
inline constexpr std::chrono::milliseconds kRedrawPause{200};
void redraw_by_size_change(const WithMaster& with_master, const SizeNow& size_now,
                           const base::StopPipe& stop,
                           std::chrono::milliseconds pause = kRedrawPause);

// The foreground process group of the child's terminal (a program the shell runs), from the
// child's /proc stat line; else the child's own group. Async-signal-safe.
pid_t foreground_group_of(pid_t child);

// The window size of standard output when it is a terminal reporting non-zero rows and
// columns.
std::optional<velomink::pty::WinSize> current_terminal_size();

// ESC "[?1004l" to standard output under the standard-output lock; errors are dropped.
void disable_focus_reporting();

}  // namespace velomink::relay::local::term_mode
