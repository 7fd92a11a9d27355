#pragma once
// A grid of rows: the normal or the alternate screen, with its cursor, scroll region, its own
// scrollback and the record of rows that left its top while capture is on.
//
// The rows live in a ring so that a full-screen scroll moves no rows: the row that leaves the
// top is recycled as the new bottom row (or swapped for a recycled scrollback row).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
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

// A row that left the top of the screen, as CapturedRows hands it out: its cells up to and
// including its last non-default one (the rest of its width is default cells), its width and
// its wrap flag. The cells live in the CapturedRows they were read from.
struct ScrollbackRow {
  std::span<const Cell> cells;
  std::uint16_t width = 0;
  bool wrapped = false;
  // The row's sync tag when it left (see Row::sync_tag); not part of its content.
  std::uint64_t sync_tag = 0;
  bool operator==(const ScrollbackRow& other) const {
    return std::equal(cells.begin(), cells.end(), other.cells.begin(), other.cells.end()) &&
           width == other.width && wrapped == other.wrapped;
  }
};

// Rows that left the top of a grid, in the order they left. Their cells are kept in blocks of
// contiguous storage that are reused when the rows are given back (Grid::recycle_captured_rows),
// so capturing a row allocates nothing in the steady state.
class CapturedRows {
 public:
  // Cells per block (a wider row gets a block of its own size).
  static constexpr std::size_t kBlockCells = 2048;

  CapturedRows() = default;
  CapturedRows(CapturedRows&& other) noexcept { swap(other); }
  CapturedRows& operator=(CapturedRows&& other) noexcept {
    CapturedRows taken(std::move(other));
    swap(taken);
    return *this;
  }
  CapturedRows(const CapturedRows& other);
  CapturedRows& operator=(const CapturedRows& other) {
    CapturedRows copy(other);
    swap(copy);
    return *this;
  }
  ~CapturedRows() = default;
  void swap(CapturedRows& other) noexcept {
    blocks_.swap(other.blocks_);
    std::swap(block_, other.block_);
    rows_.swap(other.rows_);
    std::swap(storage_bytes_, other.storage_bytes_);
  }

  [[nodiscard]] std::size_t size() const { return rows_.size(); }
  [[nodiscard]] bool empty() const { return rows_.empty(); }
  [[nodiscard]] ScrollbackRow operator[](std::size_t i) const {
    const Entry& e = rows_[i];
    return {{e.cells, e.count}, e.width, e.wrapped, e.sync_tag};
  }

  class Iterator {
   public:
    Iterator(const CapturedRows* rows, std::size_t i) : rows_(rows), i_(i) {}
    ScrollbackRow operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const CapturedRows* rows_;
    std::size_t i_;
  };
  [[nodiscard]] Iterator begin() const { return {this, 0}; }
  [[nodiscard]] Iterator end() const { return {this, rows_.size()}; }

  // Records `row`: its width, wrap flag, sync tag and cells up to its last non-default one.
  void add(const Row& row);
  // Forgets every row; the storage stays for the next ones.
  void clear();
  // Keeps storage blocks for later rows up to `bytes` of cells, frees the rest.
  void trim(std::size_t bytes);
  // Bytes of cell storage held (in use or not).
  [[nodiscard]] std::size_t storage_bytes() const { return storage_bytes_; }

 private:
  struct Entry {
    const Cell* cells = nullptr;
    std::uint16_t count = 0;
    std::uint16_t width = 0;
    bool wrapped = false;
    std::uint64_t sync_tag = 0;
  };
  // Raw cell storage: cells are copied in whole (they are trivially copyable), never built
  // in place first.
  struct Block {
    struct Free {
      std::size_t capacity = 0;
      void operator()(Cell* p) const { std::allocator<Cell>().deallocate(p, capacity); }
    };
    explicit Block(std::size_t capacity)
        : cells(std::allocator<Cell>().allocate(capacity), Free{capacity}) {}
    [[nodiscard]] std::size_t capacity() const { return cells.get_deleter().capacity; }
    std::unique_ptr<Cell, Free> cells;
    std::size_t used = 0;
  };
  // Room for `n` more cells, in the current block or the next one that has it.
  Cell* room(std::size_t n);

  std::vector<Block> blocks_;  // filled in order
  std::size_t block_ = 0;      // the block being filled
  std::vector<Entry> rows_;
  std::size_t storage_bytes_ = 0;
};

enum class Capture : bool { off, on };

// What a grid that loses rows gives up. The normal screen keeps the cursor's row: the rows below
// the cursor go first, then rows leave the top as a scroll takes them (into the scrollback and
// the captured rows), so the newest output stays in view. The alternate screen is cut from the
// bottom: a full-screen program redraws it anyway.
enum class Shrink : bool { from_bottom, keep_cursor_row };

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
  [[nodiscard]] const CapturedRows& captured_rows() const { return captured_; }
  // Hands over the rows captured so far, leaving none.
  [[nodiscard]] CapturedRows take_captured_rows();
  // Takes back rows handed over by take_captured_rows once their reader is done with them, so
  // that later captures reuse their storage instead of allocating.
  void recycle_captured_rows(CapturedRows&& rows);
  // Cell storage given back is kept for later captures up to this many bytes: enough for the
  // rows a batch of a few hundred KiB scrolls off, so that big batches allocate no captures.
  static constexpr std::size_t kSpareCaptureBytes = std::size_t{4} << 20;
  // Bytes of cell storage held for captures: in use by rows not taken yet, or kept for later.
  [[nodiscard]] std::size_t capture_storage_bytes() const {
    return captured_.storage_bytes() + spare_.storage_bytes();
  }
  // Records `row` as having left the screen (only while capture is on).
  void capture_scrollback_row(const Row& row);

  // Creates the rows of a grid that has none.
  void allocate_rows();
  // Resizes rows (and scrollback rows) to the new size; clears every wrap flag, keeps the
  // cursor, saved cursor and scroll region inside it. Rows lost go as `shrink` says.
  void set_size(Size size, Shrink shrink = Shrink::from_bottom);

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
  // Inserts n rows at `at`, blank with `attrs` as an erase leaves them; rows pushed past the
  // region bottom are dropped (IL).
  void insert_rows(std::uint16_t at, std::uint16_t n, const Attrs& attrs);
  // Deletes n rows at `at`, blank rows enter at the region bottom (DL).
  void delete_rows(std::uint16_t at, std::uint16_t n);
  // Erases cells [start, end) of `row` with `attrs`, mending wide characters cut at either end.
  static void erase_cells(Row& row, std::size_t start, std::size_t end, const Attrs& attrs);

  std::vector<Row> rows_;
  std::size_t head_ = 0;  // index in rows_ of the top row
  std::deque<Row> scrollback_;
  CapturedRows captured_;
  // Storage of captured rows given back, the next captures' once the current ones are taken.
  CapturedRows spare_;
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
