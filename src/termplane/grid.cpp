/*
 * Moves the rows of a terminal screen on scrolls, line inserts and deletes, erases and resizes,
 * and passes rows that leave the top to the scrollback and the captured rows. A scroll of the
 * whole screen only shifts head_ around the ring; work on part of it calls normalize first,
 * because it treats positions in rows_ as screen rows. CapturedRows packs the trimmed cells into
 * blocks, which go out with take_captured_rows and return through recycle_captured_rows.
 */
#include "termplane/grid.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace velomink::termplane {
namespace {
std::uint16_t at_least_one(std::uint16_t v) {
  return v == 0 ? std::uint16_t{1} : v;
}
}  // namespace

Grid::Grid(Size size, std::size_t scrollback_limit, Capture capture)
    : scrollback_limit_(scrollback_limit),
      size_{at_least_one(size.rows), at_least_one(size.cols)},
      scroll_bottom_(static_cast<std::uint16_t>(size_.rows - 1)),
      capture_(capture == Capture::on) {}

void Grid::allocate_rows() {
  if (!rows_.empty()) return;
  rows_.assign(size_.rows, Row(size_.cols));
  head_ = 0;
}

void Grid::normalize() {
  if (head_ == 0) return;
  // With five rows and head_ at 3, the slots 3, 4, 0, 1, 2 become 0 to 4. References into rows_
  // taken before this show other rows after it.
  std::rotate(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(head_), rows_.end());
  head_ = 0;
}

void Grid::set_scrollback_limit(std::size_t limit) {
  scrollback_limit_ = limit;
  while (scrollback_.size() > limit) scrollback_.pop_front();
  scrollback_offset_ = std::min(scrollback_offset_, scrollback_.size());
}

static_assert(std::is_trivially_copyable_v<Cell>);

// Space too small for a request stays unused until clear: with 2000 of 2048 cells used, a request
// for 80 moves on to the next block. Growing blocks_ moves only the owning pointers, so cell
// pointers handed out earlier remain valid.
Cell* CapturedRows::room(std::size_t n) {
  while (block_ < blocks_.size()) {
    Block& b = blocks_[block_];
    if (b.capacity() - b.used >= n) {
      Cell* out = b.cells.get() + b.used;
      b.used += n;
      return out;
    }
    ++block_;
  }
  Block& b = blocks_.emplace_back(std::max(n, kBlockCells));
  storage_bytes_ += b.capacity() * sizeof(Cell);
  b.used = n;
  return b.cells.get();
}

void CapturedRows::add(const Row& row) {
  const auto cells = row.cells();
  std::size_t end = cells.size();
  while (end > 0 && cells[end - 1].is_default()) --end;
  Entry& e = rows_.emplace_back();
  e.count = static_cast<std::uint16_t>(end);
  e.width = row.cols();
  e.wrapped = row.wrapped();
  e.sync_tag = row.sync_tag();
  // A blank row keeps a null cell pointer and a count of 0 and takes no storage.
  if (end == 0) return;
  Cell* out = room(end);
  std::memcpy(static_cast<void*>(out), cells.data(), end * sizeof(Cell));
  e.cells = out;
}

CapturedRows::CapturedRows(const CapturedRows& other) {
  for (const Entry& e : other.rows_) {
    Entry& copy = rows_.emplace_back(e);
    if (e.count == 0) continue;
    // The copied entry still points into the other object's blocks, so its cells are copied and
    // the pointer replaced.
    Cell* out = room(e.count);
    std::memcpy(static_cast<void*>(out), e.cells, e.count * sizeof(Cell));
    copy.cells = out;
  }
}

void CapturedRows::clear() {
  rows_.clear();
  for (Block& b : blocks_) b.used = 0;
  block_ = 0;
}

// Frees blocks from the first one over the budget on, without looking at rows stored in them, so
// clear has to come first.
void CapturedRows::trim(std::size_t bytes) {
  std::size_t kept = 0;
  std::size_t n = 0;
  while (n < blocks_.size() && kept + blocks_[n].capacity() * sizeof(Cell) <= bytes) {
    kept += blocks_[n].capacity() * sizeof(Cell);
    ++n;
  }
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(n), blocks_.end());
  storage_bytes_ = kept;
  block_ = std::min(block_, n);
}

CapturedRows Grid::take_captured_rows() {
  CapturedRows out = std::move(captured_);
  captured_ = std::move(spare_);
  return out;
}

void Grid::capture_scrollback_row(const Row& row) {
  if (capture_) captured_.add(row);
}

void Grid::recycle_captured_rows(CapturedRows&& rows) {
  rows.clear();
  rows.trim(kSpareCaptureBytes);
  // Rows handed back before anything else was captured (the core's way) carry the next
  // captures; otherwise they wait for the next take. Either way one set of storage is kept.
  CapturedRows& into = captured_.empty() ? captured_ : spare_;
  // The larger storage wins; the smaller is freed here or by the next line.
  if (rows.storage_bytes() > into.storage_bytes()) into = std::move(rows);
  rows = CapturedRows{};
}

// Expects a limit above 0, which the callers check; with 0 the row would still be pushed. Evicting
// before pushing keeps the size within the limit and lets the oldest row object serve as the new
// blank row.
void Grid::push_scrollback(Row& leaving) {
  Row fresh(0);
  bool recycled = false;
  while (!scrollback_.empty() && scrollback_.size() >= scrollback_limit_) {
    fresh = std::move(scrollback_.front());
    scrollback_.pop_front();
    recycled = true;
  }
  if (recycled) {
    fresh.reset(size_.cols);
  } else {
    fresh = Row(size_.cols);
  }
  scrollback_.push_back(std::move(leaving));
  leaving = std::move(fresh);
  // An offset in use grows with the push, so counted from the newest row it stays on the same row
  // until it reaches the oldest.
  if (scrollback_offset_ > 0)
    scrollback_offset_ = std::min(scrollback_offset_ + 1, scrollback_.size());
}

void Grid::scroll_up(std::uint16_t n) {
  if (rows_.empty()) return;
  n = std::min<std::uint16_t>(n, static_cast<std::uint16_t>(scroll_bottom_ - scroll_top_ + 1));
  if (n == 0) return;
  if (full_region()) {
    for (std::uint16_t k = 0; k < n; ++k) {
      Row& leaving = rows_[head_];
      capture_scrollback_row(leaving);
      if (scrollback_limit_ > 0) {
        push_scrollback(leaving);
      } else {
        leaving.reset(size_.cols);
      }
      // The slot just replaced or blanked was the top; stepping head_ past it makes it the bottom
      // row.
      head_ = head_ + 1 == rows_.size() ? 0 : head_ + 1;
    }
    return;
  }
  normalize();
  // Only a region that starts at the screen's top loses rows off the screen. They are recorded
  // before the rotation carries them to the region's end to be blanked; the scrollback gets none
  // of them.
  if (scroll_top_ == 0) {
    for (std::uint16_t k = 0; k < n; ++k) capture_scrollback_row(rows_[k]);
  }
  const auto first = rows_.begin() + scroll_top_;
  const auto last = rows_.begin() + scroll_bottom_ + 1;
  std::rotate(first, first + n, last);
  for (auto it = last - n; it != last; ++it) it->reset(size_.cols);
}

void Grid::scroll_down(std::uint16_t n) {
  if (rows_.empty() || n == 0) return;
  // More than the region height leaves the region blank, the same as exactly its height.
  n = std::min<std::uint16_t>(n, static_cast<std::uint16_t>(scroll_bottom_ - scroll_top_ + 1));
  if (full_region()) {
    // Adding the row count first avoids unsigned underflow: with 24 rows, head_ 0 and n 2, head_
    // becomes 22, and the two old bottom rows come up as rows 0 and 1 to be blanked.
    head_ = (head_ + rows_.size() - n) % rows_.size();
    for (std::uint16_t k = 0; k < n; ++k) row_mut(k).reset(size_.cols);
  } else {
    normalize();
    const auto first = rows_.begin() + scroll_top_;
    const auto last = rows_.begin() + scroll_bottom_ + 1;
    std::rotate(first, last - n, last);
    for (auto it = first; it != first + n; ++it) it->reset(size_.cols);
  }
  row_mut(scroll_bottom_).set_wrapped(false);
}

void Grid::insert_rows(std::uint16_t at, std::uint16_t n, const Attrs& attrs) {
  n = std::min<std::uint16_t>(n, static_cast<std::uint16_t>(scroll_bottom_ - at + 1));
  if (n == 0) return;
  normalize();
  const auto first = rows_.begin() + at;
  const auto last = rows_.begin() + scroll_bottom_ + 1;
  std::rotate(first, last - n, last);
  for (auto it = first; it != first + n; ++it) it->clear(attrs);
  rows_[scroll_bottom_].set_wrapped(false);
}

void Grid::delete_rows(std::uint16_t at, std::uint16_t n) {
  n = std::min<std::uint16_t>(n, static_cast<std::uint16_t>(scroll_bottom_ - at + 1));
  if (n == 0) return;
  normalize();
  // Deleting from the top row of a region that starts at the top but is not the whole screen
  // (a status line below, say) takes rows off the visible top: they count as scrolled off.
  if (scroll_top_ == 0 && at == 0 && scroll_bottom_ != size_.rows - 1) {
    for (std::uint16_t k = 0; k < n; ++k) capture_scrollback_row(rows_[k]);
  }
  const auto first = rows_.begin() + at;
  const auto last = rows_.begin() + scroll_bottom_ + 1;
  std::rotate(first, first + n, last);
  for (auto it = last - n; it != last; ++it) it->reset(size_.cols);
}

bool Grid::line_feed() {
  const std::uint16_t r = cursor_.row;
  std::uint16_t next = r == 0xFFFF ? r : static_cast<std::uint16_t>(r + 1);
  const bool in_region = scroll_top_ <= r && r <= scroll_bottom_;
  // Outside the region the cursor moves down to the screen's last row at most, without scrolling.
  const std::uint16_t limit =
      in_region ? scroll_bottom_ : static_cast<std::uint16_t>(size_.rows - 1);
  bool scrolled = false;
  if (next > limit) {
    const auto excess = static_cast<std::uint16_t>(next - limit);
    next = limit;
    if (in_region) {
      scroll_up(excess);
      scrolled = true;
    }
  }
  cursor_.row = next;
  return scrolled;
}

void Grid::erase_cells(Row& row, std::size_t start, std::size_t end, const Attrs& attrs) {
  const std::size_t cols = row.cols();
  end = std::min(end, cols);
  if (start >= end) return;
  auto cells = row.cells_mut();
  // Worked out before the fill overwrites the cells. The wrap flag also goes when the last erased
  // cell is wide and its right half is the final column, as with end 79 of 80.
  const bool clears_wrap = end == cols || (end + 1 == cols && cells[end - 1].is_wide());
  if (start > 0 && cells[start].is_wide_continuation()) cells[start - 1].make_empty();
  if (end < cols && cells[end - 1].is_wide()) cells[end].make_empty();
  cell_ops::fill(cells.data() + start, cells.data() + end, Cell::blank(attrs));
  if (clears_wrap) row.set_wrapped(false);
}

void Grid::erase_row_forward(const Attrs& attrs) {
  if (rows_.empty()) return;
  erase_cells(row_mut(cursor_.row), cursor_.col, size_.cols, attrs);
}

void Grid::erase_row_backward(const Attrs& attrs) {
  if (rows_.empty()) return;
  const std::size_t last = std::min<std::size_t>(cursor_.col, size_.cols - 1u);
  erase_cells(row_mut(cursor_.row), 0, last + 1, attrs);
}

void Grid::set_size(Size size, Shrink shrink) {
  size = {at_least_one(size.rows), at_least_one(size.cols)};
  // A region reaching the old last row follows the new one; size_ still holds the old size here.
  if (scroll_bottom_ == size_.rows - 1) scroll_bottom_ = static_cast<std::uint16_t>(size.rows - 1);
  normalize();
  for (Row& r : rows_) {
    r.resize(size.cols);
    r.set_wrapped(false);
  }
  for (Row& r : scrollback_) {
    r.resize(size.cols);
    r.set_wrapped(false);
  }
  // push_scrollback makes its blank rows from size_.cols, so the width changes now; the old row
  // count is still needed below.
  size_.cols = size.cols;
  if (!rows_.empty() && shrink == Shrink::keep_cursor_row && size.rows < size_.rows) {
    const std::size_t lost = size_.rows - size.rows;
    const std::size_t below = size_.rows - 1u - std::min<std::size_t>(cursor_.row, size_.rows - 1u);
    // Going from 24 to 20 rows with the cursor on row 22 loses 4: 1 lies below the cursor, so 3
    // leave the top and the cursor lands on row 19.
    const auto off_top = static_cast<std::uint16_t>(lost > below ? lost - below : 0);
    // The rows leave at the new width, as a scroll at that width would take them.
    for (std::uint16_t k = 0; k < off_top; ++k) {
      capture_scrollback_row(rows_[k]);
      if (scrollback_limit_ > 0) push_scrollback(rows_[k]);
    }
    rows_.erase(rows_.begin(), rows_.begin() + off_top);
    cursor_.row = static_cast<std::uint16_t>(cursor_.row - off_top);
  }
  // A grid that was never shown stays without rows; it gets them at the new size on first use.
  if (!rows_.empty()) rows_.resize(size.rows, Row(size.cols));
  size_ = size;
  scroll_bottom_ =
      std::min<std::uint16_t>(scroll_bottom_, static_cast<std::uint16_t>(size.rows - 1));
  if (scroll_bottom_ < scroll_top_) scroll_top_ = 0;
  const auto clamp = [&](Position& p) {
    p.row = std::min<std::uint16_t>(p.row, static_cast<std::uint16_t>(size.rows - 1));
    p.col = std::min<std::uint16_t>(p.col, static_cast<std::uint16_t>(size.cols - 1));
  };
  clamp(cursor_);
  clamp(saved_cursor_);
}

}  // namespace velomink::termplane
