/*
 * Cuts power-of-two blocks out of one anonymous mapping and joins them again on release. A request
 * becomes a size exponent, is served from the first non-empty free list of that size or larger,
 * and is split down to fit. Free-list links live inside the free blocks, size marks in ctrl_, and
 * one mutex guards both.
 */
#include "workspace/database/fixed_heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

namespace velomink::workspace::files {

namespace {

// Free blocks this large (and larger) give their pages back to the system, all but the first,
// which holds the block's place in its free list.
constexpr std::size_t kReleaseBytes = std::size_t{8} << 20;

}  // namespace

FixedHeap::FixedHeap(std::size_t bytes) {
  std::size_t atoms = std::bit_floor(bytes / kAtom);
  // Atom numbers are 32-bit and kNone is the largest value, so this bound keeps them apart.
  // Returning here leaves base_ null, which allocate and release check first.
  if (atoms == 0 || atoms > std::size_t{1} << 31) return;
  void* region = ::mmap(nullptr, atoms * kAtom, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return;
  base_ = static_cast<char*>(region);
  atoms_ = atoms;
  max_log_ = std::countr_zero(atoms);
  ctrl_.assign(atoms_, 0);
  free_.assign(static_cast<std::size_t>(max_log_) + 1, kNone);
  push(0, max_log_);
}

FixedHeap::~FixedHeap() {
  if (base_ != nullptr) ::munmap(base_, atoms_ * kAtom);
}

// The exponent of the smallest block holding `n` bytes, or -1 past the capacity: 130 bytes need 3
// atoms, rounded up to 4, giving 2. Zero is treated as one byte.
int FixedHeap::log_for(std::size_t n) const {
  if (n > capacity()) return -1;
  const std::size_t atoms = (std::max<std::size_t>(n, 1) + kAtom - 1) / kAtom;
  return std::countr_zero(std::bit_ceil(atoms));
}

FixedHeap::Link& FixedHeap::link_at(std::uint32_t atom) const {
  return *reinterpret_cast<Link*>(base_ + std::size_t{atom} * kAtom);
}

void FixedHeap::push(std::uint32_t atom, int log) {
  ctrl_[atom] = static_cast<std::uint8_t>(kFree | log);
  const std::uint32_t head = free_[static_cast<std::size_t>(log)];
  link_at(atom) = Link{head, kNone};
  if (head != kNone) link_at(head).prev = atom;
  free_[static_cast<std::size_t>(log)] = atom;
}

void FixedHeap::unlink(std::uint32_t atom, int log) {
  const Link l = link_at(atom);
  if (l.prev != kNone)
    link_at(l.prev).next = l.next;
  else
    free_[static_cast<std::size_t>(log)] = l.next;
  if (l.next != kNone) link_at(l.next).prev = l.prev;
  // A stale free mark here would let a later release merge with a block no longer in the list.
  ctrl_[atom] = 0;
}

void* FixedHeap::allocate(std::size_t n) {
  if (base_ == nullptr) return nullptr;
  const int log = log_for(n);
  if (log < 0) return nullptr;
  std::lock_guard lock(mutex_);
  int from = log;
  while (from <= max_log_ && free_[static_cast<std::size_t>(from)] == kNone) ++from;
  if (from > max_log_) return nullptr;
  const std::uint32_t atom = free_[static_cast<std::size_t>(from)];
  unlink(atom, from);
  // The upper halves of what is too large stay free, each in its own list.
  while (from > log) {
    // Cutting 2 atoms from a block of 8 at atom 0 frees the halves at 4, then at 2, and keeps 0.
    --from;
    push(atom + (std::uint32_t{1} << from), from);
  }
  ctrl_[atom] = static_cast<std::uint8_t>(log);
  in_use_ += kAtom << log;
  return base_ + std::size_t{atom} * kAtom;
}

void FixedHeap::release(void* p) {
  if (p == nullptr || base_ == nullptr) return;
  std::lock_guard lock(mutex_);
  auto atom = static_cast<std::uint32_t>((static_cast<char*>(p) - base_) / kAtom);
  int log = ctrl_[atom] & kLogMask;
  in_use_ -= kAtom << log;
  ctrl_[atom] = 0;
  // Merged with its buddy as long as the buddy is free and whole.
  while (log < max_log_) {
    // Blocks start at multiples of their size, so flipping one bit finds the other half: at log 1,
    // atoms 4 and 6 are buddies.
    const std::uint32_t buddy = atom ^ (std::uint32_t{1} << log);
    // The whole byte must match: a buddy in use lacks kFree, and a split one carries a smaller
    // log.
    if (ctrl_[buddy] != (kFree | log)) break;
    unlink(buddy, log);
    atom = std::min(atom, buddy);
    ++log;
  }
  const std::size_t bytes = kAtom << log;
  // Tested on the merged size, so small releases that complete a large block count too.
  if (bytes >= kReleaseBytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::madvise(base_ + std::size_t{atom} * kAtom + page, bytes - page, MADV_DONTNEED);
  }
  push(atom, log);
}

std::size_t FixedHeap::block_size(const void* p) const {
  if (p == nullptr || base_ == nullptr) return 0;
  std::lock_guard lock(mutex_);
  const auto atom = static_cast<std::size_t>((static_cast<const char*>(p) - base_) / kAtom);
  return kAtom << (ctrl_[atom] & kLogMask);
}

std::size_t FixedHeap::round_up(std::size_t n) const {
  const int log = log_for(n);
  return log < 0 ? 0 : kAtom << log;
}

std::size_t FixedHeap::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

}  // namespace velomink::workspace::files
