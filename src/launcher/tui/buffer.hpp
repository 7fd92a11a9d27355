#pragma once
// A frame of terminal cells: what one redraw paints, and what the renderer compares with the
// frame before it. A wide character takes its own cell and a continuation cell after it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velomink::tui {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  [[nodiscard]] std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  [[nodiscard]] std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
  // The rectangle shrunk by the margins (never below zero size).
  [[nodiscard]] Rect inner(std::uint16_t left, std::uint16_t top, std::uint16_t right,
                           std::uint16_t bottom) const;
  bool operator==(const Rect&) const = default;
};

struct Style {
  bool reverse = false;
  bool operator==(const Style&) const = default;
};

struct Cell {
  std::string symbol = " ";  // one character with any zero-width marks; empty in a continuation
  Style style;
  bool continuation = false;  // the right half of the wide character before it
  bool operator==(const Cell&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  [[nodiscard]] const Rect& area() const { return area_; }
  // Absolute coordinates inside `area()`.
  [[nodiscard]] const Cell& at(std::uint16_t x, std::uint16_t y) const;
  [[nodiscard]] const std::vector<Cell>& cells() const { return cells_; }

  // Every cell blank again, at a possibly new size.
  void reset(Rect area);
  // Writes `text` from (x, y) within `max_width` cells and the buffer; a wide character that
  // does not fit whole is not drawn, nor is anything after it. Control characters are skipped
  // (they would move the real terminal's cursor). Returns the column after the last cell written.
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text,
                           std::uint16_t max_width, Style style = {});
  void set_style(Rect r, Style style);

  // The text of each row (continuation cells add nothing), for tests and golden frames.
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string text() const;  // the lines, each followed by "\n"
  // One character per cell: 'R' reverse, '.' plain.
  [[nodiscard]] std::string style_mask() const;

 private:
  Cell& cell(std::uint16_t x, std::uint16_t y);
  void put(std::uint16_t x, std::uint16_t y, std::string symbol, int width, Style style);
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace velomink::tui
