#pragma once
// SIGTERM and SIGHUP while a relay session or the local-only mode holds the terminal. The first
// one asks for the same end as the child's exit (its process group killed, the app told, the
// terminal's mode and title put back), after which the program exits with 128 + the signal's
// number. A second one while that end runs does not wait for it: the terminal's saved mode is
// put back and the process exits at once, with 128 + that signal's number.

#include <termios.h>

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::relay::local::end_signals {

// Listens while it lives; one at a time in the process.
class TerminationSignals {
 public:
  // `restore`: the local terminal's mode as the session found it, for a second signal to put
  // back. Listening starts here; a signal that came before is not seen.
  static base::Result<std::unique_ptr<TerminationSignals>> install(std::optional<termios> restore);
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

// The program's exit status after such a signal: 128 + its number.
inline int termination_exit_status(int signal) {
  return 128 + signal;
}

}  // namespace velomink::relay::local::end_signals
