// Printing: placing characters in cells, wrapping at the right margin, wide characters and
// combining characters.

#include <algorithm>
#include <array>
#include <iterator>

#include "base/width.hpp"
#include "termplane/screen.hpp"
#include "vt/utf8.hpp"

namespace velomink::termplane {

// Moves to the start of the next line before a character that does not fit. The row left
// behind is marked wrapped when it ends in text and is still directly above the cursor (after
// the move or after the scroll); a row that could not move down is overwritten from its start
// and is not wrapped.
void Screen::wrap(Grid& g) {
  const std::uint16_t left = g.cursor_.row;
  const Cell& last = g.row(left).cell(g.cols() - 1u);
  const bool ends_in_text = last.has_contents() || last.is_wide_continuation();
  g.cursor_.col = 0;
  std::uint16_t now = left;
  if (g.line_feed()) {
    if (left == g.scroll_top_) return;  // a one-row region: the row itself scrolled away
    now = static_cast<std::uint16_t>(left - 1);
  }
  g.row_mut(now).set_wrapped(ends_in_text && now + 1 == g.cursor_.row);
}

// Before a character lands on `col`: a wide character losing one half loses the other too.
void Screen::mend_overwrite(Row& row, std::size_t col) {
  const Cell& cell = row.cell(col);
  if (cell.is_wide_continuation() && col > 0) row.cell_mut(col - 1) = Cell::blank(attrs_);
  if (cell.is_wide() && col + 1 < row.cols()) row.cell_mut(col + 1) = Cell::ascii(' ', attrs_);
}

std::string_view dec_special_graphic(char ch) {
  static constexpr std::string_view kGlyphs[] = {
      " ", "◆", "▒", "␉", "␌", "␍", "␊", "°", "±", "␤", "␋", "┘", "┐", "┌", "└", "┼",
      "⎺", "⎻", "─", "⎼", "⎽", "├", "┤", "┴", "┬", "│", "≤", "≥", "π", "≠", "£", "·"};
  const auto i = static_cast<unsigned char>(ch) - 0x5Fu;
  return i < std::size(kGlyphs) ? kGlyphs[i] : std::string_view();
}

void Screen::text_ascii(std::string_view run) {
  if (run.empty()) return;
  Grid& g = shown();
  last_printed_ = static_cast<unsigned char>(run.back());
  if (!plain_printing_) {
    text_ascii_special(g, run);
    return;
  }
  const std::uint16_t cols = g.cols();
  const cell_ops::AsciiStamp stamp(attrs_);
  std::size_t i = 0;
  while (i < run.size()) {
    if (g.cursor_.col >= cols) wrap(g);
    Row& row = g.row_mut(g.cursor_.row);
    Cell* row_cells = row.cells_mut().data();
    std::size_t col = g.cursor_.col;
    const std::size_t end = i + std::min<std::size_t>(run.size() - i, cols - col);
    for (; i < end; ++i, ++col) {
      Cell& cell = row_cells[col];
      if (cell.is_wide_part()) mend_overwrite(row, col);
      stamp.put(cell, run[i]);
    }
    g.cursor_.col = static_cast<std::uint16_t>(col);
  }
}

// Insert mode, autowrap off or line drawing, a piece of a row at a time. With autowrap off the
// cursor stops on the last column and every further character lands there: of those only the
// last one stays.
void Screen::text_ascii_special(Grid& g, std::string_view run) {
  const std::size_t cols = g.cols();
  while (!run.empty()) {
    if (g.cursor_.col >= cols) {
      if (autowrap_) {
        wrap(g);
      } else {
        g.cursor_.col = static_cast<std::uint16_t>(cols - 1);
      }
    }
    Row& row = g.row_mut(g.cursor_.row);
    const std::size_t col = g.cursor_.col;
    const std::size_t room = cols - col;
    if (!autowrap_ && run.size() > room) {
      put_ascii(row, col, run.substr(0, room - 1));
      put_ascii(row, cols - 1, run.substr(run.size() - 1));
      g.cursor_.col = static_cast<std::uint16_t>(cols - 1);
      return;
    }
    const std::size_t k = std::min(run.size(), room);
    put_ascii(row, col, run.substr(0, k));
    run.remove_prefix(k);
    const std::size_t next = col + k;
    g.cursor_.col = static_cast<std::uint16_t>(!autowrap_ && next == cols ? cols - 1 : next);
  }
}

void Screen::put_ascii(Row& row, std::size_t col, std::string_view run) {
  if (run.empty()) return;
  if (insert_mode_) insert_blanks(row, col, run.size());
  const bool drawing = charsets_.in_use() == Charset::dec_special_graphics;
  const cell_ops::AsciiStamp stamp(attrs_);
  Cell* cells = row.cells_mut().data();
  for (const char ch : run) {
    if (cells[col].is_wide_part()) mend_overwrite(row, col);
    const std::string_view glyph = drawing ? dec_special_graphic(ch) : std::string_view();
    if (glyph.empty()) {
      stamp.put(cells[col], ch);
    } else {
      cells[col] = Cell::glyph(glyph, false, attrs_);
    }
    ++col;
  }
}

// Room for n cells at `col`: the rest of the row moves right and what passes the right margin
// is lost. A wide character cut there, or at `col` itself, loses both halves.
void Screen::insert_blanks(Row& row, std::size_t col, std::size_t n) {
  auto cells = row.cells_mut();
  if (cells[col].is_wide_continuation()) {
    cells[col - 1] = Cell::blank(attrs_);
    cells[col] = Cell::blank(attrs_);
  }
  push_cells_right(row, col, n, Cell{});
  row.set_wrapped(false);
}

// Repeats printed as the character sent again, wrapping and scrolling as it would. A count of
// up to 65,535 from a few bytes is cut by whole rows once it runs past the point where further
// rows of repeats change nothing: the screen and cursor are those of the whole count, only the
// scrollback holds fewer rows of it.
void Screen::repeat_last(std::uint16_t n) {
  const char32_t c = last_printed_;
  if (c == 0) return;
  const int width = c < 0x80 ? 1 : base::char_width(c);
  if (width == 0) return;
  std::size_t count = equivalent_repeats(n, width == 2 ? 2 : 1);
  if (c < 0x80) {
    // Through the printing path in pieces: the same as receiving the character `count` times.
    std::array<char, 256> piece;
    piece.fill(static_cast<char>(c));
    while (count > 0) {
      const std::size_t k = std::min(count, piece.size());
      text_ascii({piece.data(), k});
      count -= k;
    }
    return;
  }
  for (; count > 0; --count) text(c);
}

// Without autowrap every repeat past the margin lands on the last column again (a wide one is
// not shown at all), so one more than the row holds leaves what any larger count leaves. With
// it, the repeats reach the row where printing goes on for good: the region's bottom row (the
// cursor in or above the region), or the screen's last row below it, which is overwritten from
// its start again and again. Once every row of that cycle has been written over whole (the
// region's by scrolling fresh rows in), each further row of repeats leaves the same screen and
// cursor: a count past that keeps only its remainder by whole rows.
std::size_t Screen::equivalent_repeats(std::size_t n, std::size_t width) const {
  const Grid& g = shown_grid();
  const std::size_t cols = g.cols();
  const std::size_t w = width == 2 && cols >= 2 ? 2 : 1;
  const std::size_t per_row = cols / w;
  const std::size_t row = g.cursor_.row;
  const std::size_t col = std::min<std::size_t>(g.cursor_.col, cols);
  const std::size_t row_room = (cols - col) / w;
  if (!autowrap_) return std::min(n, row_room + 1);
  const bool scrolls = row <= g.scroll_bottom_;
  const std::size_t cycle_row = scrolls ? g.scroll_bottom_ : g.rows() - 1u;
  const std::size_t cycle_rows = scrolls ? g.scroll_bottom_ - g.scroll_top_ + 1u : 1u;
  const std::size_t settled = row_room + (cycle_row - row + cycle_rows) * per_row;
  if (n <= settled) return n;
  return settled + (n - settled) % per_row;
}

void Screen::text(char32_t c) {
  if (c <= 31 || (c >= 127 && c <= 159)) return;
  if (c < 127) {
    const char ch = static_cast<char>(c);
    text_ascii({&ch, 1});
    return;
  }
  last_printed_ = c;
  char buf[4];
  const std::string_view utf8(buf, vt::encode_utf8(c, buf));
  const int width = base::char_width(c);
  Grid& g = shown();
  if (width == 0) {
    combine(g, utf8);
    return;
  }
  // A one-column grid cannot hold both halves: a wide character takes its one cell as if narrow.
  const bool wide = width == 2 && g.cols() >= 2;
  const int w = wide ? 2 : 1;
  if (g.cursor_.col > g.cols() - w) {
    if (autowrap_) {
      wrap(g);
    } else if (wide) {
      return;  // no room before the margin and no wrapping: the character is not shown
    } else {
      g.cursor_.col = static_cast<std::uint16_t>(g.cols() - 1);
    }
  }

  Row& row = g.row_mut(g.cursor_.row);
  std::size_t col = g.cursor_.col;
  if (insert_mode_) insert_blanks(row, col, static_cast<std::size_t>(w));
  mend_overwrite(row, col);
  row.cell_mut(col) = Cell::glyph(utf8, wide, attrs_);
  ++col;
  if (wide) {
    // The right half lands on `col`; if that is the left half of another wide character, its
    // right half is orphaned and emptied.
    if (row.cell(col).is_wide() && col + 1 < row.cols()) {
      row.cell_mut(col + 1) = Cell::blank(attrs_);
      if (col + 1 == row.cols() - 1u) row.set_wrapped(false);
    }
    row.cell_mut(col) = Cell::continuation();
    ++col;
  }
  if (!autowrap_ && col == g.cols()) --col;
  g.cursor_.col = static_cast<std::uint16_t>(col);
}

// A zero-width character joins the character before the cursor: the previous cell (the left
// half when that is a wide character), or at the start of a row the end of the previous row
// when the text wrapped from there. Nowhere to go, or no room left, drops it.
void Screen::combine(Grid& g, std::string_view utf8) {
  const std::uint16_t r = g.cursor_.row;
  const std::uint16_t col = g.cursor_.col;
  Row* row = nullptr;
  std::size_t target = 0;
  if (col == 0) {
    if (r == 0 || !g.row(r - 1u).wrapped()) return;
    row = &g.row_mut(r - 1u);
    target = g.cols() - 1u;
  } else {
    row = &g.row_mut(r);
    target = col - 1u;
  }
  if (target > 0 && row->cell(target).is_wide_continuation()) --target;
  Cell& cell = row->cell_mut(target);
  if (cell.len() > 17) return;
  if (!cell.has_contents()) cell.set_contents(" ");
  cell.append(utf8);
}

}  // namespace velomink::termplane
