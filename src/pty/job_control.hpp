#pragma once
// The stop of a job-control signal (SIGTSTP) for a program that first gives its terminal back:
// its handler undoes its terminal modes, calls stop_until_continued, and takes them again once
// that returns.

#include <signal.h>

namespace velomink::pty {

// Stops the process now, as SIGTSTP's default action would, and returns once SIGCONT has
// continued it; `handler` is then SIGTSTP's handler again. Only async-signal-safe calls: meant
// to be called from that handler. In an orphaned process group the kernel discards the stop
// (nothing could continue it), and this returns at once.
void stop_until_continued(void (*handler)(int)) noexcept;

// Installs `handler` for SIGTSTP (SIGTSTP itself blocked while it runs), saving the previous
// action in `previous`.
void install_stop_handler(void (*handler)(int), struct sigaction* previous) noexcept;

}  // namespace velomink::pty
