#include "relay/local/end_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/os_error.hpp"
#include "pty/raw_mode.hpp"
#include "relay/local/term_mode.hpp"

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
// When the first signal came (monotonic nanoseconds), and how long a further one still belongs
// to it.
std::atomic<std::int64_t> g_first_at{0};
std::atomic<std::int64_t> g_together_ns{0};

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);  // async-signal-safe
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

extern "C" void on_termination_signal(int signal) {
  const int saved_errno = errno;
  int none = 0;
  if (g_received.compare_exchange_strong(none, signal)) {
    g_first_at = monotonic_ns();
    if (const int fd = g_wake_fd.load(); fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
    return;
  }
  // Part of the same request (a window's close sends two hang-ups): the end goes on in order.
  if (monotonic_ns() - g_first_at.load() <= g_together_ns.load()) {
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
    std::optional<termios> restore, std::chrono::milliseconds together) {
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
  g_first_at = 0;
  g_together_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(together).count();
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

void hang_up_child(const pty::ChildKiller& killer, pid_t child) {
  // The foreground group is read while the child still runs: it is the job the terminal holds.
  const pid_t foreground = child > 0 ? term_mode::foreground_group_of(child) : 0;
  [[maybe_unused]] auto own = killer.signal_process_group(SIGHUP);
  if (foreground > 0 && foreground != child) ::kill(-foreground, SIGHUP);
}

base::Result<ChildEndOnSignal> ChildEndOnSignal::start(const TerminationSignals& signals,
                                                       pty::ChildKiller killer,
                                                       std::optional<std::uint32_t> pid,
                                                       std::function<void(int)> on_signal) {
  // A process id that does not fit pid_t is never signalled by number.
  if (pid && *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) pid.reset();
  auto thread = pty::StoppableThread::start(
      "vm-end-signal", [&signals, killer = std::move(killer), pid,
                        on_signal = std::move(on_signal)](const base::StopPipe& stop) {
        const int signal = signals.wait(stop);
        if (signal == 0) return;
        if (on_signal) on_signal(signal);
        if (hangs_up_first(signal) && pid) {
          hang_up_child(killer, static_cast<pid_t>(*pid));
          // The child's exit stops this thread before the grace is over.
          const auto waited = base::wait_fd(stop.wait_fd(), false, nullptr, kHangUpGrace);
          if (waited && *waited == base::WaitOutcome::Ready) return;
        }
        // The killer does nothing once the child has been reaped, so a late kill is harmless.
        [[maybe_unused]] auto r = killer.signal_process_group(SIGKILL);
      });
  if (!thread) return std::unexpected(std::move(thread).error());
  ChildEndOnSignal end;
  end.thread_ = std::move(*thread);
  return end;
}

void keep_interrupts_handled() {
  // A signal set of the asynchronous runtime's that lives until the process exits, and is never
  // waited on: SIGINT then has the runtime's handler, and keeps it when the runtime's other sets
  // for it go (the pairing's Ctrl-C wait goes with the session's runtime, and the last set to go
  // would put the default action back).
  static std::once_flag once;
  std::call_once(once, [] {
    static auto* context = new boost::asio::io_context();
    static auto* interrupts = new boost::asio::signal_set(*context, SIGINT);
    (void)interrupts;
  });
}

}  // namespace velomink::relay::local::end_signals
