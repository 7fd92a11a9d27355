#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "relay/runtime/async.hpp"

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

}  // namespace
}  // namespace velomink::relay::runtime
