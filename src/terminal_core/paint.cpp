/*
 * Draws a screen model as terminal bytes and reports the cursor from the mirror's parser. The
 * drawing is termplane's; this code joins the normal and alternate parts in the order a terminal
 * needs them, and keeps a second parser as a screen that can be fed, resized and painted at will.
 */
#include "terminal_core/paint.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "terminal_core/core.hpp"
#include "termplane/paint.hpp"

namespace velomink::terminal_core {

namespace {
// Zero rows or columns become one, so 0 by 80 turns into 1 by 80.
termplane::Size at_least_one_cell(PaintSize size) {
  return termplane::Size{std::max<std::uint16_t>(size.rows, 1),
                         std::max<std::uint16_t>(size.cols, 1)};
}
}  // namespace

std::string ScreenPaint::whole() const {
  if (!alternate_shown) return normal;
  return normal + "\x1b[?1049h" + alternate;
}

std::string ScreenPaint::with_modes(std::string_view modes_on) const {
  std::string out;
  if (alternate_shown) {
    out.append(normal).append(modes_on).append(alternate);
  } else {
    out.append(modes_on).append(normal);
  }
  return out;
}

ScreenPaint paint_screen(const termplane::Screen& screen, std::optional<PaintSize> fit) {
  std::optional<termplane::Size> to;
  if (fit) to = at_least_one_cell(*fit);
  termplane::ScreenPaint painted = termplane::paint_screen(screen, to);
  return ScreenPaint{std::move(painted.normal), std::move(painted.alternate),
                     painted.alternate_shown};
}

KeptScreen::KeptScreen(PaintSize size)
    : parser_(at_least_one_cell(size), 0, termplane::Capture::off) {}

void KeptScreen::resize(PaintSize size) {
  const termplane::Size to = at_least_one_cell(size);
  // The same size again changes nothing: a resize also ends the rows that run on into the next.
  if (parser_.screen().size() == to) return;
  parser_.screen().set_size(to);
}

PaintSize KeptScreen::size() const {
  const termplane::Size s = parser_.screen().size();
  return PaintSize{s.rows, s.cols};
}

std::string TerminalCore::cursor_position_report(bool dec_private) const {
  const termplane::Grid& grid = parser_.screen().shown_grid();
  const termplane::Position at = grid.cursor();
  unsigned row = at.row;
  // In origin mode rows count from the top of the scroll region: row 7 with the region at 5 is
  // sent as 3. The subtraction is capped, so a cursor above the region gives 1 and does not wrap.
  if (grid.origin_mode()) row -= std::min<unsigned>(row, grid.scroll_top());
  // A column at or past the width is reported as the last one: 80 of 80 is sent as 80, not 81.
  const unsigned col = std::min<unsigned>(at.col, grid.cols() > 0 ? grid.cols() - 1u : 0u);
  std::string out = dec_private ? "\x1b[?" : "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'R';
  return out;
}

}  // namespace velomink::terminal_core
