#include "pty/job_control.hpp"

#include <signal.h>

#include <cerrno>

namespace velomink::pty {

void install_stop_handler(void (*handler)(int), struct sigaction* previous) noexcept {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, previous);
}

void stop_until_continued(void (*handler)(int)) noexcept {
  const int saved_errno = errno;
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(SIGTSTP, &default_action, nullptr);
  // The handler runs with SIGTSTP blocked: unblocked here so that the raise stops the process
  // before it returns (the handler's return puts the mask back).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(SIGTSTP);
  install_stop_handler(handler, nullptr);
  errno = saved_errno;
}

}  // namespace velomink::pty
