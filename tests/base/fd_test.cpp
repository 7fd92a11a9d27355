#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velomink::base {
namespace {

using namespace std::chrono_literals;

struct PipeEnds {
  UniqueFd read, write;
};

PipeEnds nonblocking_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndDuplicatesCloseOnExec) {
  auto p = nonblocking_pipe();
  const int old_read = p.read.get();
  const int old_write = p.write.get();
  p.read = std::move(p.write);  // the old read end is closed, the write end moves over
  EXPECT_FALSE(is_open(old_read));
  EXPECT_EQ(p.read.get(), old_write);
  EXPECT_FALSE(p.write.valid());

  auto dup = p.read.duplicate();
  ASSERT_TRUE(dup);
  EXPECT_NE(dup->get(), old_write);
  EXPECT_EQ(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const int released = p.read.release();
  EXPECT_TRUE(is_open(released));  // released: no longer closed by the owner
  ::close(released);
}

TEST(FdIo, WriteAllDeliversMoreThanThePipeHoldsInOrder) {
  auto p = nonblocking_pipe();
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    std::uint8_t buf[8192];
    for (;;) {
      auto r = read_some(p.read.get(), buf, nullptr, 5s);
      if (!r || r->kind != ReadOutcome::Kind::Data) break;
      got.append(reinterpret_cast<const char*>(buf), r->size);
    }
  });
  EXPECT_TRUE(write_all(p.write.get(), data));
  p.write.reset();
  reader.join();
  EXPECT_EQ(got, data);
}

// A bound of exactly what the file holds reads it whole; one byte less is EFBIG, however the
// bytes arrive in pieces.
TEST(FdIo, ReadToEndHoldsToItsBound) {
  char path[] = "/tmp/vm-read-bound-XXXXXX";
  UniqueFd fd(::mkstemp(path));
  ASSERT_TRUE(fd.valid());
  ::unlink(path);
  const std::string text(200'000, 'x');
  ASSERT_TRUE(write_all(fd.get(), text));
  for (const std::size_t bound : {text.size(), text.size() + 1, text.size() - 1, std::size_t{0}}) {
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    auto got = read_to_end(fd.get(), bound);
    if (bound >= text.size()) {
      ASSERT_TRUE(got) << bound;
      EXPECT_EQ(*got, text);
    } else {
      ASSERT_FALSE(got) << bound;
      EXPECT_EQ(got.error(), EFBIG);
    }
  }
}

TEST(FdIo, StopAndTimeoutEndWaits) {
  auto p = nonblocking_pipe();
  auto stop = StopPipe::create();
  ASSERT_TRUE(stop);
  std::uint8_t buf[16];

  auto quiet = read_some(p.read.get(), buf, &*stop, 20ms);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->kind, ReadOutcome::Kind::TimedOut);

  // A full pipe: the write waits for room until the stop pipe fires.
  std::string chunk(1 << 16, 'x');
  while (::write(p.write.get(), chunk.data(), chunk.size()) > 0) {
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop->stop();
  });
  auto blocked = write_all(p.write.get(), std::string_view("more"), &*stop);
  stopper.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().one_line(), "write stopped");
  EXPECT_TRUE(stop->stopped());

  // Once stopped, reads report it even with data waiting; without the stop pipe they read.
  auto stopped = read_some(p.read.get(), buf, &*stop);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->kind, ReadOutcome::Kind::Stopped);
  auto data = read_some(p.read.get(), buf, nullptr);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (ReadOutcome{ReadOutcome::Kind::Data, sizeof buf}));

  p.write.reset();
  UniqueFd drain = std::move(p.read);
  for (;;) {
    auto r = read_some(drain.get(), buf, nullptr);
    ASSERT_TRUE(r);
    if (r->kind == ReadOutcome::Kind::End) break;
  }
}

// Descriptors of the kinds standard output may be, filled so that nobody takes more: a write
// that may not block waits only until its stop pipe fires, and with a reader it delivers every
// byte in order; the descriptor's own mode is left as it was.
TEST(FdIo, AStoppableWriteEndsAtTheStopAndOtherwiseDeliversEverything) {
  enum class Kind { BlockingPipe, ReopenedPipe, Socket, Terminal };
  for (const Kind kind : {Kind::BlockingPipe, Kind::ReopenedPipe, Kind::Socket, Kind::Terminal}) {
    SCOPED_TRACE(static_cast<int>(kind));
    int fds[2];
    UniqueFd read_end, write_end;
    if (kind == Kind::Socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    } else if (kind == Kind::Terminal) {
      // The master reads; the child side (raw, so no echo or line rules) is written.
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      ASSERT_GE(master, 0);
      read_end.reset(master);
      ASSERT_EQ(::grantpt(master), 0);
      ASSERT_EQ(::unlockpt(master), 0);
      write_end.reset(::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
      ASSERT_TRUE(write_end);
      termios raw{};
      ASSERT_EQ(::tcgetattr(write_end.get(), &raw), 0);
      ::cfmakeraw(&raw);
      ASSERT_EQ(::tcsetattr(write_end.get(), TCSANOW, &raw), 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
    UniqueFd own;
    if (kind == Kind::ReopenedPipe || kind == Kind::Terminal) {
      own = reopen_nonblocking(write_end.get());
      ASSERT_TRUE(own);
      EXPECT_NE(::fcntl(own.get(), F_GETFL) & O_NONBLOCK, 0);
    }
    const int fd = own ? own.get() : write_end.get();
    const int flags_before = ::fcntl(write_end.get(), F_GETFL);
    auto stop = StopPipe::create();
    ASSERT_TRUE(stop);

    // Nobody reads: the write waits until the stop, and the stop ends it.
    const std::string big(1 << 20, 'b');
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(150ms);
      stopping = true;
      stop->stop();
    });
    auto stopped = write_all_stoppable(fd, as_bytes(big), *stop);
    const bool after_the_stop = stopping;
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "write stopped");
    EXPECT_TRUE(after_the_stop) << "the write ended before it was stopped";
    EXPECT_EQ(::fcntl(write_end.get(), F_GETFL), flags_before) << "the descriptor's mode changed";

    // Drained, the same kind takes a long write whole and in order.
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",";
    std::string got;
    std::thread reader([&] {
      std::vector<std::uint8_t> buf(65536);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!got.ends_with(text) && std::chrono::steady_clock::now() < deadline) {
        auto r = read_some(read_end.get(), buf, nullptr, 50ms);
        if (!r || r->kind == ReadOutcome::Kind::End) break;
        if (r->kind == ReadOutcome::Kind::Data)
          got.append(reinterpret_cast<const char*>(buf.data()), r->size);
      }
    });
    auto fresh = StopPipe::create();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(write_all_stoppable(fd, as_bytes(text), *fresh));
    reader.join();
    ASSERT_GE(got.size(), text.size());
    EXPECT_TRUE(got.ends_with(text)) << "the bytes came out of order or short";
  }
}

// Kinds of file that have no description of their own to be had.
TEST(FdIo, OnlyTerminalsAndPipesAreOpenedAgain) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  UniqueFd null_fd(devnull);
  EXPECT_FALSE(reopen_nonblocking(null_fd.get()));
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  UniqueFd master_fd(master);
  EXPECT_FALSE(reopen_nonblocking(master_fd.get())) << "a PTY master would make a new PTY";
  EXPECT_FALSE(reopen_nonblocking(-1));
}

}  // namespace
}  // namespace velomink::base
