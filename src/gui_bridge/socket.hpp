#pragma once
// The small TCP client layer of the GUI links: numeric addresses only, non-inherited handles,
// sends that report a closed peer as an error (MSG_NOSIGNAL), and every wait bounded by a stop
// pipe so the link threads can be stopped and joined.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velomink::gui_bridge {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// An IPv4 address and port ("127.0.0.1:9"), or an IPv6 address in brackets and port
// ("[::1]:9"). No host names, no white space.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose read end becomes readable, for good, once `signal` is called.
class StopPipe {
 public:
  StopPipe();
  void signal();
  [[nodiscard]] int read_fd() const { return read_.get(); }
  [[nodiscard]] bool valid() const { return read_.valid() && write_.valid(); }

 private:
  Fd read_;
  Fd write_;
};

// A pipe that wakes a thread waiting in poll: `wake` from any thread never blocks, `drain`
// empties it before the waiter looks at what it was woken for.
class WakePipe {
 public:
  WakePipe();
  void wake();
  void drain();
  [[nodiscard]] int read_fd() const { return read_.get(); }

 private:
  Fd read_;
  Fd write_;
};

// Sleeps for `d` unless the stop pipe is signalled first; true when stopped.
bool wait_for_stop(int stop_fd, std::chrono::milliseconds d);

// A non-blocking, close-on-exec TCP connection, or an invalid Fd when the connect failed, timed
// out or was stopped.
Fd connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout, int stop_fd);

// Sends all of `data`, continuing partial sends and repeating interrupted ones; waits while the
// peer does not read (until stopped). False on any error, a 0-byte send, or a stop.
bool send_all(int fd, std::string_view data, int stop_fd);

// Switches off send coalescing, so each line goes out as soon as it is written; a failure is
// ignored.
void set_no_delay(int fd);

// True when the peer has closed or reset the connection, seen without reading from it and
// without waiting. The first write after a peer's close still succeeds at the TCP level and is
// lost, so a link looks before it writes.
bool peer_closed(int fd);

// The bytes of data the peer has acknowledged on this connection so far (counted from the
// connect on), or none when the system cannot tell. A line that was written but never
// acknowledged before the connection failed never reached the host.
std::optional<std::uint64_t> acknowledged_bytes(int fd);

enum class RecvStatus { data, timeout, end, error, stopped };
struct RecvResult {
  RecvStatus status;
  std::size_t size = 0;
};
// One receive of at most `capacity` bytes, waiting at most `timeout` for a first byte.
RecvResult recv_some(int fd, char* buffer, std::size_t capacity, std::chrono::milliseconds timeout,
                     int stop_fd);

}  // namespace velomink::gui_bridge
