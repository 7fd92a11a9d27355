// The CLI status: reading `ps` lines, which processes count (the child's whole tree, loops in
// the parent links), the sample from the real process table, and the 3 s poller on an
// injected clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "pty/pty.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/status_poller.hpp"

namespace velomink::relay {
namespace {

using process_stats::parse_ps_output;
using process_stats::ProcessEntry;
using process_stats::sum_counted_usage;
using namespace std::chrono_literals;

TEST(ProcessStats, ParsesPsLines) {
  const struct {
    const char* line;
    std::optional<ProcessEntry> want;
  } cases[] = {
      {"  123    1  12.5  4096", ProcessEntry{123, 1, 125, 4194304}},
      {"123\t1\t0.25\t1 extra fields", ProcessEntry{123, 1, 3, 1024}},  // 2.5 rounds up
      {"+7 +1 0.04 +0", ProcessEntry{7, 1, 0, 0}},
      {"7 1 6553.6 0", ProcessEntry{7, 1, 65535, 0}},
      {"7 1 -3 0", ProcessEntry{7, 1, 0, 0}},
      {"7 1 1e1 0", ProcessEntry{7, 1, 100, 0}},
      {"7 1 0.0 18014398509481984",
       ProcessEntry{7, 1, 0, std::numeric_limits<std::uint64_t>::max()}},
      {"PID PPID %CPU RSS", std::nullopt},
      {"", std::nullopt},
      {"7 1 0.0", std::nullopt},
      {"-7 1 0.0 0", std::nullopt},
      {"4294967296 1 0.0 0", std::nullopt},
      {"7 1 abc 0", std::nullopt},
      {"7 1 0x10 0", std::nullopt},
      {"7 1 0.0 1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_ps_output(c.line);
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.line;
      EXPECT_EQ(got[0], *c.want) << c.line;
    } else {
      EXPECT_TRUE(got.empty()) << c.line;
    }
  }
  // CRLF endings, a last line without a newline, skipped lines in between.
  const auto many = parse_ps_output("1 0 0.0 1\r\nnope\n\n2 1 0.0 2\n3 1 0.0 3");
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(many[2].pid, 3u);
  EXPECT_EQ(many[2].memory_bytes, 3072u);
}

TEST(ProcessStats, CountsTheCliAndTheChildsWholeTree) {
  const std::vector<ProcessEntry> entries = {
      {1, 0, 1, 1},                                // init, unrelated
      {100, 1, 10, 1000},                          // the CLI
      {200, 100, 20, 2000},                        // the child
      {201, 200, 30, 3000},                        // grandchild
      {202, 201, 40, 4000},                        // great-grandchild
      {300, 1, 50, 5000},                          // unrelated
      {400, 401, 60, 6000},                        // a loop in the parent links
      {401, 400, 70, 7000}, {500, 500, 80, 8000},  // its own parent
      {600, 999, 90, 9000},                        // parent not listed
  };
  EXPECT_EQ(sum_counted_usage(entries, 100, 200), (process_stats::ProcessUsage{100, 10000}));
  EXPECT_EQ(sum_counted_usage(entries, 100, std::nullopt), (process_stats::ProcessUsage{10, 1000}));
  // Saturation: processor use at 65,535 tenths, memory at the 64-bit maximum.
  const auto big = std::numeric_limits<std::uint64_t>::max() - 5;
  const std::vector<ProcessEntry> heavy = {{100, 1, 65535, big}, {200, 100, 65535, big}};
  EXPECT_EQ(sum_counted_usage(heavy, 100, 200),
            (process_stats::ProcessUsage{65535, std::numeric_limits<std::uint64_t>::max()}));
}

TEST(ProcessStats, SampleFieldsWithoutPs) {
  const auto status = process_stats::cli_status_from_ps(std::nullopt, "claude", 100, 200, -5);
  EXPECT_EQ(status, (protocol::CliStatus{0, 0, 0, 0, "claude", 0}));
  const auto counted = process_stats::cli_status_from_ps("100 1 1.5 2\n", "claude", 100, 200, 1234);
  EXPECT_EQ(counted, (protocol::CliStatus{15, 2048, 0, 0, "claude", 1234}));
}

TEST(ProcessStats, RealProcessTableCountsAGrandchild) {
  auto pair = pty::open_pty({});
  ASSERT_TRUE(pair);
  pty::CommandBuilder cmd("/bin/sh");
  cmd.arg("-c").arg("sleep 30 & wait");
  auto child = pair->slave.spawn(cmd);
  ASSERT_TRUE(child);
  const std::uint32_t child_pid = child->process_id();
  const auto self = static_cast<std::uint32_t>(::getpid());

  // Wait until the grandchild shows in the table.
  std::vector<ProcessEntry> entries;
  std::optional<ProcessEntry> grandchild;
  for (int attempt = 0; attempt < 100 && !grandchild; ++attempt) {
    const auto out = process_stats::run_ps();
    ASSERT_TRUE(out) << "ps could not be run";
    entries = parse_ps_output(*out);
    for (const auto& e : entries)
      if (e.ppid == child_pid) grandchild = e;
    if (!grandchild) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(grandchild);
  std::uint64_t child_memory = 0;
  for (const auto& e : entries)
    if (e.pid == child_pid) child_memory = e.memory_bytes;
  EXPECT_GT(grandchild->memory_bytes, 0u);
  const auto with_child = sum_counted_usage(entries, self, child_pid);
  const auto alone = sum_counted_usage(entries, self, std::nullopt);
  EXPECT_GT(alone.memory_bytes, 0u) << "the CLI's own line is counted";
  EXPECT_EQ(with_child.memory_bytes, alone.memory_bytes + child_memory + grandchild->memory_bytes);

  const auto status = process_stats::collect_cli_status("sh", child_pid);
  EXPECT_GT(status.memory_bytes, 0u);
  EXPECT_EQ(status.process_name, "sh");
  EXPECT_EQ(status.rx_bytes_per_sec, 0u);
  EXPECT_EQ(status.tx_bytes_per_sec, 0u);
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  EXPECT_LE(status.collected_at_unix_ms, now_ms);
  EXPECT_GT(status.collected_at_unix_ms + 60000, now_ms);
  (void)child->killer().signal_process_group(SIGKILL);
}

// A clock that moves only when the poller sleeps or a sample takes time.
class FakeClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::int64_t unix_ms() const override { return 0; }
  void advance(runtime::Millis d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

class FakeSleeper final : public runtime::Sleeper {
 public:
  explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
  runtime::Task<bool> sleep(runtime::Millis d) const override {
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(d);
    }
    clock_.advance(d);
    co_return true;
  }
  std::vector<runtime::Millis> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  FakeClock& clock_;
  mutable std::mutex mutex_;
  mutable std::vector<runtime::Millis> requested_;
};

struct PollerFixture {
  runtime::Runtime rt;
  FakeClock clock;
  FakeSleeper sleeper{clock};
  std::shared_ptr<session::CliStatusChannel> samples = std::make_shared<session::CliStatusChannel>(
      rt.io().get_executor(), session::kCliStatusCapacity);
  std::atomic<int> calls{0};
  // The poller uses the clock and the sleeper: the runtime stops before they go.
  ~PollerFixture() { rt.shutdown(); }

  // Each sample is named after its call number and takes `cost(n)` of clock time.
  std::future<void> start(
      std::function<runtime::Millis(int)> cost,
      std::function<bool(int)> fails = [](int) { return false; }) {
    session::CliStatusPollerEnv env;
    env.sleeper = &sleeper;
    env.clock = &clock;
    env.collect = [this, cost, fails](const std::string& name, std::optional<std::uint32_t>) {
      const int n = ++calls;
      clock.advance(cost(n));
      if (fails(n)) throw std::runtime_error("ps broke");
      protocol::CliStatus s;
      s.process_name = name + std::to_string(n);
      return s;
    };
    return boost::asio::co_spawn(
        rt.new_strand(),
        session::cli_status_poll_task("agent", 42, samples, rt.blocking_pool(), std::move(env)),
        boost::asio::use_future);
  }
  std::string next() { return samples->async_receive(boost::asio::use_future).get().process_name; }
};

TEST(CliStatusPoller, SamplesAtOnceThenEveryThreeSeconds) {
  PollerFixture f;
  auto done = f.start([](int) { return 500ms; });
  EXPECT_EQ(f.next(), "agent1");
  EXPECT_EQ(f.next(), "agent2");
  EXPECT_EQ(f.next(), "agent3");
  // The ticks keep their 3 s grid: each wait is 3 s minus the sample's 0.5 s.
  const auto waits = f.sleeper.requested();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 2500ms);
  EXPECT_EQ(waits[1], 2500ms);
  f.samples->close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "a closed channel ends the poller";
}

TEST(CliStatusPoller, MissedTickFiresAtOnceAndFailedSampleIsSkipped) {
  PollerFixture f;
  // The first sample takes 4 s, so the second tick is already due; the second sample fails.
  auto done = f.start([](int n) { return n == 1 ? runtime::Millis(4000) : runtime::Millis(0); },
                      [](int n) { return n == 2; });
  EXPECT_EQ(f.next(), "agent1");
  EXPECT_EQ(f.next(), "agent3");
  const auto waits = f.sleeper.requested();
  ASSERT_FALSE(waits.empty());
  // Ticks at 0, 3 and 6 s: the 3 s tick ran at 4 s without a wait, the 6 s one waited 2 s.
  EXPECT_EQ(waits[0], 2000ms);
  f.samples->close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(CliStatusPoller, ClosingReleasesAPollerWaitingToSend) {
  PollerFixture f;
  auto done = f.start([](int) { return 0ms; });
  // Nobody takes samples: the first fills the channel, the second waits for room.
  while (f.calls.load() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
  f.samples->close();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace velomink::relay
