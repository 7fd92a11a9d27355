// The status poller on the real clock and the real process table: what it shows for a child
// whose own child burns a core and then sleeps.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <future>
#include <vector>

#include "relay/runtime/async.hpp"
#include "relay/session/status_poller.hpp"

namespace velomink::relay {
namespace {

using namespace std::chrono_literals;

void burn_until(const timespec& end) {
  timespec now{};
  do {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec));
}

// The poller on the real clock and the real process table. The child waits while its own
// child burns a core for 3 s and then sleeps: the sample 3 s in shows about one processor, the
// one 3 s later nothing, however busy the grandchild was earlier in its life. The lower bound is
// for a loaded 2-core machine, where the burner gets only part of a core (54 % was seen beside
// a full test run on 8 cores); a lifetime average would still show about half a core at the
// third sample.
TEST(CliStatusPollerProc, LongBusyThenIdleGrandchildShowsAboutOneCoreThenNothing) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  timespec end{};
  ::clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += 3;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      burn_until(end);
    }
    for (;;) ::pause();
  }
  ::setpgid(child, child);  // either side may get there first
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the grandchild runs";
  ::close(ready[0]);

  std::vector<protocol::CliStatus> got;
  {
    runtime::Runtime rt;
    auto samples = std::make_shared<session::CliStatusChannel>(rt.io().get_executor(),
                                                               session::kCliStatusCapacity);
    auto done = boost::asio::co_spawn(
        rt.new_strand(),
        session::cli_status_poll_task("burn", static_cast<std::uint32_t>(child), samples,
                                      rt.blocking_pool()),
        boost::asio::use_future);
    for (int i = 0; i < 3; ++i)
      got.push_back(samples->async_receive(boost::asio::use_future).get());
    samples->close();
    rt.shutdown();  // the poller may be in its 3 s wait: it goes with the runtime
  }
  ::kill(-child, SIGKILL);  // the child's group: the grandchild too
  ::waitpid(child, nullptr, 0);

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].cpu_percent_x10, 0) << "a process's first sample shows no use";
  EXPECT_GT(got[1].cpu_percent_x10, 300) << "a core burnt over the first 3 s";
  EXPECT_LT(got[1].cpu_percent_x10, 1300);
  EXPECT_LT(got[2].cpu_percent_x10, 100) << "nothing burnt over the next 3 s";
  EXPECT_GT(got[2].memory_bytes, 0u);
  EXPECT_EQ(got[2].process_name, "burn");
}

}  // namespace
}  // namespace velomink::relay
