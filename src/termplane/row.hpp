#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "termplane/cell.hpp"

namespace velomink::termplane {

// One screen row: exactly as many cells as its grid has columns, and whether its text runs on
// into the next row because printing went past its last column.
class Row {
 public:
  explicit Row(std::uint16_t cols) : cells_(cols) {}

  [[nodiscard]] std::uint16_t cols() const { return static_cast<std::uint16_t>(cells_.size()); }
  [[nodiscard]] std::span<const Cell> cells() const { return cells_; }
  [[nodiscard]] const Cell& cell(std::size_t col) const { return cells_[col]; }
  [[nodiscard]] bool wrapped() const { return wrapped_; }

  [[nodiscard]] std::span<Cell> cells_mut() { return cells_; }
  [[nodiscard]] Cell& cell_mut(std::size_t col) { return cells_[col]; }
  void set_wrapped(bool w) { wrapped_ = w; }

  // Every cell the default cell, not wrapped, `cols` wide (keeps the storage).
  void reset(std::uint16_t cols);
  // Every cell emptied with `attrs`, not wrapped.
  void clear(const Attrs& attrs);
  // Cut or extend with default cells to `cols`; a cut that splits a wide character empties its
  // left half.
  void resize(std::uint16_t cols);

  bool operator==(const Row&) const = default;

 private:
  std::vector<Cell> cells_;
  bool wrapped_ = false;
};

}  // namespace velomink::termplane
