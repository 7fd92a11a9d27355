/*
 * Divides screen areas and draws boxes, paragraphs and lists into a Buffer. split lays its parts
 * end to end along one axis, and draw_box returns the area left for content. draw_paragraph sends
 * text through wrap_words, which measures in terminal cells rather than bytes. draw_list keeps its
 * scroll position in the caller's ListState, so the same state has to come back with each frame.
 */
#include "launcher/tui/widgets.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "launcher/tui/width.hpp"

namespace velomink::tui {

std::vector<Rect> split(Rect r, Direction direction, std::span<const Constraint> constraints) {
  const std::uint32_t total = direction == Direction::Rows ? r.height : r.width;
  std::vector<std::uint32_t> sizes;
  std::uint32_t sum = 0;
  for (const auto& c : constraints) {
    sizes.push_back(c.n);
    sum += c.n;
  }
  if (sum <= total) {
    // Without a Min part the last part takes the spare room. With 10 cells for length 3 and min 2,
    // the 5 left over make the sizes 3 and 7.
    std::size_t grow = sizes.empty() ? 0 : sizes.size() - 1;
    for (std::size_t i = 0; i < constraints.size(); ++i)
      if (constraints[i].kind == Constraint::Kind::Min) {
        grow = i;
        break;
      }
    if (!sizes.empty()) sizes[grow] += total - sum;
  } else {
    std::uint32_t deficit = sum - total;
    // Min parts give way before Length parts, each kind from the last back. With 6 cells for
    // length 4, min 5 and length 4 the deficit is 7: the Min part drops to 0, the last part to 2,
    // and the first keeps 4.
    for (const auto kind : {Constraint::Kind::Min, Constraint::Kind::Length})
      for (std::size_t i = sizes.size(); i-- > 0 && deficit > 0;)
        if (constraints[i].kind == kind) {
          const auto cut = std::min(sizes[i], deficit);
          sizes[i] -= cut;
          deficit -= cut;
        }
  }
  std::vector<Rect> out;
  std::uint32_t pos = direction == Direction::Rows ? r.y : r.x;
  for (const auto size : sizes) {
    Rect part = r;
    if (direction == Direction::Rows) {
      part.y = static_cast<std::uint16_t>(pos);
      part.height = static_cast<std::uint16_t>(size);
    } else {
      part.x = static_cast<std::uint16_t>(pos);
      part.width = static_cast<std::uint16_t>(size);
    }
    pos += size;
    out.push_back(part);
  }
  return out;
}

Rect draw_box(Buffer& buf, Rect r, std::string_view title) {
  if (r.empty()) return r;
  // The last column and row inside the area; the check above keeps the subtraction from going
  // below zero.
  const auto x1 = static_cast<std::uint16_t>(r.right() - 1);
  const auto y1 = static_cast<std::uint16_t>(r.bottom() - 1);
  for (auto x = r.x; x <= x1; ++x) {
    buf.set_string(x, r.y, "─", 1);
    buf.set_string(x, y1, "─", 1);
  }
  for (auto y = r.y; y <= y1; ++y) {
    buf.set_string(r.x, y, "│", 1);
    buf.set_string(x1, y, "│", 1);
  }
  // The corners come after the edges, which have drawn over those cells.
  buf.set_string(r.x, r.y, "┌", 1);
  buf.set_string(x1, r.y, "┐", 1);
  buf.set_string(r.x, y1, "└", 1);
  buf.set_string(x1, y1, "┘", 1);
  if (!title.empty() && r.width > 2)
    buf.set_string(static_cast<std::uint16_t>(r.x + 1), r.y, title,
                   static_cast<std::uint16_t>(r.width - 2));
  return r.inner(1, 1, 1, 1);
}

namespace {

// The characters of `s` with their widths.
struct Piece {
  std::string_view bytes;
  std::size_t width;
};

// Each piece is a view into `s`, so `s` must outlive the result.
std::vector<Piece> pieces(std::string_view s) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = base::decode_utf8_next(s, i);
    out.push_back({s.substr(start, i - start), static_cast<std::size_t>(char_width(c))});
  }
  return out;
}

}  // namespace

// Each round takes one word with the blanks before it and either joins it to the open line or
// starts a new one. At width 5, "aa bb cccc" gives "aa bb" (2 + 1 + 2 cells) and then "cccc".
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  if (width == 0) return out;
  std::string line;
  std::size_t line_w = 0;
  bool line_open = false;
  auto push = [&] {
    out.push_back(line);
    line.clear();
    line_w = 0;
    line_open = false;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // One word and the blanks before it.
    std::size_t blanks = i;
    while (blanks < text.size() && text[blanks] == ' ') ++blanks;
    std::size_t end = blanks;
    while (end < text.size() && text[end] != ' ') ++end;
    const std::string_view gap = text.substr(i, blanks - i);
    const std::string_view word = text.substr(blanks, end - blanks);
    const std::size_t word_w = text_width(word);
    i = end;
    // Only ASCII spaces count as blanks, so the gap's byte count is also its width.
    if (line_open && line_w + gap.size() + word_w <= width) {
      line += gap;
      line += word;
      line_w += gap.size() + word_w;
      continue;
    }
    if (!line_open && out.empty() && gap.size() + word_w <= width) {
      // The first line keeps its leading blanks.
      line += gap;
      line += word;
      line_w = gap.size() + word_w;
      line_open = true;
      continue;
    }
    // The blanks before the word are dropped here, as the line break replaces them.
    if (line_open) push();
    if (word_w <= width) {
      line.assign(word);
      line_w = word_w;
      line_open = true;
      continue;
    }
    for (const auto& p : pieces(word)) {
      // The check for an open line lets a character wider than the whole line stand alone instead
      // of pushing an empty line before it. At width 3, "abcdefg" becomes "abc", "def" and "g",
      // and "g" stays open for the next word.
      if (line_w + p.width > width && line_open) push();
      line += p.bytes;
      line_w += p.width;
      line_open = true;
    }
  }
  // Empty text still gives one empty line, so it takes up a row when drawn.
  if (line_open || out.empty()) out.push_back(line);
  return out;
}

void draw_paragraph(Buffer& buf, Rect r, std::span<const std::string> lines, Align align,
                    Wrap wrap) {
  std::uint16_t row = 0;
  for (const auto& source : lines) {
    std::vector<std::string> shown =
        wrap == Wrap::Words ? wrap_words(source, r.width) : std::vector<std::string>{source};
    for (const auto& line : shown) {
      // The row count runs on across all source lines, so wrapped lines push the later ones down.
      if (row >= r.height) return;
      std::uint16_t x = r.x;
      const std::size_t w = text_width(line);
      // A line at least as wide as the area starts at the left edge, which also keeps the
      // subtraction from wrapping. A line of 4 cells in a width of 10 starts 3 cells in.
      if (align == Align::Center && w < r.width)
        x = static_cast<std::uint16_t>(r.x + (r.width - w) / 2);
      buf.set_string(x, static_cast<std::uint16_t>(r.y + row), line,
                     static_cast<std::uint16_t>(r.right() - x));
      ++row;
    }
  }
}

void draw_list(Buffer& buf, Rect r, std::span<const std::string> items, ListState& state) {
  if (items.empty()) {
    state.offset = 0;
    return;
  }
  // The list may have become shorter since the last frame, so the offset is brought back to an
  // existing item.
  state.offset = std::min(state.offset, items.size() - 1);
  std::optional<std::size_t> selected;
  // Only this local copy is limited to the last item; the caller's selection stays as it was.
  if (state.selected) selected = std::min(*state.selected, items.size() - 1);
  if (selected && r.height > 0) {
    // Puts the selected item on the last visible row: with 5 rows, offset 0 and item 7 selected,
    // the offset becomes 3 and items 3 to 7 show.
    if (*selected >= state.offset + r.height) state.offset = *selected + 1 - r.height;
    if (*selected < state.offset) state.offset = *selected;
  }
  for (std::uint16_t row = 0; row < r.height && state.offset + row < items.size(); ++row) {
    const std::size_t index = state.offset + row;
    const auto y = static_cast<std::uint16_t>(r.y + row);
    const bool is_selected = selected == index;
    const Style style{.reverse = is_selected};
    // Styles the full width of the row, so the highlight does not end with the text.
    if (is_selected) buf.set_style(Rect{r.x, y, r.width, 1}, style);
    std::uint16_t x = r.x;
    if (selected) x = buf.set_string(x, y, is_selected ? "> " : "  ", r.width, style);
    buf.set_string(x, y, items[index], static_cast<std::uint16_t>(r.right() - x), style);
  }
}

}  // namespace velomink::tui
