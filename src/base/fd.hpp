#pragma once
// File descriptors owned by scope; waits, reads and full writes on them; and the stop pipe that
// lets a thread blocked in one of those be told to end. (Errors of the operating system are in
// base/os_error.hpp.)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace velomink::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

  // A second descriptor for the same open file, close-on-exec.
  [[nodiscard]] Result<UniqueFd> duplicate() const;

 private:
  int fd_ = -1;
};

// A pipe whose read end becomes readable once stop() was called. Waits that take a StopPipe
// return Stopped from then on. Thread-safe; stop() is idempotent.
class StopPipe {
 public:
  static Result<StopPipe> create();
  void stop() const;
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] int wait_fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

enum class WaitOutcome { Ready, Stopped, TimedOut, HungUp };

// Waits until `fd` is readable (or writable with `for_write`), the stop pipe fires or the
// timeout passes (no timeout: wait as long as it takes). EINTR is retried. A hang-up or error
// condition (POLLHUP, POLLERR, POLLNVAL) without the awaited readiness is HungUp: the other
// side has gone, and a read or write retried on it would only spin (a PTY master whose child
// side has closed keeps answering a write with EAGAIN while poll reports POLLHUP).
Result<WaitOutcome> wait_fd(int fd, bool for_write, const StopPipe* stop,
                            std::optional<std::chrono::milliseconds> timeout);

struct ReadOutcome {
  enum class Kind { Data, End, Stopped, TimedOut };
  Kind kind = Kind::End;
  std::size_t size = 0;  // bytes read, for Data
  bool operator==(const ReadOutcome&) const = default;
};

// One read of at most buf.size() bytes, waiting first as wait_fd does. A read of 0 bytes is
// End; with `eio_is_end`, EIO is End too (the PTY master once the child side is closed).
Result<ReadOutcome> read_some(int fd, std::span<std::uint8_t> buf, const StopPipe* stop,
                              std::optional<std::chrono::milliseconds> timeout = {},
                              bool eio_is_end = false);

// Everything `fd` gives until its end, read as it comes (EINTR retried); for a failed read, its
// errno, so that each caller words the error its own way. More than `max_bytes` is EFBIG, found
// after reading no more than one piece beyond the bound: a file that grows while it is read is
// held to it too.
std::expected<std::string, int> read_to_end(int fd,
                                            std::size_t max_bytes = static_cast<std::size_t>(-1));

// Writes every byte, retrying partial writes and EINTR; on a non-blocking descriptor it waits
// for room. With a stop pipe that fires first, fails with "write stopped"; when the other side
// hangs up first, with "the other side of the descriptor has closed".
Status write_all(int fd, ByteView data, const StopPipe* stop = nullptr);
inline Status write_all(int fd, std::string_view text, const StopPipe* stop = nullptr) {
  return write_all(fd, as_bytes(text), stop);
}

// Every byte, without ever blocking where `stop` cannot reach, so that a terminal (or pipe, or
// socket) that reads nothing holds the writer only until `stop` fires ("write stopped"); a
// side that hangs up fails as write_all says. A socket is written with MSG_DONTWAIT, a
// non-blocking descriptor waits for room watching `stop`, a regular file is written as it is
// (it never holds a write up). A blocking terminal or pipe is written in pieces of at most
// PIPE_BUF bytes once poll reports room, which a pipe always takes at once; a terminal may
// still hold such a piece, so give this a descriptor of reopen_nonblocking() where one can be
// had. The wait for room is looked at again every 100 ms, since readiness alone may never be
// reported (a PTY master).
Status write_all_stoppable(int fd, ByteView data, const StopPipe& stop);

// A descriptor of its own, non-blocking and close-on-exec, for the terminal or pipe that `fd`
// writes to: a write through it can wait for room watching a stop pipe, while `fd`'s own mode
// (shared with whoever handed it to us, such as the shell) stays as it is. Invalid for any
// other kind of file, for a PTY master (whose reopening would make a new PTY), and when the
// file cannot be opened again.
UniqueFd reopen_nonblocking(int fd);

}  // namespace velomink::base
