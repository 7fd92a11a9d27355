// Cursor movement, tabs, backspace, scroll region and origin mode.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

// Feeds control sequences to a small terminal and compares where the cursor or the scroll region
// ends up. Sequences count rows and columns from 1, while the expected positions count from 0, row
// first. After a full row is written the cursor rests one past the last column, the pending-wrap
// column, which is 10 on the ten-column screen. Many cases turn on how a movement treats that
// extra column, the region's edges and origin mode.
struct Move {
  const char* name;
  std::string input;
  Position cursor;
};

TEST(ScreenCursor, Moves) {
  // Whether the region stops a movement depends on where it starts. With rows 2 to 4 as region,
  // nine up from row 4 stops at 2; with rows 1 to 2 as region, nine up from row 5 starts outside
  // and reaches 0. From pending-wrap column 10, one left gives 9, and right also gives 9, the last
  // column, whereas down keeps 10.
  const Move moves[] = {
      {"CUU stops at row 0", "\x1b[3;1H\x1b[9A", {0, 0}},
      {"CUU inside the region stops at its top", "\x1b[3;5r\x1b[5;1H\x1b[9A", {2, 0}},
      {"CUU from below the region passes its top", "\x1b[2;3r\x1b[6;1H\x1b[9A", {0, 0}},
      {"CUU keeps the column", "\x1b[3;4H\x1b[A", {1, 3}},
      {"CUD stops at the region bottom", "\x1b[2;3r\x1b[2;1H\x1b[9B", {2, 0}},
      {"CUD below the region stops at the last row", "\x1b[2;3r\x1b[5;1H\x1b[9B", {5, 0}},
      {"CUD keeps the pending-wrap column", "abcdefghij\x1b[B", {1, 10}},
      {"CUF stops at the last column", "\x1b[99C", {0, 9}},
      {"CUF from the pending-wrap column", "abcdefghij\x1b[C", {0, 9}},
      {"CUB", "\x1b[1;5H\x1b[2D", {0, 2}},
      {"CUB stops at column 0", "\x1b[1;5H\x1b[9D", {0, 0}},
      {"CUB from the pending-wrap column", "abcdefghij\x1b[D", {0, 9}},
      {"CNL", "\x1b[1;5H\x1b[2E", {2, 0}},
      {"CNL stops at the region bottom", "\x1b[1;3r\x1b[1;5H\x1b[9E", {2, 0}},
      {"CPL", "\x1b[4;5H\x1b[2F", {1, 0}},
      {"CPL stops at the region top", "\x1b[3;5r\x1b[4;5H\x1b[9F", {2, 0}},
      {"CHA", "\x1b[5G", {0, 4}},
      {"CHA past the margin", "\x1b[99G", {0, 9}},
      {"CHA 0 is 1", "\x1b[1;5H\x1b[0G", {0, 0}},
      {"CUP without parameters is home", "\x1b[3;3H\x1b[H", {0, 0}},
      {"CUP 0;0 is home", "\x1b[3;3H\x1b[0;0H", {0, 0}},
      {"CUP row only", "\x1b[2H", {1, 0}},
      {"CUP column only", "\x1b[;4H", {0, 3}},
      {"CUP is clamped", "\x1b[99;99H", {5, 9}},
      {"CUP ignores sub-parameters", "\x1b[2:7;3H", {1, 2}},
      {"CUP in origin mode is relative to the region", "\x1b[3;5r\x1b[?6h\x1b[1;1H", {2, 0}},
      {"CUP in origin mode stops at the region bottom", "\x1b[3;5r\x1b[?6h\x1b[9;1H", {4, 0}},
      {"origin mode on goes to the region top", "\x1b[3;5r\x1b[4;4H\x1b[?6h", {2, 0}},
      {"origin mode off goes home", "\x1b[3;5r\x1b[?6h\x1b[2;2H\x1b[?6l", {0, 0}},
      {"VPA ignores origin mode", "\x1b[3;5r\x1b[?6h\x1b[1d", {0, 0}},
      {"VPA keeps the column and is clamped", "\x1b[1;4H\x1b[99d", {5, 3}},
      {"DECSTBM goes home", "\x1b[4;4H\x1b[3;5r", {0, 0}},
      {"DECSTBM in origin mode goes to the region top", "\x1b[?6h\x1b[4;4H\x1b[3;5r", {2, 0}},
      {"DECSTBM with top not above bottom goes home", "\x1b[4;4H\x1b[5;5r", {0, 0}},
      {"BS stops at column 0", "\x08", {0, 0}},
      {"BS from the pending-wrap column", "abcdefghij\x08", {0, 9}},
      {"HT to the next multiple of 8", "ab\t", {0, 8}},
      {"HT stops at the last column", "\x1b[1;9H\t\t", {0, 9}},
      {"LF keeps the column", "ab\n", {1, 2}},
      {"CR", "ab\r", {0, 0}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    // Regions and origin mode outlast the sequence that set them, so each case needs a new
    // terminal.
    Term t(10, 6);
    t.feed(m.input);
    EXPECT_EQ(t.cursor(), m.cursor);
  }
}

TEST(ScreenCursor, TabOnAWideScreen) {
  Term t(80, 2);
  // Column 76 is index 75. The next multiple of 8 is 80, beyond the last column, so the tab stops
  // at 79 and a further tab stays there.
  t.feed("\x1b[1;76H\t");
  EXPECT_EQ(t.cursor(), (Position{0, 79}));
  t.feed("\t");
  EXPECT_EQ(t.cursor(), (Position{0, 79}));
}

TEST(ScreenCursor, ScrollRegion) {
  // A missing or zero parameter means the first or last row, and a bottom past the screen is cut
  // to it. If the top is then not above the bottom, the whole screen becomes the region: 6;9 is
  // cut to 6;6 and so gives 0 to 5.
  const struct {
    const char* input;
    std::uint16_t top, bottom;
  } cases[] = {
      {"\x1b[2;4r", 1, 3},  {"\x1b[r", 0, 5},    {"\x1b[3r", 2, 5},   {"\x1b[0;0r", 0, 5},
      {"\x1b[2;99r", 1, 5}, {"\x1b[4;4r", 0, 5}, {"\x1b[5;2r", 0, 5}, {"\x1b[6;9r", 0, 5},
  };
  for (const auto& c : cases) {
    Term t(10, 6);
    t.feed(c.input);
    EXPECT_EQ(t.grid().scroll_top(), c.top) << c.input;
    EXPECT_EQ(t.grid().scroll_bottom(), c.bottom) << c.input;
  }
}

}  // namespace
}  // namespace velomink::termplane
