#pragma once
// The mirror's attribute table: entry i has attribute id i, entry 0 is the default attribute.
// Feeds only append; at most 4096 entries, after which new attributes map to 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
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
  struct KeyedHash {
    std::size_t operator()(std::uint64_t key) const;
  };
  std::uint32_t intern_key(std::uint64_t key, const protocol::CellAttr* attr,
                           const termplane::Cell* cell);

  std::vector<protocol::CellAttr> entries_;
  std::unordered_map<std::uint64_t, std::uint32_t, KeyedHash> ids_;
  // The last screen attribute looked up and its index: neighbouring cells mostly share one.
  // Lookups that do not add to the table refresh it too.
  mutable termplane::Color last_fg_;
  mutable termplane::Color last_bg_;
  mutable std::uint8_t last_mode_ = 0;
  mutable std::uint32_t last_id_ = 0;
};

}  // namespace velomink::terminal_core
