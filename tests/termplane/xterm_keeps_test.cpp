// What xterm keeps that programs count on: a shorter screen keeps the cursor's row in view, a
// new scroll region sends the cursor home, the alternate screen opens where the cursor was, and
// inserted cells and rows take the current background as erased ones do.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::render;
using testing::render_row;
using testing::Term;

// Rows "r00" ... "r<last>" on a 6-column screen, the cursor ending after the last one.
std::string numbered(int last, const char* prefix = "r") {
  std::string out;
  for (int i = 0; i <= last; ++i) out += fmt::format("{}{}{:02}", i == 0 ? "" : "\r\n", prefix, i);
  return out;
}
// The rendered rows "r<from>" to "r<to>".
std::vector<std::string> rows(int from, int to, const char* prefix = "r") {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(fmt::format("{}{:02}...|", prefix, i));
  return out;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::string> blank(int n) {
  return std::vector<std::string>(static_cast<std::size_t>(n), "......|");
}

TEST(ScreenXtermKeeps, AShorterScreenKeepsTheCursorRow) {
  const struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> shown;
    Position cursor;
    // The normal grid's rows that left its top (captured and in its scrollback).
    std::vector<std::string> gone;
    std::vector<std::string> normal = {};  // the normal grid behind the alternate screen
  } cases[] = {
      {"cursor on the last row: the rows above it scroll off",
       numbered(29),
       rows(10, 29),
       {19, 3},
       rows(0, 9)},
      {"cursor on row 25: the rows below it go first",
       numbered(29) + "\x1b[26;4H",
       rows(6, 25),
       {19, 3},
       rows(0, 5)},
      {"cursor on row 12 with blank rows below: nothing scrolls",
       numbered(12),
       rows(0, 12) + blank(7),
       {12, 3},
       {}},
      {"the alternate screen is cut from the bottom, the normal one behind it keeps its cursor row",
       numbered(29) + "\x1b[?1049h\x1b[H" + numbered(29, "a"),
       rows(0, 19, "a"),
       {19, 3},
       rows(0, 9),
       rows(10, 29)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Term t(6, 30, /*scrollback_limit=*/64);
    t.feed(c.input);
    t.scr().set_size({20, 6});
    EXPECT_EQ(check_invariants(t.scr()), "");
    EXPECT_EQ(t.screen(), c.shown);
    EXPECT_EQ(t.cursor(), c.cursor);
    std::vector<std::string> scrollback;
    for (const Row& r : t.scr().normal_grid().scrollback()) scrollback.push_back(render_row(r));
    EXPECT_EQ(scrollback, c.gone);
    EXPECT_EQ(t.take_captured(), c.gone);
    if (!c.normal.empty()) {
      EXPECT_EQ(render(t.scr().normal_grid()), c.normal);
      t.feed("\x1b[?1049l");
      EXPECT_EQ(t.cursor(), (Position{19, 3})) << "back on the row it left, now the last";
    }
  }
}

TEST(ScreenXtermKeeps, ScrollRegionHomesTheCursor) {
  const std::vector<std::string> at_top = {"@....|", ".....|", ".....|", ".....|", ".....|"};
  const std::vector<std::string> at_row_1 = {".....|", "@....|", ".....|", ".....|", ".....|"};
  testing::run_traces({
      {"a region sends the cursor home", 5, 5, "\x1b[4;4H\x1b[2;4r@", at_top, {0, 1}},
      {"in origin mode to the region top", 5, 5, "\x1b[?6h\x1b[4;4H\x1b[2;4r@", at_row_1, {1, 1}},
      {"the whole screen again, home", 5, 5, "\x1b[2;4r\x1b[4;4H\x1b[r@", at_top, {0, 1}},
      {"origin mode and the whole screen, home",
       5,
       5,
       "\x1b[2;4r\x1b[?6h\x1b[3;4H\x1b[r@",
       at_top,
       {0, 1}},
  });
}

TEST(ScreenXtermKeeps, AlternateScreenOpensWhereTheCursorWas) {
  testing::run_traces({
      {"1049 from mid-screen",
       5,
       4,
       "ab\r\ncd\x1b[3;3H\x1b[?1049h@",
       {".....|", ".....|", "..@..|", ".....|"},
       {2, 3}},
      {"leaving it restores the cursor saved on the way in",
       5,
       4,
       "ab\r\ncd\x1b[3;3H\x1b[?1049h\x1b[H\x1b[?1049l@",
       {"ab...|", "cd...|", "..@..|", ".....|"},
       {2, 3}},
  });
}

TEST(ScreenXtermKeeps, InsertedCellsAndRowsTakeTheCurrentBackground) {
  const struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> rows;  // testing::dump_row: text, then the cells' attributes
  } cases[] = {
      {"ICH",
       "abcde\x1b[44m\x1b[1;2H\x1b[2@",
       {"a..bc| [1: fg default bg idx 4] [2: fg default bg idx 4]", ".....|", ".....|"}},
      {"ICH with a 256-colour background",
       "abcde\x1b[48;5;200m\x1b[1;5H\x1b[@",
       {"abcd.| [4: fg default bg idx 200]", ".....|", ".....|"}},
      {"IL",
       "ab\r\ncd\x1b[41m\x1b[2;1H\x1b[L",
       {"ab...|",
        ".....| [0: fg default bg idx 1] [1: fg default bg idx 1] [2: fg default bg idx 1] [3: fg "
        "default bg idx 1] [4: fg default bg idx 1]",
        "cd...|"}},
      {"IL with a true-colour background inside a region",
       "ab\r\ncd\r\nef\x1b[1;2r\x1b[48;2;1;2;3m\x1b[1;1H\x1b[L",
       {".....| [0: fg default bg rgb 1,2,3] [1: fg default bg rgb 1,2,3] [2: fg default bg rgb "
        "1,2,3] [3: fg default bg rgb 1,2,3] [4: fg default bg rgb 1,2,3]",
        "ab...|", "ef...|"}},
      {"the default background inserts default cells",
       "abcde\x1b[44m\x1b[0m\x1b[1;2H\x1b[@\x1b[L",
       {".....|", "a.bcd|", ".....|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Term t(5, 3);
    t.feed(c.input);
    std::vector<std::string> got;
    for (std::size_t r = 0; r < 3; ++r) got.push_back(testing::dump_row(t.grid().row(r)));
    EXPECT_EQ(got, c.rows);
  }
}

TEST(ScreenXtermKeeps, InsertedBlanksAreThoseAnEraseLeaves) {
  // Foreground and text mode too: one rule for every blank made with the attributes in use.
  Term t(6, 2);
  t.feed("abcdef\r\nabcdef\x1b[31;44;4;7m\x1b[1;1H\x1b[2@\x1b[2;1H\x1b[2X");
  for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(t.cell(0, c), t.cell(1, c)) << c;
}

}  // namespace
}  // namespace velomink::termplane
