#include "launcher/tui/renderer.hpp"

#include <fmt/format.h>

namespace velomink::tui {

namespace {

// A cursor move costs at least six bytes: a gap this short is cheaper written than jumped.
constexpr int kMaxWrittenGap = 4;

}  // namespace

void Renderer::render(const Buffer& next, std::string& out) {
  const bool full = !known_ || previous_.area() != next.area();
  if (full) {
    // A cleared screen is all blank cells: only the others need writing.
    out += "\x1b[0m\x1b[2J";
    previous_.reset(next.area());
  }
  const Rect a = next.area();
  const auto& cells = next.cells();
  const auto& old = previous_.cells();
  // Where the terminal's cursor is now; unknown at the start.
  int cursor_x = -1;
  int cursor_y = -1;
  Style style{};
  bool style_known = false;
  auto is_wide = [&](std::size_t i, std::uint16_t col) {
    return col + 1 < a.width && cells[i + 1].continuation;
  };
  auto write_cell = [&](std::uint16_t row, std::uint16_t col) {
    const std::size_t i = static_cast<std::size_t>(row) * a.width + col;
    const Cell& c = cells[i];
    if (!style_known || style != c.style) {
      out += c.style.reverse ? "\x1b[0;7m" : "\x1b[0m";
      style = c.style;
      style_known = true;
    }
    out += c.symbol.empty() ? std::string(" ") : c.symbol;
    cursor_x = a.x + col + (is_wide(i, col) ? 2 : 1);
  };
  for (std::uint16_t row = 0; row < a.height; ++row) {
    for (std::uint16_t col = 0; col < a.width; ++col) {
      const std::size_t i = static_cast<std::size_t>(row) * a.width + col;
      const Cell& c = cells[i];
      if (c.continuation) continue;  // written with the wide character before it
      // An unchanged wide character whose right half used to hold another character still has
      // to be written again.
      if (c == old[i] && (!is_wide(i, col) || old[i + 1] == cells[i + 1])) continue;
      const int x = a.x + col;
      const int y = a.y + row;
      if (y == cursor_y && x > cursor_x && x - cursor_x <= kMaxWrittenGap) {
        // Rewrite the unchanged cells in between: they show what they hold already.
        for (auto gap = static_cast<std::uint16_t>(cursor_x - a.x); gap < col; ++gap)
          if (!cells[static_cast<std::size_t>(row) * a.width + gap].continuation)
            write_cell(row, gap);
      } else if (x != cursor_x || y != cursor_y) {
        out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
        cursor_y = y;
      }
      write_cell(row, col);
    }
  }
  if (style_known && style != Style{}) out += "\x1b[0m";
  previous_ = next;
  known_ = true;
}

}  // namespace velomink::tui
