/*
 * Turns SIGWINCH into bytes on a pipe that a thread can wait on. install() publishes the write end
 * in g_write_fd before it sets the handler, the handler writes one byte, and wait() blocks for the
 * first and drains the rest.
 */
#include "relay/local/resize_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/os_error.hpp"

namespace velomink::relay::local {

namespace {

// The write end for the handler; -1 while no WindowSizeSignal exists.
std::atomic<int> g_write_fd{-1};

extern "C" void on_sigwinch(int) {
  // The signal may land between a failed call and its errno check in the interrupted code.
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const char byte = 1;
    // A full pipe already says that a change came.
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

struct WindowSizeSignal::Saved {
  struct sigaction action {};
};

base::Result<std::unique_ptr<WindowSizeSignal>> WindowSizeSignal::install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(base::last_os_error("pipe"));
  std::unique_ptr<WindowSizeSignal> s(new WindowSizeSignal());
  s->read_ = base::UniqueFd(fds[0]);
  s->write_ = base::UniqueFd(fds[1]);
  int expected = -1;
  // Only one instance can replace the -1. The loser is destroyed with saved_ still null, so its
  // destructor leaves the winner's handler and descriptor alone.
  if (!g_write_fd.compare_exchange_strong(expected, s->write_.get()))
    return base::fail("SIGWINCH is already watched");
  s->saved_ = std::make_unique<Saved>();
  struct sigaction action {};
  action.sa_handler = on_sigwinch;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGWINCH, &action, &s->saved_->action) != 0) {
    auto error = base::last_os_error("sigaction");
    g_write_fd.store(-1);
    s->saved_.reset();
    return std::unexpected(std::move(error));
  }
  return s;
}

WindowSizeSignal::~WindowSizeSignal() {
  if (!saved_) return;
  ::sigaction(SIGWINCH, &saved_->action, nullptr);
  // Withdrawn before the members close the pipe, so the handler finds no number that could be
  // reused.
  g_write_fd.store(-1);
}

bool WindowSizeSignal::wait(const base::StopPipe& stop) {
  std::uint8_t buf[64];
  auto r = base::read_some(read_.get(), buf, &stop);
  if (!r || r->kind != base::ReadOutcome::Kind::Data) return false;
  while (::read(read_.get(), buf, sizeof buf) > 0) {
  }
  return true;
}

}  // namespace velomink::relay::local
