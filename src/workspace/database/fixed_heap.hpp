#pragma once
// A fixed heap for SQLite: one region of address space, reserved once, from which every block
// SQLite asks for is cut (a buddy allocator: blocks of 2^k atoms, split and merged with their
// buddies). Whatever SQLite does, and however many threads do it at once, the memory it holds
// is never more than the region: the allocator's own bookkeeping lives outside it and is
// fixed too. Large free blocks go back to the system, so an idle heap holds little.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velomink::workspace::files {

class FixedHeap {
 public:
  // The smallest block; every block is a power of two of these.
  static constexpr std::size_t kAtom = 64;

  // Reserves `bytes` (rounded down to a power of two of atoms) of address space; a heap that
  // could not reserve it has no blocks to give (valid() is false).
  explicit FixedHeap(std::size_t bytes);
  ~FixedHeap();
  FixedHeap(const FixedHeap&) = delete;
  FixedHeap& operator=(const FixedHeap&) = delete;

  [[nodiscard]] bool valid() const { return base_ != nullptr; }
  [[nodiscard]] std::size_t capacity() const { return atoms_ * kAtom; }

  // A block of at least `n` bytes, aligned to kAtom; nullptr when no free block is that large.
  void* allocate(std::size_t n);
  // Gives back a block from allocate (nullptr is ignored).
  void release(void* p);
  // The size of the block `p` (what allocate rounded the request up to).
  [[nodiscard]] std::size_t block_size(const void* p) const;
  // What allocate would round `n` up to (0 when no block can be that large).
  [[nodiscard]] std::size_t round_up(std::size_t n) const;
  // The bytes held in blocks now.
  [[nodiscard]] std::size_t in_use() const;

 private:
  static constexpr std::uint8_t kFree = 0x80;
  static constexpr std::uint8_t kLogMask = 0x3F;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  struct Link {
    std::uint32_t next;
    std::uint32_t prev;
  };

  [[nodiscard]] int log_for(std::size_t n) const;
  Link& link_at(std::uint32_t atom) const;
  void push(std::uint32_t atom, int log);
  void unlink(std::uint32_t atom, int log);

  mutable std::mutex mutex_;
  char* base_ = nullptr;
  std::size_t atoms_ = 0;
  int max_log_ = 0;
  std::size_t in_use_ = 0;
  // One byte per atom: for the first atom of a block, its size as a power of two of atoms,
  // with kFree while the block is free.
  std::vector<std::uint8_t> ctrl_;
  std::vector<std::uint32_t> free_;  // the first free block of each size
};

}  // namespace velomink::workspace::files
