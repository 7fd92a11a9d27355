#include "relay/local/end_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/os_error.hpp"
#include "pty/raw_mode.hpp"

namespace velomink::relay::local::end_signals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP};

// What the handler reads: plain atomics and a copy of the terminal's mode, since a handler may
// only make async-signal-safe calls.
std::atomic<int> g_received{0};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_have_restore{false};
termios g_restore{};
struct sigaction g_previous[std::size(kSignals)]{};
std::atomic<bool> g_installed{false};

extern "C" void on_termination_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (g_received.compare_exchange_strong(none, signal)) {
    if (const int fd = g_wake_fd.load(); fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
    return;
  }
  if (g_have_restore.load()) (void)pty::restore_terminal_modes(STDIN_FILENO, g_restore);
  ::_exit(termination_exit_status(signal));
}

}  // namespace

TerminationSignals::TerminationSignals(base::UniqueFd read, base::UniqueFd write)
    : read_(std::move(read)), write_(std::move(write)) {}

base::Result<std::unique_ptr<TerminationSignals>> TerminationSignals::install(
    std::optional<termios> restore) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(base::last_os_error("failed to create a pipe"));
  std::unique_ptr<TerminationSignals> signals(
      new TerminationSignals(base::UniqueFd(fds[0]), base::UniqueFd(fds[1])));
  g_have_restore = false;
  if (restore) {
    g_restore = *restore;
    g_have_restore = true;
  }
  g_received = 0;
  g_wake_fd = signals->write_.get();
  if (!g_installed.exchange(true)) {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
  return signals;
}

TerminationSignals::~TerminationSignals() {
  g_wake_fd = -1;
  if (g_received.load() != 0) return;
  if (g_installed.exchange(false)) {
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
  g_have_restore = false;
}

int TerminationSignals::wait(const base::StopPipe& stop) const {
  for (;;) {
    if (const int signal = g_received.load(); signal != 0) return signal;
    pollfd fds[2] = {{read_.get(), POLLIN, 0}, {stop.wait_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 0;
    if (fds[1].revents != 0) return g_received.load();
  }
}

int received_termination_signal() {
  return g_received.load();
}

}  // namespace velomink::relay::local::end_signals
