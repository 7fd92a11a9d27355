#pragma once
// The mirror's attribute table: entry i has attribute id i, entry 0 is the default attribute.
// Feeds only append; at most 4096 entries, after which new attributes map to 0.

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
  [[nodiscard]] bool same_as_last(const termplane::Cell& cell) const {
    return colours_of(cell) == last_colours_ && cell.text_mode() == last_mode_;
  }
  void remember(const termplane::Cell& cell, std::uint32_t id) const {
    last_colours_ = colours_of(cell);
    last_mode_ = cell.text_mode();
    last_id_ = id;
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
  // The last screen attribute looked up and its index: neighbouring cells mostly share one.
  // Lookups that do not add to the table refresh it too.
  mutable std::uint64_t last_colours_ = 0;
  mutable std::uint8_t last_mode_ = 0;
  mutable std::uint32_t last_id_ = 0;
};

}  // namespace velomink::terminal_core
