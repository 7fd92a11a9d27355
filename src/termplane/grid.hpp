#pragma once
// A grid of rows: the normal or the alternate screen, with its cursor, scroll region, its own
// scrollback and the record of rows that left its top while capture is on.
//
// The rows live in a ring so that a full-screen scroll moves no rows: the row that leaves the
// top is recycled as the new bottom row (or swapped for a recycled scrollback row).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "termplane/cell.hpp"
#include "termplane/row.hpp"

namespace velomink::termplane {

struct Size {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  bool operator==(const Position&) const = default;
};

// One non-default cell of a captured row.
struct CapturedCell {
  std::uint16_t col = 0;
  Cell cell;
  bool operator==(const CapturedCell&) const = default;
};

// Sparse record of a row that left the top of the screen: its non-default cells in column
// order, its width and its wrap flag.
struct ScrollbackRow {
  std::vector<CapturedCell> cells;
  std::uint16_t width = 0;
  bool wrapped = false;
  // The row's sync tag when it left (see Row::sync_tag); not part of its content.
  std::uint64_t sync_tag = 0;
  bool operator==(const ScrollbackRow& other) const {
    return cells == other.cells && width == other.width && wrapped == other.wrapped;
  }
};

enum class Capture : bool { off, on };

class Screen;

class Grid {
 public:
  // A grid without rows (see allocate_rows); sizes of 0 count as 1.
  Grid(Size size, std::size_t scrollback_limit, Capture capture);

  [[nodiscard]] Size size() const { return size_; }
  [[nodiscard]] std::uint16_t rows() const { return size_.rows; }
  [[nodiscard]] std::uint16_t cols() const { return size_.cols; }
  [[nodiscard]] bool allocated() const { return !rows_.empty(); }
  // Row `i` from the top, in place. Requires allocated() and i < rows().
  [[nodiscard]] const Row& row(std::size_t i) const { return rows_[physical(i)]; }

  // The cursor; `col` may equal cols() after a character went into the last column.
  [[nodiscard]] Position cursor() const { return cursor_; }
  [[nodiscard]] Position saved_cursor() const { return saved_cursor_; }
  [[nodiscard]] std::uint16_t scroll_top() const { return scroll_top_; }
  [[nodiscard]] std::uint16_t scroll_bottom() const { return scroll_bottom_; }
  [[nodiscard]] bool origin_mode() const { return origin_mode_; }
  [[nodiscard]] bool saved_origin_mode() const { return saved_origin_mode_; }

  [[nodiscard]] const std::deque<Row>& scrollback() const { return scrollback_; }
  [[nodiscard]] std::size_t scrollback_limit() const { return scrollback_limit_; }
  [[nodiscard]] std::size_t scrollback_offset() const { return scrollback_offset_; }
  // Drops the oldest scrollback rows beyond the new limit.
  void set_scrollback_limit(std::size_t limit);

  [[nodiscard]] bool capture_scrolled_rows() const { return capture_; }
  [[nodiscard]] const std::vector<ScrollbackRow>& captured_rows() const { return captured_; }
  // Hands over the rows captured so far, leaving none.
  [[nodiscard]] std::vector<ScrollbackRow> take_captured_rows();
  // Takes back rows handed over by take_captured_rows once their reader is done with them, so
  // that later captures reuse their storage instead of allocating a row each.
  void recycle_captured_rows(std::vector<ScrollbackRow>&& rows);
  // Cell storage given back is kept for later captures up to this many bytes: enough for the
  // rows a batch of a few hundred KiB scrolls off, so that big batches allocate no captures.
  static constexpr std::size_t kSpareCaptureBytes = std::size_t{4} << 20;
  // Bytes of cell storage kept for reuse by later captures.
  [[nodiscard]] std::size_t spare_capture_bytes() const { return spare_bytes_; }
  // Records `row` as having left the screen (only while capture is on).
  void capture_scrollback_row(const Row& row);

  // Creates the rows of a grid that has none.
  void allocate_rows();
  // Resizes rows (and scrollback rows) to the new size; clears every wrap flag, keeps the
  // cursor, saved cursor and scroll region inside it.
  void set_size(Size size);

  // Scrolls the region up by n (rows leave at the top; limited to the region height).
  void scroll_up(std::uint16_t n);
  // Scrolls the region down by n (blank rows enter at the top).
  void scroll_down(std::uint16_t n);
  // Erases from the cursor to the end of its row / from the row start to the cursor.
  void erase_row_forward(const Attrs& attrs);
  void erase_row_backward(const Attrs& attrs);

 private:
  friend class Screen;

  [[nodiscard]] std::size_t physical(std::size_t i) const {
    const std::size_t p = head_ + i;
    return p >= rows_.size() ? p - rows_.size() : p;
  }
  Row& row_mut(std::size_t i) { return rows_[physical(i)]; }
  // Lays the ring out top first so that a region can be rotated as a plain range.
  void normalize();
  [[nodiscard]] bool full_region() const {
    return scroll_top_ == 0 && scroll_bottom_ == size_.rows - 1;
  }
  // Moves `leaving` into the scrollback and leaves a blank row in its place.
  void push_scrollback(Row& leaving);
  // Line feed: the cursor moves down, scrolling the region when it is at its bottom.
  // Returns whether the region scrolled.
  bool line_feed();
  // Inserts n blank rows at `at`, rows pushed past the region bottom are dropped (IL).
  void insert_rows(std::uint16_t at, std::uint16_t n);
  // Deletes n rows at `at`, blank rows enter at the region bottom (DL).
  void delete_rows(std::uint16_t at, std::uint16_t n);
  // Erases cells [start, end) of `row` with `attrs`, mending wide characters cut at either end.
  static void erase_cells(Row& row, std::size_t start, std::size_t end, const Attrs& attrs);

  std::vector<Row> rows_;
  std::size_t head_ = 0;  // index in rows_ of the top row
  std::deque<Row> scrollback_;
  std::vector<ScrollbackRow> captured_;
  // Cell storage of captured rows given back (spare_cells_), reused by later captures.
  std::vector<std::vector<CapturedCell>> spare_cells_;
  std::size_t spare_bytes_ = 0;
  std::size_t scrollback_limit_ = 0;
  std::size_t scrollback_offset_ = 0;
  Size size_;
  Position cursor_;
  Position saved_cursor_;
  std::uint16_t scroll_top_ = 0;
  std::uint16_t scroll_bottom_ = 0;
  bool origin_mode_ = false;
  bool saved_origin_mode_ = false;
  bool capture_ = false;
};

}  // namespace velomink::termplane
