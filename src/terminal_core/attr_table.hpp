#pragma once
// The mirror's attribute table: entry i has attribute id i, entry 0 is the default attribute.
// Feeds only append; at most 4096 entries, after which new attributes map to 0.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/terminal/records.hpp"
#include "termplane/cell.hpp"

namespace velomink::terminal_core {

// The wire attribute of a screen cell's colours and text mode.
protocol::CellAttr cell_attr_of(const termplane::Cell& cell);

class AttrTable {
 public:
  AttrTable();

  [[nodiscard]] const std::vector<protocol::CellAttr>& entries() const { return entries_; }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool full() const;

  // The index of `attr`, appending it when it is new and the table has room; 0 when full.
  std::uint32_t intern(const protocol::CellAttr& attr);
  // The index of a screen cell's attribute, interned as above.
  std::uint32_t intern_cell(const termplane::Cell& cell);
  // The index `intern_cell` would return, without appending: nullopt when it would append.
  [[nodiscard]] std::optional<std::uint32_t> peek_cell(const termplane::Cell& cell) const;

  // Replaces every entry (the first must be the default attribute) and rebuilds the index.
  void replace(std::vector<protocol::CellAttr> entries);

 private:
  // Both colours of a cell as one word, for the cache comparison.
  static std::uint64_t colours_of(const termplane::Cell& cell) {
    return std::uint64_t{std::bit_cast<std::uint32_t>(cell.fg())} |
           (std::uint64_t{std::bit_cast<std::uint32_t>(cell.bg())} << 32);
  }
  // The cache: direct-mapped by a cell's colours and text mode. An index found (or 0 for a
  // full table) stays right until replace(), which empties the cache.
  struct CacheEntry {
    std::uint64_t colours = 0;
    std::uint32_t id = 0;
    std::uint8_t mode = 0;
    bool used = false;
  };
  static constexpr std::size_t kCacheSlots = 256;
  static std::size_t cache_slot(std::uint64_t colours, std::uint8_t mode) {
    return static_cast<std::size_t>(((colours ^ mode) * 0x9e3779b97f4a7c15ULL) >> 56);
  }
  [[nodiscard]] const CacheEntry* cached(const termplane::Cell& cell) const {
    const std::uint64_t colours = colours_of(cell);
    const CacheEntry& e = cache_[cache_slot(colours, cell.text_mode())];
    return e.used && e.colours == colours && e.mode == cell.text_mode() ? &e : nullptr;
  }
  void remember(const termplane::Cell& cell, std::uint32_t id) const {
    const std::uint64_t colours = colours_of(cell);
    cache_[cache_slot(colours, cell.text_mode())] = CacheEntry{colours, id, cell.text_mode(), true};
  }
  std::uint32_t intern_cell_slow(const termplane::Cell& cell);
  [[nodiscard]] std::optional<std::uint32_t> peek_cell_slow(const termplane::Cell& cell) const;
  std::uint32_t intern_key(std::uint64_t key, const protocol::CellAttr* attr,
                           const termplane::Cell* cell);
  // The slot holding `key`, or the empty slot where it would go.
  [[nodiscard]] std::size_t slot_of(std::uint64_t key) const;

  // The index: open addressing with linear probing over a keyed hash, at most half full (the
  // table never grows past its entry limit). A slot holds the key with its top bit set, or 0.
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t id = 0;
  };
  static constexpr std::uint64_t kUsed = std::uint64_t{1} << 63;

  std::vector<protocol::CellAttr> entries_;
  std::vector<Slot> slots_;
  // Screen attributes looked up lately and their indexes: neighbouring cells and runs mostly
  // repeat a few. Lookups that do not add to the table fill it too.
  mutable std::array<CacheEntry, kCacheSlots> cache_{};
};

}  // namespace velomink::terminal_core
