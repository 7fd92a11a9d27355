// Editing: inserting, deleting and erasing cells and rows.

#include <algorithm>

#include "termplane/screen.hpp"

namespace velomink::termplane {

void Screen::push_cells_right(Row& row, std::size_t at, std::size_t n, const Cell& blank) {
  auto cells = row.cells_mut();
  n = std::min(n, cells.size() - at);
  std::move_backward(cells.begin() + static_cast<std::ptrdiff_t>(at),
                     cells.end() - static_cast<std::ptrdiff_t>(n), cells.end());
  cell_ops::fill(cells.data() + at, cells.data() + at + n, blank);
  if (cells.back().is_wide()) cells.back().make_empty();
}

// Inserts n blank cells at the cursor, erased with the current attributes as an erase would;
// cells pushed past the right margin are lost. On the right half of a wide character the blanks
// go in after it, keeping the character whole.
void Screen::ich(std::uint16_t n) {
  Grid& g = shown();
  if (n == 0) return;
  Row& row = g.row_mut(g.cursor_.row);
  row.set_wrapped(false);
  const std::size_t cols = g.cols();
  std::size_t at = g.cursor_.col;
  if (at < cols && row.cell(at).is_wide_continuation()) ++at;
  if (at >= cols) return;
  push_cells_right(row, at, n, Cell::blank(attrs_));
}

// Deletes n cells at the cursor; default cells enter at the right margin. A wide character cut
// by either end of the deleted range loses its other half.
void Screen::dch(std::uint16_t n) {
  Grid& g = shown();
  const std::size_t cols = g.cols();
  const std::size_t col = g.cursor_.col;
  if (col >= cols) return;
  const std::size_t k = std::min<std::size_t>(n, cols - col);
  if (k == 0) return;
  Row& row = g.row_mut(g.cursor_.row);
  auto cells = row.cells_mut();
  if (col > 0 && cells[col].is_wide_continuation()) cells[col - 1].make_empty();
  if (col + k < cols && cells[col + k - 1].is_wide()) cells[col + k].make_empty();
  std::move(cells.begin() + static_cast<std::ptrdiff_t>(col + k), cells.end(),
            cells.begin() + static_cast<std::ptrdiff_t>(col));
  cell_ops::fill(cells.data() + cols - k, cells.data() + cols, Cell{});
  row.set_wrapped(false);
}

void Screen::ech(std::uint16_t n) {
  Grid& g = shown();
  const std::size_t col = g.cursor_.col;
  Grid::erase_cells(g.row_mut(g.cursor_.row), col, col + n, attrs_);
}

// IL and DL act only inside the scroll region.
void Screen::il(std::uint16_t n) {
  Grid& g = shown();
  const std::uint16_t r = g.cursor_.row;
  if (n == 0 || r < g.scroll_top_ || r > g.scroll_bottom_) return;
  g.insert_rows(r, n, attrs_);
}

void Screen::dl(std::uint16_t n) {
  Grid& g = shown();
  const std::uint16_t r = g.cursor_.row;
  if (n == 0 || r < g.scroll_top_ || r > g.scroll_bottom_) return;
  g.delete_rows(r, n);
}

void Screen::erase_in_display(std::uint16_t how) {
  Grid& g = shown();
  const std::uint16_t r = g.cursor_.row;
  switch (how) {
    case 0:
      for (std::size_t i = r + 1u; i < g.rows(); ++i) g.row_mut(i).clear(attrs_);
      g.erase_row_forward(attrs_);
      break;
    case 1:
      for (std::size_t i = 0; i < r; ++i) g.row_mut(i).clear(attrs_);
      g.erase_row_backward(attrs_);
      break;
    case 2:
      for (std::size_t i = 0; i < g.rows(); ++i) g.row_mut(i).clear(attrs_);
      break;
    default:  // 3 (scrollback) and anything else: the scrollback is left alone
      break;
  }
}

void Screen::erase_in_line(std::uint16_t how) {
  Grid& g = shown();
  switch (how) {
    case 0:
      g.erase_row_forward(attrs_);
      break;
    case 1:
      g.erase_row_backward(attrs_);
      break;
    case 2:
      g.row_mut(g.cursor_.row).clear(attrs_);
      break;
    default:
      break;
  }
}

}  // namespace velomink::termplane
