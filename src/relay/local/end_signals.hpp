#pragma once
// SIGTERM and SIGHUP while a relay session or the local-only mode holds the terminal. The first
// one asks for the same end as the child's exit (its process group killed, the app told, the
// terminal's mode and title put back), after which the program exits with 128 + the signal's
// number. Signals that arrive together are one request: closing a terminal window delivers two
// hang-ups within milliseconds (the user's shell passes its own on, then the kernel's), and the
// session must still end in order. Only a further signal more than `kTogether` after the first
// cuts that end short: the terminal's saved mode is put back and the process exits at once, with
// 128 + that signal's number.
//
// Once the end has begun the end decides the exit status: Ctrl-C on the terminal that is cooked
// again (the second press of a double Ctrl-C) must not kill the program, so SIGINT stays handled
// from then on until the process exits.

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "pty/pty.hpp"
#include "pty/thread.hpp"

namespace velomink::relay::local::end_signals {

// Signals within this time of the first one are the same request to end.
inline constexpr std::chrono::milliseconds kTogether{1000};
// After a hang-up, how long the child has to end by itself before its process group is killed.
inline constexpr std::chrono::milliseconds kHangUpGrace{1000};

// Listens while it lives; one at a time in the process.
class TerminationSignals {
 public:
  // `restore`: the local terminal's mode as the session found it, for a second signal to put
  // back. Listening starts here; a signal that came before is not seen. `together`: how long
  // after the first signal a further one still belongs to it.
  static base::Result<std::unique_ptr<TerminationSignals>> install(
      std::optional<termios> restore, std::chrono::milliseconds together = kTogether);
  // Stops listening, unless a signal has come: the program is then on its way out, and a
  // further signal still ends it at once, with the terminal's mode put back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Becomes readable when the first signal arrives (and stays so).
  [[nodiscard]] int wait_fd() const { return read_.get(); }
  // Waits for the first signal or `stop`; the signal's number, or 0 when stopped.
  int wait(const base::StopPipe& stop) const;

 private:
  TerminationSignals(base::UniqueFd read, base::UniqueFd write);
  base::UniqueFd read_;
  base::UniqueFd write_;
};

// The signal that asked the program to end during the latest session (SIGTERM or SIGHUP), or 0.
int received_termination_signal();

// What the local terminal's hang-up means for the child, as a closing terminal would do it:
// SIGHUP to the child (its own process group) and to its terminal's foreground process group,
// so that a shell ends the jobs it started. Nothing once the child has been reaped.
void hang_up_child(const pty::ChildKiller& killer, pid_t child);

// How the session answers the signal that asked for its end: a hang-up is passed on to the child
// first, with `kHangUpGrace` to end by itself; otherwise (or after that) the child's process
// group is killed.
[[nodiscard]] inline bool hangs_up_first(int signal) {
  return signal == SIGHUP;
}

// What a termination signal does to the child, the same in a relay session and in the
// local-only mode: a hang-up is passed on first and the child gets `kHangUpGrace` to end by
// itself, then (at once for SIGTERM) its process group is killed. The child's exit then ends the
// run as it always does. The wait happens on a thread of its own, which ends when the child has.
class ChildEndOnSignal {
 public:
  ChildEndOnSignal() = default;
  // `signals` must outlive the returned object. `on_signal` is called on that thread with the
  // signal's number before the child is signalled (a session's log line).
  static base::Result<ChildEndOnSignal> start(const TerminationSignals& signals,
                                              pty::ChildKiller killer,
                                              std::optional<std::uint32_t> pid,
                                              std::function<void(int)> on_signal = {});
  // The child has ended: a grace still running is cut short, and the thread is joined.
  void child_ended() { thread_.stop_and_join(); }

 private:
  pty::StoppableThread thread_;
};

// From now until the process exits, SIGINT does not end the program: called as a session's end
// begins. Its handler is reset by exec, so nothing spawned later inherits it; a Ctrl-C wait of
// the runtime's started later still sees it.
void keep_interrupts_handled();

// The program's exit status after such a signal: 128 + its number.
inline int termination_exit_status(int signal) {
  return 128 + signal;
}

}  // namespace velomink::relay::local::end_signals
