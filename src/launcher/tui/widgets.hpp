#pragma once
// Layout and the few widgets the launcher draws: boxes with a single-line border and a title,
// paragraphs (left or centred, optionally wrapped at words) and lists with a selection whose
// first visible row carries over from one frame to the next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/tui/buffer.hpp"

namespace velomink::tui {

struct Constraint {
  enum class Kind { Length, Min };
  Kind kind = Kind::Length;
  std::uint16_t n = 0;
  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

enum class Direction { Rows, Columns };

// Splits `r` without margin or spacing. Spare room goes to the first "at least" part; when
// room is short the "at least" parts shrink first, then the fixed ones from the last back.
std::vector<Rect> split(Rect r, Direction direction, std::span<const Constraint> constraints);

// Draws a single-line border around `r` with `title` in the top border from its left end;
// returns the area inside the border.
Rect draw_box(Buffer& buf, Rect r, std::string_view title = {});

enum class Align { Left, Center };
enum class Wrap { No, Words };

// The lines of `text` as drawn `width` cells wide: greedy word wrapping, with the blanks at
// the start of each wrapped line trimmed; a word wider than the line is broken by characters.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

// Each entry of `lines` is one line (wrapped into several when `wrap` says so); lines beyond
// the area's height are cut off at the bottom, and unwrapped lines at its right edge.
void draw_paragraph(Buffer& buf, Rect r, std::span<const std::string> lines, Align align,
                    Wrap wrap);

struct ListState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;  // the first visible row; only drawing changes it
  bool operator==(const ListState&) const = default;
};

// One row per item. The selected row is reverse video and starts with "> " (the others with
// two blanks); with nothing selected rows are not indented. The list scrolls as little as
// needed to keep the selected row visible.
void draw_list(Buffer& buf, Rect r, std::span<const std::string> items, ListState& state);

}  // namespace velomink::tui
