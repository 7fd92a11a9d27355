// The local display's thread against a pipe standing in for the local terminal: what it is
// given arrives in order, and a terminal that reads nothing holds up neither the display's end
// nor leaves its thread behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "relay/session/local_display.hpp"
#include "support/threads.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;

struct DisplayPipe {
  base::UniqueFd read, write;
  DisplayPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  // Fills the pipe while it is non-blocking, then leaves it blocking, as a terminal's
  // descriptor is: the next write would wait for ever.
  void fill() {
    const int flags = ::fcntl(write.get(), F_GETFL);
    ::fcntl(write.get(), F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(write.get(), block.data(), block.size()) > 0) {
    }
    ::fcntl(write.get(), F_SETFL, flags);
  }
};

LocalDisplay::Write display_writes_to(int fd) {
  return [fd](std::string_view bytes, const base::StopPipe& stop) {
    [[maybe_unused]] auto r = base::write_all_stoppable(fd, base::as_bytes(bytes), stop);
  };
}

TEST(SessionLocalDisplay, WritesArriveInOrderAndAFlushWaitsForThem) {
  DisplayPipe pipe;
  {
    LocalDisplay display(display_writes_to(pipe.write.get()));
    display.write("one ");
    display.write("two ");
    display.write("three");
    EXPECT_TRUE(display.flush(5s));
  }
  pipe.write.reset();
  auto got = base::read_to_end(pipe.read.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "one two three");
}

TEST(SessionLocalDisplay, ATerminalThatReadsNothingHoldsUpNeitherTheEndNorAThread) {
  DisplayPipe pipe;
  pipe.fill();
  const std::size_t before = test_support::threads_of().size();
  std::optional<LocalDisplay> display;
  display.emplace(display_writes_to(pipe.write.get()));
  display->write("\x1b]0;title\x07");
  EXPECT_FALSE(display->flush(100ms)) << "a full pipe took the write";
  // Nobody ever reads the pipe, so an end that waited for the write would never come; the
  // ceiling only bounds that hang.
  const auto started = std::chrono::steady_clock::now();
  display.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 60s);
  EXPECT_EQ(test_support::thread_count_settled(before), before) << "the display's thread is left";
}

}  // namespace
}  // namespace velomink::relay::session
