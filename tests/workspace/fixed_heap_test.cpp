// The fixed heap under SQLite's memory: blocks that never overlap and never pass the region,
// sizes as rounded, and every block merged back so that the whole region can be had again.

#include "workspace/database/fixed_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace velomink::workspace::files {
namespace {

TEST(FixedHeap, BlocksStayApartAndMergeBackWhole) {
  FixedHeap heap(std::size_t{4} << 20);
  ASSERT_TRUE(heap.valid());
  ASSERT_EQ(heap.capacity(), std::size_t{4} << 20);
  EXPECT_EQ(heap.round_up(1), 64u);
  EXPECT_EQ(heap.round_up(65), 128u);
  EXPECT_EQ(heap.round_up(4096), 4096u);
  EXPECT_EQ(heap.round_up(heap.capacity() + 1), 0u);
  EXPECT_EQ(heap.allocate(heap.capacity() + 1), nullptr);

  std::mt19937 rng(7);
  std::vector<std::pair<char*, std::size_t>> held;
  // Until the heap is full, with some blocks given back on the way.
  for (int i = 0; i < 100'000; ++i) {
    const std::size_t n = std::size_t{1} << (rng() % 15);
    auto* p = static_cast<char*>(heap.allocate(n - rng() % (n / 2 + 1)));
    if (p == nullptr) break;
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % FixedHeap::kAtom, 0u);
    const std::size_t size = heap.block_size(p);
    ASSERT_GE(size, n - n / 2);
    std::memset(p, static_cast<int>(held.size() & 0xFF), size);
    held.emplace_back(p, size);
    if (rng() % 3 == 0) {
      const std::size_t k = rng() % held.size();
      heap.release(held[k].first);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(k));
    }
  }
  std::size_t total = 0;
  for (const auto& [p, size] : held) total += size;
  EXPECT_EQ(heap.in_use(), total);
  EXPECT_LE(total, heap.capacity());
  EXPECT_GT(total, heap.capacity() / 2);  // it did fill up
  std::sort(held.begin(), held.end());
  for (std::size_t i = 1; i < held.size(); ++i)
    ASSERT_LE(held[i - 1].first + held[i - 1].second, held[i].first) << "blocks overlap";

  for (const auto& [p, size] : held) heap.release(p);
  EXPECT_EQ(heap.in_use(), 0u);
  void* whole = heap.allocate(heap.capacity());
  EXPECT_NE(whole, nullptr);
  EXPECT_EQ(heap.allocate(1), nullptr);
  heap.release(whole);
  EXPECT_NE(heap.allocate(1), nullptr);
}

}  // namespace
}  // namespace velomink::workspace::files
