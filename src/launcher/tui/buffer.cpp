/*
 * Holds one frame as a row-major grid of cells and keeps wide characters consistent in it. Text
 * enters through `set_string`, which decodes it, measures it and clips it, then hands each visible
 * character to `put`; `put` repairs any wide character it cuts in half. Coordinates are absolute,
 * and `at` turns them into an index relative to the area. The text and mask dumps read the same
 * cells back row by row.
 */
#include "launcher/tui/buffer.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/utf8.hpp"
#include "launcher/tui/width.hpp"

namespace velomink::tui {

Rect Rect::inner(std::uint16_t l, std::uint16_t t, std::uint16_t r, std::uint16_t b) const {
  Rect out = *this;
  // Summed in 32 bits, since two 16-bit margins can wrap. With x 2 and width 10, margins 3 and 4
  // give x 5 and width 3; margins 8 and 4 give width 0 with x held at the right edge, 12 or less.
  const auto shrink_w = static_cast<std::uint32_t>(l) + r;
  const auto shrink_h = static_cast<std::uint32_t>(t) + b;
  if (shrink_w >= width) {
    out.x = static_cast<std::uint16_t>(std::min<std::uint32_t>(x + l, right()));
    out.width = 0;
  } else {
    out.x = static_cast<std::uint16_t>(x + l);
    out.width = static_cast<std::uint16_t>(width - shrink_w);
  }
  if (shrink_h >= height) {
    out.y = static_cast<std::uint16_t>(std::min<std::uint32_t>(y + t, bottom()));
    out.height = 0;
  } else {
    out.y = static_cast<std::uint16_t>(y + t);
    out.height = static_cast<std::uint16_t>(height - shrink_h);
  }
  return out;
}

Buffer::Buffer(Rect area) {
  reset(area);
}

void Buffer::reset(Rect area) {
  area_ = area;
  cells_.assign(static_cast<std::size_t>(area.width) * area.height, Cell{});
}

const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const {
  assert(x >= area_.x && x < area_.right() && y >= area_.y && y < area_.bottom());
  // For an area at (2, 1) that is 10 wide, (5, 3) is index 2 * 10 + 3 = 23. The assert is the one
  // bounds check, so callers must clip first.
  return cells_[static_cast<std::size_t>(y - area_.y) * area_.width + (x - area_.x)];
}

Cell& Buffer::cell(std::uint16_t x, std::uint16_t y) {
  return const_cast<Cell&>(std::as_const(*this).at(x, y));
}

// The caller guarantees that x + width stays within the row, as `set_string` does through its
// limit.
void Buffer::put(std::uint16_t x, std::uint16_t y, std::string symbol, int width, Style style) {
  // Overwriting half of a wide character blanks its other half.
  Cell& c = cell(x, y);
  if (c.continuation && x > area_.x) {
    Cell& head = cell(static_cast<std::uint16_t>(x - 1), y);
    head.symbol = " ";
  }
  const auto end = static_cast<std::uint16_t>(x + width);
  // The cell just past the new character may be the right half of a wide one whose head is being
  // overwritten. With a wide character in columns 4 and 5, a narrow one put at 4 turns column 5
  // into a blank.
  if (end < area_.right() && cell(end, y).continuation) {
    Cell& orphan = cell(end, y);
    orphan.continuation = false;
    orphan.symbol = " ";
  }
  c.symbol = std::move(symbol);
  c.style = style;
  c.continuation = false;
  if (width == 2) {
    Cell& tail = cell(static_cast<std::uint16_t>(x + 1), y);
    tail.symbol.clear();
    tail.style = style;
    tail.continuation = true;
  }
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                                 std::uint16_t max_width, Style style) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
  const std::uint32_t limit =
      std::min<std::uint32_t>(static_cast<std::uint32_t>(x) + max_width, area_.right());
  std::uint32_t col = x;
  std::int32_t last = -1;  // the column of the last character drawn, for zero-width marks
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = base::decode_utf8_next(text, i);
    if (is_control(c)) continue;
    const int w = char_width(c);
    std::string symbol;
    if (c == 0xFFFD) {
      // Bytes that decode to U+FFFD are stored as its own encoding, so malformed input is not
      // copied into the frame.
      symbol = "\xEF\xBF\xBD";
    } else {
      symbol.assign(text.substr(start, i - start));
    }
    if (w == 0) {
      // A mark joins the head cell of the character before it and takes no column; with nothing
      // drawn yet in this call it is dropped.
      if (last >= 0) cell(static_cast<std::uint16_t>(last), y).symbol += symbol;
      continue;
    }
    // With x 8 and a right edge of 10, "a" goes to column 8, a wide character after it would need
    // 9 + 2 = 11, and the call returns 9.
    if (col + static_cast<std::uint32_t>(w) > limit) break;
    put(static_cast<std::uint16_t>(col), y, std::move(symbol), w, style);
    last = static_cast<std::int32_t>(col);
    col += static_cast<std::uint32_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

// Clipped to the area, so a rectangle outside it changes nothing; symbols are left as they are.
void Buffer::set_style(Rect r, Style style) {
  const auto x1 = std::min(r.right(), area_.right());
  const auto y1 = std::min(r.bottom(), area_.bottom());
  for (auto y = std::max(r.y, area_.y); y < y1; ++y)
    for (auto x = std::max(r.x, area_.x); x < x1; ++x) cell(x, y).style = style;
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (std::uint16_t row = 0; row < area_.height; ++row) {
    std::string line;
    for (std::uint16_t col = 0; col < area_.width; ++col)
      line += cells_[static_cast<std::size_t>(row) * area_.width + col].symbol;
    out.push_back(std::move(line));
  }
  return out;
}

std::string Buffer::text() const {
  std::string out;
  for (auto& l : lines()) out += l + "\n";
  return out;
}

std::string Buffer::style_mask() const {
  std::string out;
  for (std::uint16_t row = 0; row < area_.height; ++row) {
    // Continuation cells count here, so a position in the mask is a column, which is not so in
    // `lines()` after a wide character.
    for (std::uint16_t col = 0; col < area_.width; ++col)
      out += cells_[static_cast<std::size_t>(row) * area_.width + col].style.reverse ? 'R' : '.';
    out += '\n';
  }
  return out;
}

}  // namespace velomink::tui
