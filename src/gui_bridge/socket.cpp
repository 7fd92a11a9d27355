/*
 * Turns numeric address text into socket addresses and drives non-blocking TCP sockets whose waits
 * can be cut short. A caller parses an address, connects, then passes the descriptor to the send
 * and receive functions, which try the system call first and poll only when it would block.
 * Stopping travels through a descriptor: StopPipe closes its write end, and the polls watching the
 * read end return. A negative stop descriptor means there is nothing to watch. Failures come back
 * as empty values, false or a status.
 */
#include "gui_bridge/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with tcpi_bytes_acked
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velomink::gui_bridge {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check. 65536 is refused there, while 00080 gives 80 and 0 passes.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Polls `fd` for `events` and the stop pipe; >0 ready, 0 timeout, -1 error, -2 stopped.
int poll_with_stop(int fd, short events, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    const int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    // Looked at before rc is returned, so a stop wins even when fd is ready as well. A closed
    // write end shows up as POLLHUP.
    if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return -2;
    return rc;
  }
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // In [::1]:9 the bracket closes at index 4, the colon must stand at 5 and the port starts at
    // 6. The size test keeps the index in range.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage, &sa, sizeof sa);
    out.length = sizeof sa;
    return out;
  }
  // An IPv6 text without brackets, such as ::1:9, splits into ::1 and 9 here and is then refused
  // by inet_pton, which wants dotted IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

StopPipe::StopPipe() {
  int fds[2];
  // When the pipe cannot be made both ends stay -1 and valid() is false.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
}

void StopPipe::signal() {
  // Closing the write end makes the read end readable (end of file) for every waiter, forever.
  write_.reset();
}

WakePipe::WakePipe() {
  int fds[2];
  // Both ends are non-blocking: wake must not stall on a full pipe, and drain relies on a failing
  // read to end its loop once the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }
}

void WakePipe::wake() {
  const char byte = 1;
  // A full pipe already wakes the waiter.
  [[maybe_unused]] const auto n = ::write(write_.get(), &byte, 1);
}

void WakePipe::drain() {
  char buffer[64];
  while (::read(read_.get(), buffer, sizeof buffer) > 0) {
  }
}

bool wait_for_stop(int stop_fd, std::chrono::milliseconds d) {
  if (stop_fd < 0) {
    ::usleep(static_cast<useconds_t>(d.count() * 1000));
    return false;
  }
  pollfd p{stop_fd, POLLIN, 0};
  for (;;) {
    // With d at 0 this only asks whether the stop has been signalled, without sleeping.
    const int rc = ::poll(&p, 1, static_cast<int>(d.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

Fd connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout, int stop_fd) {
  Fd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  const int rc =
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return {};
  if (poll_with_stop(fd.get(), POLLOUT, stop_fd, static_cast<int>(timeout.count())) <= 0) {
    return {};
  }
  // Writable only means that the attempt has finished. SO_ERROR tells whether it succeeded, so a
  // refused connection is caught here.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view data, int stop_fd) {
  while (!data.empty()) {
    // May take only part of the data; the rest is sent on the next round. The socket has to be
    // non-blocking, or a stop could not interrupt this call.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // The host is not reading: wait without a time limit, but stay stoppable.
    if (poll_with_stop(fd, POLLOUT, stop_fd, -1) <= 0) return false;
  }
  return true;
}

void set_no_delay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

std::optional<std::uint64_t> acknowledged_bytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // The kernel sets length to what it filled in. The field counts only if its last byte lies
  // within that length; otherwise it would still hold the zero from above.
  const auto end = offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
  if (length < end) return std::nullopt;  // a kernel too old to count them
  return info.tcpi_bytes_acked;
}

RecvResult recv_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                     int stop_fd) {
  // A fixed deadline, so that interrupted or fruitless wake-ups do not lengthen the wait. With a
  // timeout of 0 data that is already there is still returned.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, capacity, 0);
    if (n > 0) return {RecvStatus::data, static_cast<std::size_t>(n)};
    if (n == 0) return {RecvStatus::end};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {RecvStatus::error};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {RecvStatus::timeout};
    const int rc = poll_with_stop(fd, POLLIN, stop_fd, static_cast<int>(left.count()));
    if (rc == -2) return {RecvStatus::stopped};
    if (rc < 0) return {RecvStatus::error};
    if (rc == 0) return {RecvStatus::timeout};
  }
}

}  // namespace velomink::gui_bridge
