// Cursor movement, the scroll region and reverse index.

#include <algorithm>

#include "termplane/screen.hpp"

namespace velomink::termplane {
namespace {

std::uint16_t sat_add(std::uint16_t a, std::uint16_t b) {
  // Added in 32 bits so that the sum can pass 65535 and be clamped; cut to 16 bits, 65530 + 10
  // would become 4 and a large count would move the cursor back.
  const std::uint32_t v = std::uint32_t{a} + b;
  return v > 0xFFFFu ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(v);
}
std::uint16_t sat_sub(std::uint16_t a, std::uint16_t b) {
  return a > b ? static_cast<std::uint16_t>(a - b) : std::uint16_t{0};
}
std::uint16_t last_col(const Grid& g) {
  return static_cast<std::uint16_t>(g.cols() - 1);
}
std::uint16_t last_row(const Grid& g) {
  return static_cast<std::uint16_t>(g.rows() - 1);
}
bool in_region(const Grid& g, std::uint16_t row) {
  return g.scroll_top() <= row && row <= g.scroll_bottom();
}

}  // namespace

void Screen::backspace() {
  Grid& g = shown();
  // A pending wrap holds the column at cols, so on 80 columns a backspace there goes from 80 to
  // 79, the last column.
  g.cursor_.col = sat_sub(g.cursor_.col, 1);
}

// Tab stops never take the cursor past the last column. From the pending-wrap column the next
// stop is the last column.
void Screen::tab_forward(std::uint16_t n) {
  Grid& g = shown();
  const std::size_t last = last_col(g);
  std::size_t col = g.cursor_.col;
  // Each round steps once before it searches, so a stop under the cursor does not count: from
  // column 8 one tab goes to 16.
  for (; n > 0 && col < last; --n) {
    ++col;
    while (col < last && !tab_stops_[col]) ++col;
  }
  // With a wrap pending the loop is skipped and col is still cols; the minimum brings it back to
  // the last column.
  g.cursor_.col = static_cast<std::uint16_t>(std::min(col, last));
}

void Screen::tab_backward(std::uint16_t n) {
  Grid& g = shown();
  std::size_t col = g.cursor_.col;
  for (; n > 0 && col > 0; --n) {
    --col;
    while (col > 0 && !tab_stops_[col]) --col;
  }
  g.cursor_.col = static_cast<std::uint16_t>(col);
}

void Screen::set_tab_stop() {
  // A pending-wrap column would index one past the end of the flags, so it counts as the last
  // column.
  tab_stops_[std::min<std::size_t>(shown().cursor_.col, last_col(shown()))] = true;
}

void Screen::clear_tab_stop() {
  tab_stops_[std::min<std::size_t>(shown().cursor_.col, last_col(shown()))] = false;
}

void Screen::clear_tab_stops() {
  std::fill(tab_stops_.begin(), tab_stops_.end(), false);
}

void Screen::next_line() {
  Grid& g = shown();
  g.cursor_.col = 0;
  g.line_feed();
}

void Screen::cuu(std::uint16_t n) {
  Grid& g = shown();
  const std::uint16_t row = sat_sub(g.cursor_.row, n);
  // The region top holds back only a cursor that starts inside the region. With the region on rows
  // 5 to 10, moving up 10 from row 8 stops at 5, but from row 12 it passes through to row 2.
  g.cursor_.row = in_region(g, g.cursor_.row) ? std::max(row, g.scroll_top_) : row;
}

void Screen::cud(std::uint16_t n) {
  Grid& g = shown();
  const std::uint16_t limit = in_region(g, g.cursor_.row) ? g.scroll_bottom_ : last_row(g);
  g.cursor_.row = std::min(sat_add(g.cursor_.row, n), limit);
}

void Screen::cuf(std::uint16_t n) {
  Grid& g = shown();
  g.cursor_.col = std::min(sat_add(g.cursor_.col, n), last_col(g));
}

void Screen::cub(std::uint16_t n) {
  Grid& g = shown();
  g.cursor_.col = sat_sub(g.cursor_.col, n);
}

void Screen::cnl(std::uint16_t n) {
  cud(n);
  shown().cursor_.col = 0;
}

void Screen::cpl(std::uint16_t n) {
  cuu(n);
  shown().cursor_.col = 0;
}

void Screen::cha(std::uint16_t n) {
  Grid& g = shown();
  g.cursor_.col = std::min(sat_sub(n, 1), last_col(g));
}

void Screen::cup(std::uint16_t row, std::uint16_t col) {
  Grid& g = shown();
  std::uint16_t r = sat_sub(row, 1);
  std::uint16_t limit = last_row(g);
  if (g.origin_mode_) {
    // With the region top at 5, a requested row 3 becomes 2 + 5 = 7, then is held to the region
    // bottom.
    r = sat_add(r, g.scroll_top_);
    limit = g.scroll_bottom_;
  }
  g.cursor_ = {std::min(r, limit), std::min(sat_sub(col, 1), last_col(g))};
}

void Screen::vpa(std::uint16_t n) {
  Grid& g = shown();
  g.cursor_.row = std::min(sat_sub(n, 1), last_row(g));
}

void Screen::set_scroll_region(std::uint16_t top, std::uint16_t bottom) {
  Grid& g = shown();
  // Signed, so that a top of 0 becomes -1 and fails the test below. A one-row region fails too: 5
  // and 5 give t = b = 4, which selects the whole screen.
  const int t = int{top} - 1;
  const int b = std::min(int{bottom} - 1, int{last_row(g)});
  if (t >= 0 && t < b) {
    g.scroll_top_ = static_cast<std::uint16_t>(t);
    g.scroll_bottom_ = static_cast<std::uint16_t>(b);
  } else {
    g.scroll_top_ = 0;
    g.scroll_bottom_ = last_row(g);
  }
  // Home, which origin mode puts at the region top.
  g.cursor_ = {g.origin_mode_ ? g.scroll_top_ : std::uint16_t{0}, 0};
}

// Moves up a row; at the top of the region the region scrolls down instead. Row 0 scrolls the
// region down even when it lies above the region.
void Screen::reverse_index() {
  Grid& g = shown();
  const std::uint16_t r = g.cursor_.row;
  const std::uint16_t extra = r == 0 ? 1 : 0;
  const std::uint16_t up = sat_sub(r, 1);
  std::uint16_t lines = 0;
  // True only on a region top below row 0: with the top at 5, up is 4, the cursor stays on 5 and
  // lines is 1. On row 0 up is also 0, so this fails and extra alone gives the one-line scroll.
  if (r >= g.scroll_top_ && r <= g.scroll_bottom_ && up < g.scroll_top_) {
    g.cursor_.row = g.scroll_top_;
    lines = static_cast<std::uint16_t>(g.scroll_top_ - up);
  } else {
    g.cursor_.row = up;
  }
  if (lines + extra > 0) g.scroll_down(static_cast<std::uint16_t>(lines + extra));
}

}  // namespace velomink::termplane
