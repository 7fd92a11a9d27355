#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "relay/runtime/async.hpp"
#include "support/threads.hpp"

namespace velomink::relay::runtime {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(RuntimeInterrupt, ATriggerBeforeOrDuringTheWaitEndsEveryWaiter) {
  Runtime rt;
  {
    ManualInterrupt early;
    early.trigger();
    rt.block_on([&]() -> Task<void> { co_await early.wait(); }());  // returns at once
  }
  ManualInterrupt late;
  std::atomic<int> woken{0};
  auto waiter = [&]() -> std::thread {
    return std::thread([&] {
      rt.block_on([&]() -> Task<void> { co_await late.wait(); }());
      ++woken;
    });
  };
  std::thread a = waiter();
  std::thread b = waiter();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  late.trigger();  // from a thread that is neither waiter's
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

// A wait that loses a race while the trigger comes from another thread at about the same moment:
// the lost wait's cancellation and the trigger's wake-up cross, many times over. ASan sees any
// use of a freed cancellation handler.
TEST(RuntimeInterrupt, AWaitThatLosesARaceAsTheTriggerComesEndsCleanly) {
  Runtime rt;
  for (int i = 0; i < 300; ++i) {
    ManualInterrupt interrupt;
    std::thread trigger([&] { interrupt.trigger(); });
    rt.block_on([&]() -> Task<void> {
      auto race = interrupt.wait() || real_sleeper().sleep(0ms);
      co_await std::move(race);  // either may win
    }());
    trigger.join();
    // However the race went, the trigger is not lost: the next wait ends at once.
    auto after = std::async(std::launch::async, [&] {
      rt.block_on([&]() -> Task<void> { co_await interrupt.wait(); }());
    });
    ASSERT_EQ(after.wait_for(5s), std::future_status::ready) << "race " << i;
  }
}

// A task that never ends by itself (a ticking loop) no longer runs once its runtime is shut
// down, so the owner may then destroy what the task uses; shutting down twice is harmless.
TEST(RuntimeShutdown, NothingRunsAfterwardsAndASecondShutdownDoesNothing) {
  Runtime rt;
  std::atomic<int> ticks{0};
  asio::co_spawn(
      rt.new_strand(),
      [&]() -> Task<void> {
        for (;;) {
          ++ticks;
          co_await real_sleeper().sleep(1ms);
        }
      },
      asio::detached);
  while (ticks.load() < 3) std::this_thread::sleep_for(1ms);
  rt.shutdown();
  const int at_shutdown = ticks.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), at_shutdown);
  rt.shutdown();
}

// Holds the task in work it cannot cancel until `release`, then sleeps 10 s; `slept` gets
// what the sleep returned.
Task<void> sleep_after_held_work(asio::thread_pool* pool, std::promise<void>* holding,
                                 std::future<void>* release, const Sleeper* sleeper,
                                 std::promise<bool>* slept) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto held = run_blocking(*pool, [holding, release] {
    holding->set_value();
    release->wait();
    return true;
  });
  co_await std::move(held);
  auto sleep = sleeper->sleep(10s);
  const bool whole = co_await std::move(sleep);
  slept->set_value(whole);
}

// An abort is one emit of the task's signal, and it cancels only the wait the task is parked on.
// One that came while the task was held by work it cannot cancel ends the next sleep at once.
TEST(RuntimeSleeper, ASleepOfATaskAbortedBeforeItEndsAtOnce) {
  const ScaledSleeper scaled(1);
  for (const Sleeper* sleeper : {&real_sleeper(), static_cast<const Sleeper*>(&scaled)}) {
    asio::thread_pool pool(1);
    std::promise<void> holding;
    std::promise<void> release;
    std::future<void> released = release.get_future();
    std::promise<bool> slept;
    std::promise<void> aborted;
    Runtime rt(1, 1);
    const auto strand = rt.new_strand();
    // The task's end owns the signal, as a session's task set holds it.
    auto cancel = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(strand, sleep_after_held_work(&pool, &holding, &released, sleeper, &slept),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
    holding.get_future().wait();
    asio::post(strand, [cancel, &aborted] {
      cancel->emit(asio::cancellation_type::all);
      aborted.set_value();
    });
    aborted.get_future().wait();
    release.set_value();
    auto result = slept.get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the sleep ignored the abort";
    EXPECT_FALSE(result.get());
  }
}

Task<int> ends_at_once(std::atomic<bool>* ended) {
  ended->store(true);
  co_return 1;
}

// Blocking work whose caller lost a race finishes on its own and delivers to nobody; with one
// pool thread, anything queued behind the work runs after it has finished.
TEST(RuntimeBlocking, WorkWhoseCallerLostARaceFinishesAndIsDropped) {
  Runtime rt;
  asio::thread_pool pool(1);
  std::atomic<int> finished{0};
  int lost = 0;
  for (int i = 0; i < 100; ++i) {
    std::atomic<bool> other_ended{false};
    const auto index = rt.block_on([&]() -> Task<std::size_t> {
      // The work holds on until the other branch has ended (and a little longer, for its
      // completion to reach the race first), so the work nearly always loses.
      auto work = run_blocking(pool, [&] {
        for (int spin = 0; spin < 5000 && !other_ended.load(); ++spin)
          std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(2ms);
        ++finished;
        return 7;
      });
      auto race = std::move(work) || ends_at_once(&other_ended);
      auto won = co_await std::move(race);
      co_return won.index();
    }());
    lost += index == 1 ? 1 : 0;
    // Won or lost, the race waited for the blocking branch, which cannot be cancelled.
    EXPECT_EQ(finished.load(), i + 1);
  }
  EXPECT_GT(lost, 0) << "the work never lost its race: the case was not exercised";
  // The pool is free again for the next caller.
  EXPECT_EQ(rt.block_on(run_blocking(pool, [] { return 5; })), 5);
}

// Jobs that hold their thread until the test lets them go, recording the order they started in.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
  int released = 0;  // how many of the started jobs may return, in start order

  // The job body: records `id`, waits until its turn to be released (at most 20 s).
  int run(int id) {
    std::unique_lock lock(mutex);
    started.push_back(id);
    const auto place = static_cast<int>(started.size());
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released >= place; });
    return id;
  }
  bool wait_started(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return started.size() >= count; });
  }
  std::vector<int> started_so_far() {
    std::lock_guard lock(mutex);
    return started;
  }
  void release(int count) {
    std::lock_guard lock(mutex);
    released += count;
    changed.notify_all();
  }
};

// Sixteen held requests run at once; the next ones wait in the order they came, and the small
// blocking pool stays free for its own short jobs all the while.
TEST(RuntimeRequestPool, SixteenRunAtOnceLaterOnesWaitInOrderAndTheBlockingPoolStaysFree) {
  Runtime rt;
  auto jobs = std::make_shared<HeldJobs>();
  std::vector<std::future<std::optional<int>>> results;
  // One strand: each task runs up to its post before the next one starts, so the posts come
  // in the order of the spawns.
  const auto strand = rt.new_strand();
  for (int i = 0; i < 18; ++i) {
    results.push_back(asio::co_spawn(
        strand, run_on_request_pool(rt.request_pool(), [jobs, i] { return jobs->run(i); }),
        asio::use_future));
  }
  ASSERT_TRUE(jobs->wait_started(16)) << jobs->started_so_far().size();
  EXPECT_EQ(rt.block_on(run_blocking(rt.blocking_pool(), [] { return 5; })), 5);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs->started_so_far().size(), 16u) << "a seventeenth ran beside the sixteen";
  EXPECT_EQ(rt.request_pool().threads(), 16u);

  jobs->release(1);
  ASSERT_TRUE(jobs->wait_started(17));
  EXPECT_EQ(jobs->started_so_far().back(), 16);
  jobs->release(17);
  for (int i = 0; i < 18; ++i) {
    ASSERT_EQ(results[i].wait_for(5s), std::future_status::ready) << i;
    EXPECT_EQ(results[i].get(), std::optional<int>(i));
  }
}

// A job that throws hands back nothing; a later one runs as usual.
TEST(RuntimeRequestPool, AJobThatThrowsHandsBackNothing) {
  Runtime rt;
  EXPECT_EQ(rt.block_on(run_on_request_pool(rt.request_pool(),
                                            []() -> int { throw std::runtime_error("x"); })),
            std::nullopt);
  EXPECT_EQ(rt.block_on(run_on_request_pool(rt.request_pool(), [] { return 3; })),
            std::optional<int>(3));
}

// Runs held job `id` on the request pool and counts it when its value is handed back.
Task<void> run_held(RequestPool& pool, std::shared_ptr<HeldJobs> held, int id,
                    std::shared_ptr<std::atomic<int>> handed_back) {
  auto job = run_on_request_pool(pool, [held, id] { return held->run(id); });
  auto value = co_await std::move(job);
  if (value) ++*handed_back;
}

// The end of the runtime joins every thread of its request pool: it waits for the jobs still
// running (an owner ends what they wait on first, as the session ends its git children), hands
// none of their values back, and leaves no thread behind.
TEST(RuntimeRequestPool, ShutdownJoinsTheRunningJobsAndLeavesNoThread) {
  const std::size_t before = test_support::threads_of().size();
  auto jobs = std::make_shared<HeldJobs>();
  auto handed_back = std::make_shared<std::atomic<int>>(0);
  std::thread releaser;
  {
    Runtime rt;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(rt.new_strand(), run_held(rt.request_pool(), jobs, i, handed_back),
                     asio::detached);
    ASSERT_TRUE(jobs->wait_started(3));
    // Held past the end's grace time for pending work (500 ms): the jobs are released no sooner
    // than 1.5 s after the end began, however the threads are scheduled.
    const auto started = std::chrono::steady_clock::now();
    releaser = std::thread([jobs] {
      std::this_thread::sleep_for(1500ms);
      jobs->release(3);
    });
    rt.shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1500ms) << "the end did not wait for the running jobs";
    EXPECT_LT(took, 60s);  // only bounds a hang
  }
  const std::size_t after =
      test_support::thread_count_settled(before + 1);  // the releaser may still run
  releaser.join();
  EXPECT_LE(after, before + 1) << "a thread of the runtime is left";
  EXPECT_EQ(handed_back->load(), 0);
}

}  // namespace
}  // namespace velomink::relay::runtime
