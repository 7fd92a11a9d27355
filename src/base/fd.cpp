/*
 * Reads, writes and waits on file descriptors so that a blocked thread can be woken through a
 * StopPipe. wait_fd is the core: it polls the descriptor together with the pipe's read end, and
 * the read and write functions call it and turn its outcome into theirs. Time limits are kept as
 * absolute deadlines, so retries after a signal do not extend them.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/os_error.hpp"

namespace velomink::base {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it, or the object would keep a closed
  // number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> UniqueFd::duplicate() const {
  // The copy gets close-on-exec in the same call, so no other thread can fork and exec in between
  // and leak it.
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(last_os_error());
  return UniqueFd(d);
}

Result<StopPipe> StopPipe::create() {
  int fds[2];
  // Non-blocking matters for stop, which must return at once even when the pipe is full.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  StopPipe p;
  p.read_.reset(fds[0]);
  p.write_.reset(fds[1]);
  return p;
}

void StopPipe::stop() const {
  const char one = 1;
  // A full pipe is already readable, so a failed write changes nothing.
  [[maybe_unused]] auto r = ::write(write_.get(), &one, 1);
}

// The byte is not read back here, so once stopped the pipe stays readable for every waiter and
// every later check.
bool StopPipe::stopped() const {
  pollfd p{read_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Gives poll's timeout: -1 waits without limit, 0 means the deadline has passed. Rounding up turns
// 0.2 ms into 1, so the last fraction is slept rather than spun through; the cap keeps the value
// within int.
int remaining_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

}  // namespace

Result<WaitOutcome> wait_fd(int fd, bool for_write, const StopPipe* stop,
                            std::optional<std::chrono::milliseconds> timeout) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  pollfd fds[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {stop ? stop->wait_fd() : -1, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int n = ::poll(fds, stop ? 2 : 1, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // Stop is checked first, so it wins even when the descriptor is ready too.
    if (stop && fds[1].revents != 0) return WaitOutcome::Stopped;
    const short revents = fds[0].revents;
    // A write to a hung-up descriptor never succeeds, whatever else poll says.
    if ((revents & (POLLERR | POLLNVAL)) != 0 || (for_write && (revents & POLLHUP) != 0))
      return WaitOutcome::HungUp;
    // Ready comes before the hang-up check because a pipe whose writer has closed can still hold
    // data, and poll then reports both.
    if ((revents & fds[0].events) != 0) return WaitOutcome::Ready;
    if ((revents & POLLHUP) != 0) return WaitOutcome::HungUp;
    // poll can return 0 before the deadline when the wait was capped; the loop then waits for the
    // rest.
    if (n == 0 && deadline && Clock::now() >= *deadline) return WaitOutcome::TimedOut;
  }
}

// Waits, then makes one successful read at most. buf must not be empty, since a read of zero bytes
// would be taken for the end. eio_is_end is for descriptors such as a PTY master, where Linux
// reports EIO once the other side has closed.
Result<ReadOutcome> read_some(int fd, std::span<std::uint8_t> buf, const StopPipe* stop,
                              std::optional<std::chrono::milliseconds> timeout, bool eio_is_end) {
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) left = std::chrono::milliseconds(remaining_ms(deadline));
    auto w = wait_fd(fd, false, stop, left);
    if (!w) return std::unexpected(std::move(w).error());
    if (*w == WaitOutcome::Stopped) return ReadOutcome{ReadOutcome::Kind::Stopped, 0};
    if (*w == WaitOutcome::TimedOut) return ReadOutcome{ReadOutcome::Kind::TimedOut, 0};
    // Also tried after a hang-up, as the read itself tells remaining data, end and error apart.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return ReadOutcome{ReadOutcome::Kind::Data, static_cast<std::size_t>(n)};
    if (n == 0) return ReadOutcome{ReadOutcome::Kind::End, 0};
    // Nothing left to read from a side that has hung up: the end, not a reason to poll again.
    if (*w == WaitOutcome::HungUp && errno != EINTR) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || (errno == EIO && eio_is_end))
        return ReadOutcome{ReadOutcome::Kind::End, 0};
      return std::unexpected(last_os_error());
    }
    // Readiness can be gone by the time of the read, for instance when another reader took the
    // data; the loop waits again with the time that is left.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (errno == EIO && eio_is_end) return ReadOutcome{ReadOutcome::Kind::End, 0};
    return std::unexpected(last_os_error());
  }
}

std::expected<std::string, int> read_to_end(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // out never grows past max_bytes, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 give EFBIG.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes first and waits only when the descriptor is full. The stop is therefore noticed only on a
// non-blocking descriptor, as a blocking one sleeps inside write. After a failure part of the data
// may already be out.
Status write_all(int fd, ByteView data, const StopPipe* stop) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    auto w = wait_fd(fd, true, stop, std::nullopt);
    if (!w) return std::unexpected(std::move(w).error());
    if (*w == WaitOutcome::Stopped) return fail("write stopped");
    if (*w == WaitOutcome::HungUp) return fail("the other side of the descriptor has closed");
  }
  return {};
}

namespace {

// The longest single wait for room before the loop tries again.
constexpr std::chrono::milliseconds kRoomRecheck{100};

}  // namespace

Status write_all_stoppable(int fd, ByteView data, const StopPipe& stop) {
  if (stop.stopped()) return fail("write stopped");
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  // Poll always reports regular files as writable, so waiting for room would tell nothing; they
  // and block devices take the plain path, where the stop is not looked at again.
  if (known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) return write_all(fd, data);
  const bool socket = known && S_ISSOCK(st.st_mode);
  const int flags = ::fcntl(fd, F_GETFL);
  const bool nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::uint8_t* from = data.data() + done;
    const std::size_t left = data.size() - done;
    ssize_t n = 0;
    if (socket) {
      // The flags make only this call non-blocking, without touching the mode other holders of the
      // socket share, and turn SIGPIPE into an EPIPE error.
      n = ::send(fd, from, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (nonblocking) {
      n = ::write(fd, from, left);
    } else {
      // A blocking descriptor is written only once poll has reported room, and no more than a
      // pipe takes whole at that point.
      auto w = wait_fd(fd, true, &stop, kRoomRecheck);
      if (!w) return std::unexpected(std::move(w).error());
      if (*w == WaitOutcome::Stopped) return fail("write stopped");
      if (*w == WaitOutcome::HungUp) return fail("the other side of the descriptor has closed");
      if (*w == WaitOutcome::TimedOut) continue;
      // On Linux 10000 bytes leave as 4096, 4096 and 1808, with a fresh poll and stop check before
      // each piece.
      n = ::write(fd, from, std::min<std::size_t>(left, PIPE_BUF));
    }
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_os_error());
    // Reached when there was no room; a timeout here simply leads to another attempt.
    auto w = wait_fd(fd, true, &stop, kRoomRecheck);
    if (!w) return std::unexpected(std::move(w).error());
    if (*w == WaitOutcome::Stopped) return fail("write stopped");
    if (*w == WaitOutcome::HungUp) return fail("the other side of the descriptor has closed");
  }
  return {};
}

// Returns an empty UniqueFd whenever the descriptor is not a terminal or pipe, or cannot be
// reopened as the same file.
UniqueFd reopen_nonblocking(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  if (S_ISCHR(st.st_mode)) {
    if (::isatty(fd) == 0) return {};
    unsigned int pty_number = 0;
    // The number can be read only from a master, and opening the master's device anew would create
    // a different PTY.
    if (::ioctl(fd, TIOCGPTN, &pty_number) == 0) return {};  // a PTY master
  } else if (!S_ISFIFO(st.st_mode)) {
    return {};
  }
  // The link in /proc opens the file itself (a terminal's device, a pipe's inode) anew: a
  // description of our own whose mode nobody else shares.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // O_NONBLOCK set on the given descriptor would affect every process sharing its description;
  // O_NOCTTY keeps the terminal from becoming the controlling one.
  UniqueFd again(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!again) return {};
  struct stat same {};
  // Confirms that the path led to the same device and inode before the new descriptor is handed
  // out.
  if (::fstat(again.get(), &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino ||
      same.st_rdev != st.st_rdev)
    return {};
  return again;
}

}  // namespace velomink::base
