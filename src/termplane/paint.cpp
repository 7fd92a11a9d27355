#include "termplane/paint.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace velomink::termplane {

// Named, so that its helpers meet no neighbour's in a unity batch.
namespace painting {
namespace {

// Before a grid is drawn: plain attributes, no insert mode, autowrap on, no origin mode, the whole
// screen as scroll region, ASCII in both sets and G0 selected, the cursor hidden while it moves;
// then the screen cleared. Whatever the terminal had on from before (a program stopped in the
// middle of its output, the user's shell) then changes nothing of what is drawn.
constexpr std::string_view kPrologue =
    "\x1b[0m\x1b[4l\x1b[?7h\x1b[?6l\x1b[r\x1b(B\x1b)B\x0f\x1b[?25l\x1b[H\x1b[2J";

void append_color(std::string& out, const Color& c, bool fg) {
  switch (c.kind) {
    case ColorKind::default_color:
      return;
    case ColorKind::idx: {
      const unsigned i = c.index();
      if (i < 8)
        out += fmt::format(";{}", (fg ? 30 : 40) + i);
      else if (i < 16)
        out += fmt::format(";{}", (fg ? 90 : 100) + i - 8);
      else
        out += fmt::format(";{};5;{}", fg ? 38 : 48, i);
      return;
    }
    case ColorKind::rgb:
      out += fmt::format(";{};2;{};{};{}", fg ? 38 : 48, c.red(), c.green(), c.blue());
      return;
  }
}

// One SGR sequence that sets exactly `a`, from a reset.
void append_sgr(std::string& out, const Attrs& a) {
  out += "\x1b[0";
  if ((a.mode & text_mode::bold) != 0) out += ";1";
  if ((a.mode & text_mode::dim) != 0) out += ";2";
  if ((a.mode & text_mode::italic) != 0) out += ";3";
  if ((a.mode & text_mode::underline) != 0) out += ";4";
  if ((a.mode & text_mode::inverse) != 0) out += ";7";
  append_color(out, a.fg, true);
  append_color(out, a.bg, false);
  out += 'm';
}

void append_cup(std::string& out, unsigned row, unsigned col) {
  out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
}

// Draws `rows` x `cols` of grid `g` from its row `first` on, onto a cleared terminal.
class GridPainter {
 public:
  GridPainter(std::string& out, const Grid& g, std::uint16_t rows, std::uint16_t cols,
              std::uint16_t first)
      : out_(out), g_(g), rows_(rows), cols_(cols), first_(first) {}

  void paint() {
    bool continued = false;
    for (std::uint16_t r = 0; r < rows_; ++r) {
      if (!continued) append_cup(out_, r, 0);
      paint_row(row(r));
      continued = runs_on(r);
    }
  }

  void set_pen(const Attrs& a) {
    if (a == pen_) return;
    append_sgr(out_, a);
    pen_ = a;
  }

  [[nodiscard]] const Row& row(std::uint16_t r) const { return g_.row(first_ + r); }

 private:
  // Whether row r's text is left to run on into row r + 1, as it did on the model: both drawn
  // whole, its last column filled and the next row's first cell printed, so that printing on
  // wraps there instead of a cursor move. The last drawn row never runs on (it would scroll).
  [[nodiscard]] bool runs_on(std::uint16_t r) const {
    if (r + 1 >= rows_ || cols_ != g_.cols() || !row(r).wrapped()) return false;
    const Row& here = row(r);
    const Cell& last = here.cell(cols_ - 1);
    const bool last_drawn = last.has_contents() ||
                            (last.is_wide_continuation() && cols_ >= 2 &&
                             here.cell(cols_ - 2).is_wide() && here.cell(cols_ - 2).has_contents());
    return last_drawn && row(r + 1).cell(0).has_contents();
  }

  void paint_row(const Row& row) {
    std::size_t end = cols_;
    while (end > 0 && row.cell(end - 1).is_default()) --end;
    std::size_t skip = 0;  // columns to move over before the next character
    std::size_t c = 0;
    while (c < end) {
      const Cell& cell = row.cell(c);
      if (cell.has_contents()) {
        if (cell.is_wide() && c + 1 >= cols_) break;  // its right half is beyond the terminal
        move_over(skip);
        set_pen(cell.attrs());
        out_ += cell.contents();
        c += cell.is_wide() ? 2 : 1;
        continue;
      }
      // Empty cells (or a right half without its left): a run of the same attributes, erased
      // with them unless they are the plain ones a clear left.
      std::size_t n = 1;
      while (c + n < end && !row.cell(c + n).has_contents() && row.cell(c + n).same_attrs(cell) &&
             !row.cell(c + n).is_wide_part())
        ++n;
      if (!cell.is_wide_part() && cell.attrs() != Attrs{}) {
        move_over(skip);
        set_pen(cell.attrs());
        out_ += fmt::format("\x1b[{}X", n);
      }
      skip += n;
      c += n;
    }
  }

  void move_over(std::size_t& skip) {
    if (skip == 0) return;
    out_ += fmt::format("\x1b[{}C", skip);
    skip = 0;
  }

  std::string& out_;
  const Grid& g_;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::uint16_t first_;
  Attrs pen_{};
};

struct Drawn {
  std::uint16_t rows = 0;   // rows drawn, from the grid's row `first` on
  std::uint16_t cols = 0;   // columns drawn
  std::uint16_t first = 0;  // the grid's first row drawn
};

// What of `g` a terminal of `fit` shows; the normal screen keeps its cursor's row.
Drawn drawn_part(const Grid& g, Size fit, bool keep_cursor_row) {
  Drawn d;
  d.rows = std::min(g.rows(), fit.rows);
  d.cols = std::min(g.cols(), fit.cols);
  const std::uint16_t cursor_row = g.cursor().row;
  if (keep_cursor_row && cursor_row >= d.rows)
    d.first = static_cast<std::uint16_t>(cursor_row - d.rows + 1);
  return d;
}

// The cursor as the grid has it, inside what was drawn. A cursor waiting to wrap after the last
// column (col == cols) is put there by printing the last character again.
void place_cursor(std::string& out, GridPainter& painter, const Grid& g, const Drawn& d,
                  unsigned region_top, bool origin) {
  const Position at = g.cursor();
  const unsigned row = std::min<unsigned>(at.row - d.first, d.rows - 1u);
  const unsigned cup_row = origin ? row - std::min(row, region_top) : row;
  if (at.col >= g.cols() && d.cols == g.cols()) {
    const Row& r = painter.row(static_cast<std::uint16_t>(row));
    const Cell& last = r.cell(d.cols - 1);
    if (last.has_contents() && !last.is_wide()) {
      append_cup(out, cup_row, d.cols - 1u);
      painter.set_pen(last.attrs());
      out += last.contents();
      return;
    }
    if (last.is_wide_continuation() && d.cols >= 2) {
      const Cell& wide = r.cell(d.cols - 2);
      if (wide.is_wide() && wide.has_contents()) {
        append_cup(out, cup_row, d.cols - 2u);
        painter.set_pen(wide.attrs());
        out += wide.contents();
        return;
      }
    }
  }
  append_cup(out, cup_row, std::min<unsigned>(at.col, d.cols - 1u));
}

// The grid the terminal shows: drawn, then its scroll region and origin mode, the cursor, the
// drawing attributes and the modes as the model has them.
std::string paint_shown(const Screen& s, const Grid& g, Size fit, bool keep_cursor_row) {
  std::string out(kPrologue);
  const Drawn d = drawn_part(g, fit, keep_cursor_row);
  GridPainter painter(out, g, d.rows, d.cols, d.first);
  painter.paint();

  // The region in the terminal's rows. One that reaches the grid's last row reaches the last
  // row of a taller terminal, so that the rows below the grid do not stay frozen.
  unsigned top = g.scroll_top() > d.first ? g.scroll_top() - d.first : 0u;
  unsigned bottom = g.scroll_bottom() >= d.first ? g.scroll_bottom() - d.first : 0u;
  if (g.scroll_bottom() + 1u == g.rows() && fit.rows > g.rows()) bottom = fit.rows - 1u;
  bottom = std::min<unsigned>(bottom, fit.rows - 1u);
  if (top >= bottom) {
    top = 0;
    bottom = fit.rows - 1u;
  }
  const bool whole_region = top == 0 && bottom + 1u == fit.rows;
  if (!whole_region) out += fmt::format("\x1b[{};{}r", top + 1, bottom + 1);
  if (g.origin_mode()) out += "\x1b[?6h";
  place_cursor(out, painter, g, d, whole_region ? 0u : top, g.origin_mode());

  painter.set_pen(s.attrs());
  if (s.insert_mode()) out += "\x1b[4h";
  if (!s.autowrap()) out += "\x1b[?7l";
  const CharsetState& sets = s.charsets();
  if (sets.g0 == Charset::dec_special_graphics) out += "\x1b(0";
  if (sets.g1 == Charset::dec_special_graphics) out += "\x1b)0";
  if (sets.g1_selected) out += '\x0e';
  if (!s.hide_cursor()) out += "\x1b[?25h";
  return out;
}

// The normal grid behind a shown alternate one: its cells and its cursor, for when the program
// leaves the alternate screen.
std::string paint_behind(const Grid& g, Size fit) {
  std::string out(kPrologue);
  const Drawn d = drawn_part(g, fit, true);
  GridPainter painter(out, g, d.rows, d.cols, d.first);
  painter.paint();
  painter.set_pen(Attrs{});
  place_cursor(out, painter, g, d, 0, false);
  return out;
}

}  // namespace
}  // namespace painting

using painting::paint_behind;
using painting::paint_shown;

std::string ScreenPaint::whole() const {
  if (!alternate_shown) return normal;
  return normal + "\x1b[?1049h" + alternate;
}

ScreenPaint paint_screen(const Screen& screen, std::optional<Size> fit) {
  Size to = fit.value_or(screen.size());
  to.rows = std::max<std::uint16_t>(to.rows, 1);
  to.cols = std::max<std::uint16_t>(to.cols, 1);
  ScreenPaint paint;
  paint.alternate_shown = screen.alternate_screen() && screen.alternate_grid().allocated();
  if (paint.alternate_shown) {
    paint.normal = paint_behind(screen.normal_grid(), to);
    paint.alternate = paint_shown(screen, screen.alternate_grid(), to, false);
  } else {
    paint.normal = paint_shown(screen, screen.normal_grid(), to, true);
  }
  return paint;
}

}  // namespace velomink::termplane
