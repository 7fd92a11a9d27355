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

  // Every access that may change the row drops its sync tag.
  [[nodiscard]] std::span<Cell> cells_mut() {
    sync_tag_ = 0;
    return cells_;
  }
  [[nodiscard]] Cell& cell_mut(std::size_t col) {
    sync_tag_ = 0;
    return cells_[col];
  }
  void set_wrapped(bool w) {
    sync_tag_ = 0;
    wrapped_ = w;
  }

  // A note a reader of the screen keeps on the row: a nonzero value it chose when it last read
  // the row. Any change of the row drops it to 0, so a row that still carries the note is
  // unchanged since that read. The note travels with the row's content (moves and copies) and
  // is not part of it.
  [[nodiscard]] std::uint64_t sync_tag() const { return sync_tag_; }
  void set_sync_tag(std::uint64_t tag) const { sync_tag_ = tag; }

  // Every cell the default cell, not wrapped, `cols` wide (keeps the storage).
  void reset(std::uint16_t cols);
  // Every cell emptied with `attrs`, not wrapped.
  void clear(const Attrs& attrs);
  // Cut or extend with default cells to `cols`; a cut that splits a wide character empties its
  // left half.
  void resize(std::uint16_t cols);

  bool operator==(const Row& other) const {
    return wrapped_ == other.wrapped_ && cells_ == other.cells_;
  }

 private:
  std::vector<Cell> cells_;
  bool wrapped_ = false;
  mutable std::uint64_t sync_tag_ = 0;
};

}  // namespace velomink::termplane
