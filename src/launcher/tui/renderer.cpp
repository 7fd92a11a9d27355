#include "launcher/tui/renderer.hpp"

#include <fmt/format.h>

namespace velomink::tui {

void Renderer::render(const Buffer& next, std::string& out) {
  const bool full = !known_ || previous_.area() != next.area();
  if (full) {
    // A cleared screen is all blank cells: only the others need writing.
    out += "\x1b[0m\x1b[2J";
    previous_.reset(next.area());
  }
  const Rect a = next.area();
  // Where the terminal's cursor is now; unknown at the start.
  int cursor_x = -1;
  int cursor_y = -1;
  Style style{};
  bool style_known = false;
  const auto& cells = next.cells();
  const auto& old = previous_.cells();
  for (std::uint16_t row = 0; row < a.height; ++row) {
    for (std::uint16_t col = 0; col < a.width; ++col) {
      const std::size_t i = static_cast<std::size_t>(row) * a.width + col;
      const Cell& c = cells[i];
      if (c.continuation) continue;  // written with the wide character before it
      if (c == old[i]) {
        // An unchanged wide character whose right half used to hold another character still
        // has to be written again.
        const bool wide = col + 1 < a.width && cells[i + 1].continuation;
        if (!wide || old[i + 1] == cells[i + 1]) continue;
      }
      const int x = a.x + col;
      const int y = a.y + row;
      if (x != cursor_x || y != cursor_y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!style_known || style != c.style) {
        out += c.style.reverse ? "\x1b[0;7m" : "\x1b[0m";
        style = c.style;
        style_known = true;
      }
      out += c.symbol.empty() ? std::string(" ") : c.symbol;
      const bool wide = col + 1 < a.width && cells[i + 1].continuation;
      cursor_x = x + (wide ? 2 : 1);
      cursor_y = y;
    }
  }
  if (style_known && style != Style{}) out += "\x1b[0m";
  previous_ = next;
  known_ = true;
}

}  // namespace velomink::tui
