// A screen painted as bytes and fed to another terminal comes out as the same screen: every cell
// with its attributes, wide and combined characters, rows that run on, the cursor (also one
// waiting to wrap), the drawing attributes and modes, and the alternate screen with the normal
// one behind it. Whatever the other terminal held before is gone. On a smaller terminal the
// part a terminal keeps in view is drawn.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termplane/paint.hpp"
#include "termplane/term.hpp"

namespace velomink::termplane {
namespace {

using testing::dump_row;
using testing::Term;

// What a painted terminal must share with the model.
std::string state(const Screen& s) {
  std::string out;
  const auto grid = [&](const Grid& g, const char* name) {
    out += fmt::format("{} cursor {},{}\n", name, g.cursor().row, g.cursor().col);
    for (std::size_t i = 0; i < g.rows(); ++i) out += "  " + dump_row(g.row(i)) + "\n";
  };
  grid(s.normal_grid(), "normal");
  if (s.alternate_screen()) {
    grid(s.alternate_grid(), "alternate");
  }
  const Grid& g = s.shown_grid();
  out += fmt::format(
      "region {}..{} origin {}\nattrs {}\nhidden {} alternate {} insert {} autowrap {}\n"
      "charsets {}\n",
      g.scroll_top(), g.scroll_bottom(), g.origin_mode(), format_attrs(s.attrs()), s.hide_cursor(),
      s.alternate_screen(), s.insert_mode(), s.autowrap(), testing::format_charsets(s.charsets()));
  return out;
}

// What a terminal holds before the paint: lines, a colour, insert mode, line drawing, a region
// with origin mode, the cursor hidden.
constexpr std::string_view kLeftOver =
    "$ fg\r\nold shell line\r\n\x1b[41;1m\x1b[4h\x1b(0\x1b[2;3r\x1b[?6h\x1b[?25l";

struct Case {
  const char* name;
  std::uint16_t cols;
  std::uint16_t rows;
  std::string input;
};

TEST(ScreenPaint, AFreshTerminalFedThePaintShowsTheSameScreen) {
  const std::vector<Case> cases = {
      {"shell lines, colours, cursor after the prompt", 30, 8,
       "line one\r\nline two\r\n\x1b[1;31mred\x1b[0m \x1b[3;4;38;5;200mx\x1b[0;7;48;2;1;2;3my"
       "\x1b[0;95;104mz\x1b[0m\r\n\x1b[2mdim\x1b[0m\r\n$ "},
      {"wide and combined characters", 12, 4,
       "a\xe6\xbc\xa2"
       "b\r\ne\xcc\x81 \xf0\x9f\x98\x80!\x1b[4;11H\xe6\xbc\xa2\x1b[2;3H"},
      {"gaps, cells erased with a colour, a coloured pen left on", 20, 5,
       "ab\x1b[5Ccd\r\n\x1b[44m\x1b[2K\x1b[0m\r\n\x1b[3;5H\x1b[45;33m\x1b[3X\x1b[0mz"
       "\x1b[5;1H\x1b[1;32m"},
      {"a line that runs on, the cursor waiting to wrap", 10, 5,
       "0123456789abcdefghijKLM\r\n\x1b[5;1H0123456789"},
      {"a wide character ending a row that runs on", 9, 3, "12345678\xe6\xbc\xa2tail"},
      {"alternate screen over shell lines", 20, 6,
       "shell 1\r\nshell 2\r\n$ vi\x1b[?1049h\x1b[H\x1b[2J\x1b[1;44mtitle bar\x1b[0m"
       "\x1b[6;1Hstatus\x1b[3;5Hcursor\x1b[?25l\x1b[7m"},
      {"insert mode, autowrap off, line drawing, region with origin mode", 16, 6,
       "\x1b(0lqqk\x1b(B\r\n\x1b)0\x0exx\x0f\x1b[4h\x1b[?7l\x1b[2;5r\x1b[?6h\x1b[2;3Hin"
       "\x1b(0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Term model(c.cols, c.rows);
    model.feed(c.input);
    const ScreenPaint paint = paint_screen(model.scr());
    EXPECT_EQ(paint.alternate_shown, model.scr().alternate_screen());

    Term painted(c.cols, c.rows);
    painted.feed(kLeftOver);
    painted.feed(paint.whole());
    EXPECT_EQ(state(painted.scr()), state(model.scr())) << ::testing::PrintToString(paint.whole());
    // Painting again changes nothing: the paint stands on its own.
    painted.feed(paint.whole());
    EXPECT_EQ(state(painted.scr()), state(model.scr()));
  }
}

// The rows a terminal shows, as text, and its cursor.
std::vector<std::string> shown_text(const Term& t) {
  return t.screen();
}

TEST(ScreenPaint, ASmallerTerminalGetsThePartInViewAndATallerOneTheRegionToItsBottom) {
  // The normal screen keeps its cursor's row: rows above it go.
  Term shell(10, 6);
  shell.feed("L1\r\nL2\r\nL3\r\nL4\r\nL5 long line\r\n$ ");
  Term small(8, 3);
  small.feed(kLeftOver);
  small.feed(paint_screen(shell.scr(), Size{3, 8}).whole());
  // The model scrolled once: L2 to L4, the line that ran on, its end, the prompt. The row that
  // ran on is cut at the terminal's width.
  EXPECT_EQ(shown_text(small), (std::vector<std::string>{"L5 long |", "ne......|", "$ ......|"}));
  EXPECT_EQ(small.cursor(), (Position{2, 2}));

  // The alternate screen is cut from the bottom, as the model cuts it.
  Term full(10, 4);
  full.feed("\x1b[?1049hTOP\x1b[4;1HBOTTOM\x1b[1;2H");
  Term short_terminal(10, 2);
  short_terminal.feed(paint_screen(full.scr(), Size{2, 10}).whole());
  EXPECT_EQ(shown_text(short_terminal), (std::vector<std::string>{"TOP.......|", "..........|"}));
  EXPECT_EQ(short_terminal.cursor(), (Position{0, 1}));

  // A region down to the last row reaches the taller terminal's last row.
  Term regioned(10, 4);
  regioned.feed("a\r\nb\x1b[2;4r\x1b[3;1H");
  Term tall(12, 6);
  tall.feed(paint_screen(regioned.scr(), Size{6, 12}).whole());
  EXPECT_EQ(tall.grid().scroll_top(), 1);
  EXPECT_EQ(tall.grid().scroll_bottom(), 5);
  EXPECT_EQ(shown_text(tall)[1], "b...........|");
  EXPECT_EQ(tall.cursor(), (Position{2, 0}));
}

}  // namespace
}  // namespace velomink::termplane
