// The memory budget of image decoding: arrival order, the bound, an image larger than the
// budget, and the thumbnail's use of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "preview_image_support.hpp"
#include "workspace/files/decode_budget.hpp"
#include "workspace/files/image.hpp"

namespace velomink::workspace::test {
namespace {

using namespace std::chrono_literals;
using files::DecodeBudget;
using Bytes = std::vector<std::uint8_t>;

// Waits (a few seconds at most) until `n` callers wait in the budget. A failed wait is only
// expected, never asserted: the test must still let its threads go and join them.
bool waiting_reaches(const DecodeBudget& b, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (b.waiting() != n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A later request that would fit beside what is held still waits behind an earlier one that
// does not: no barging. Once the holder lets go both are served, in their order.
TEST(DecodeBudget, ServesInArrivalOrderWithoutBarging) {
  DecodeBudget budget(100);
  auto first = budget.acquire(60);
  std::mutex m;
  std::vector<char> order;
  std::uint64_t held_when_c_served = 0;
  std::promise<void> done_holding;
  std::shared_future<void> let_go = done_holding.get_future().share();
  const auto taker = [&](char who, std::uint64_t bytes) {
    return std::thread([&, who, bytes] {
      auto lease = budget.acquire(bytes);
      {
        std::lock_guard lock(m);
        order.push_back(who);
        if (who == 'C') held_when_c_served = budget.held();
      }
      let_go.wait();
    });
  };
  std::thread big = taker('B', 50);
  EXPECT_TRUE(waiting_reaches(budget, 1));
  std::thread small = taker('C', 10);
  EXPECT_TRUE(waiting_reaches(budget, 2));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(budget.held(), 60u);

  first.release();
  EXPECT_TRUE(waiting_reaches(budget, 0));
  EXPECT_EQ(budget.held(), 60u);  // B and C side by side
  // Both note what they see before either lets go: a C that looked only after B had given its
  // share back would see its own alone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(m);
      if (order.size() == 2) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(1ms);
  }
  done_holding.set_value();
  big.join();
  small.join();
  // Which thread runs first once both are served is the scheduler's choice; that B was served
  // first shows in what was held when C was: B's share as well as its own.
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(held_when_c_served, 60u);
  EXPECT_EQ(budget.held(), 0u);
}

// A request larger than the whole budget waits until nothing is held, then holds the budget
// alone: even the smallest request waits until it is given back.
TEST(DecodeBudget, OversizeRequestRunsAlone) {
  DecodeBudget budget(100);
  auto small = budget.acquire(10);
  std::atomic<bool> granted{false};
  std::promise<void> release_big;
  std::thread big([&] {
    auto lease = budget.acquire(150);
    granted = true;
    release_big.get_future().wait();
  });
  EXPECT_TRUE(waiting_reaches(budget, 1));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(granted);
  small.release();
  EXPECT_TRUE(waiting_reaches(budget, 0));
  // It has left the wait; the flag follows once its thread runs again.
  for (int i = 0; i < 10'000 && !granted; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(granted);
  EXPECT_EQ(budget.held(), 150u);

  std::atomic<bool> tiny_granted{false};
  std::thread tiny([&] {
    auto lease = budget.acquire(1);
    tiny_granted = true;
  });
  EXPECT_TRUE(waiting_reaches(budget, 1));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(tiny_granted);
  release_big.set_value();
  big.join();
  tiny.join();
  EXPECT_TRUE(tiny_granted);
  EXPECT_EQ(budget.held(), 0u);
}

// Many threads taking and giving back leases of mixed sizes, now and then one larger than the
// budget: what the holders hold together (as they count it themselves) never exceeds the
// budget, except an oversize lease held alone, and every request is served.
TEST(DecodeBudget, HoldersNeverExceedTheBudget) {
  constexpr std::uint64_t kCapacity = 1000;
  DecodeBudget budget(kCapacity);
  std::mutex m;
  std::uint64_t held = 0;
  int holders = 0;
  int violations = 0;
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t seed = 7 + t;
      for (int i = 0; i < 60; ++i) {
        seed = seed * 1103515245u + 12345u;
        const std::uint64_t bytes = (seed >> 8) % 23 == 0 ? 1500 : 1 + (seed >> 8) % 450;
        auto lease = budget.acquire(bytes);
        {
          std::lock_guard lock(m);
          held += bytes;
          ++holders;
          if (held > kCapacity && holders > 1) ++violations;
        }
        std::this_thread::sleep_for(std::chrono::microseconds((seed >> 4) % 300));
        {
          std::lock_guard lock(m);
          held -= bytes;
          --holders;
        }
        ++served;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(served, 12 * 60);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// Every decoder reserves in the budget it is given before it decodes: with the budget taken,
// the thumbnail waits; once it is free the thumbnail is the one made without contention, and
// everything it reserved has been given back.
TEST(DecodeBudget, ThumbnailsOfEveryFormatWaitForTheirShare) {
  const files::Rgb src = photo_like(900, 600);
  const auto jpeg = files::encode_jpeg(src);
  ASSERT_TRUE(jpeg);
  const std::pair<const char*, Bytes> inputs[] = {
      {"png", write_png(src)},
      {"jpeg", *jpeg},
      {"webp", write_webp(src)},
      {"gif", write_gif(900, 600, 0, 0, 900, 600)},
      {"jpeg on its side", with_app1(*jpeg, exif_orientation_tiff(6))},
      {"cmyk jpeg", write_four_component_jpeg(
                        900, 600, std::vector<std::uint8_t>(900 * 600 * 4, 100), JCS_CMYK, true)},
      {"animated webp",
       write_animated_webp(900, 600, {{src}, {photo_like(450, 300), 100, 100}}, true)},
  };
  for (const auto& [what, bytes] : inputs) {
    SCOPED_TRACE(what);
    DecodeBudget free_budget(64u << 20);
    const auto reference = files::make_thumbnail(bytes, free_budget);
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(free_budget.held(), 0u);

    DecodeBudget budget(64u << 20);
    auto everything = budget.acquire(64u << 20);
    auto thumb =
        std::async(std::launch::async, [&] { return files::make_thumbnail(bytes, budget); });
    EXPECT_TRUE(waiting_reaches(budget, 1));
    EXPECT_EQ(thumb.wait_for(30ms), std::future_status::timeout);
    everything.release();
    const auto t = thumb.get();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->jpeg, reference->jpeg);
    EXPECT_EQ(budget.held(), 0u);
  }
}

}  // namespace
}  // namespace velomink::workspace::test
