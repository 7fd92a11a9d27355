#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velomink::base
