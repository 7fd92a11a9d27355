// Resizing the grids and the scrollback limit.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::render;
using testing::Term;

// Term takes columns first, while Size takes rows first: Term t(10, 3) becomes three rows of five
// columns with {3, 5}. The wide character fills columns 4 and 5, so the new edge at column 5 falls
// between its halves.
TEST(ScreenResize, NarrowingCutsRowsAndClearsWrapFlags) {
  Term t(10, 3);
  t.feed("abcd中fghijk");  // "abcd中~fghi+" "jk........|"
  t.scr().set_size({3, 5});
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"abcd.|", "jk...|", ".....|"}))
      << "the wide character cut in half is emptied; wrap flags are cleared";
  EXPECT_EQ(t.cursor(), (Position{1, 2}));
  EXPECT_EQ(check_invariants(t.scr()), "");
}

TEST(ScreenResize, RowsAndCursorFollow) {
  Term t(5, 4);
  t.feed("0\r\n1\r\n2\r\n3\x1b[4;5H");
  // The cursor is on row 3 and only two rows remain, so two rows leave the top and it lands on row
  // 1. Its column 4 is clamped to 2.
  t.scr().set_size({2, 3});
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"2..|", "3..|"}))
      << "with the cursor on the last row, rows leave the top";
  EXPECT_EQ(t.cursor(), (Position{1, 2}));
  EXPECT_EQ(t.grid().scroll_bottom(), 1);
  // Growing adds blank rows at the bottom; the rows that left do not come back.
  t.scr().set_size({4, 6});
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"2.....|", "3.....|", "......|", "......|"}));
  EXPECT_EQ(t.grid().scroll_bottom(), 3) << "a region down to the last row follows it";
}

TEST(ScreenResize, PendingWrapAndSavedCursorAreClamped) {
  Term t(5, 4);
  t.feed(
      "\x1b[4;5H\x1b"
      "7\x1b[Habcde");
  EXPECT_EQ(t.cursor(), (Position{0, 5}));
  // The size does not change here, yet the cursor waiting to wrap at column 5 is still moved back
  // to column 4.
  t.scr().set_size({4, 5});
  EXPECT_EQ(t.cursor(), (Position{0, 4}));
  // The cursor saved by ESC 7 at (3, 4) is clamped to the new last row and column.
  t.scr().set_size({2, 3});
  EXPECT_EQ(t.grid().saved_cursor(), (Position{1, 2}));
}

TEST(ScreenResize, ScrollRegionIsKeptInsideTheGrid) {
  Term t(5, 10);
  t.feed("\x1b[3;6r");  // rows 2..5
  t.scr().set_size({8, 5});
  EXPECT_EQ(t.grid().scroll_top(), 2);
  EXPECT_EQ(t.grid().scroll_bottom(), 5) << "a region above the last row stays";
  t.scr().set_size({4, 5});
  EXPECT_EQ(t.grid().scroll_bottom(), 3);
  EXPECT_EQ(t.grid().scroll_top(), 2);
  t.scr().set_size({2, 5});
  EXPECT_EQ(t.grid().scroll_top(), 0) << "a region below the new bottom falls back to the top";
  EXPECT_EQ(t.grid().scroll_bottom(), 1);
}

TEST(ScreenResize, AlternateGridIsMadeAtTheCurrentSize) {
  Term t(5, 2);
  t.scr().set_size({3, 4});
  EXPECT_FALSE(t.scr().alternate_grid().allocated());
  t.feed("\x1b[?1049h");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"....|", "....|", "....|"}));
  t.feed("xy\x1b[?1049l");
  // The alternate grid is hidden by now but is still resized with its text kept.
  t.scr().set_size({2, 6});
  EXPECT_EQ(render(t.scr().alternate_grid()), (std::vector<std::string>{"xy....|", "......|"}));
}

TEST(ScreenResize, ScrollbackRowsAndLimit) {
  Term t(6, 2, /*scrollback_limit=*/10);
  // The text fills six rows, a, b, c, d, abcdef and g; two stay on the screen and four go to the
  // scrollback.
  t.feed("a\r\nb\r\nc\r\nd\r\nabcdefg");
  t.scr().set_size({2, 3});
  const auto& sb = t.scr().normal_grid().scrollback();
  ASSERT_EQ(sb.size(), 4u);
  EXPECT_EQ(testing::render_row(sb[3]), "d..|");
  // Lowering the limit drops the oldest rows at once, leaving c and d.
  t.scr().normal_grid().set_scrollback_limit(2);
  ASSERT_EQ(sb.size(), 2u);
  EXPECT_EQ(testing::render_row(sb[0]), "c..|");
  EXPECT_EQ(check_invariants(t.scr()), "");
}

TEST(ScreenResize, ZeroSizeIsOneByOne) {
  Term t(0, 0);
  EXPECT_EQ(t.scr().size(), (Size{1, 1}));
  // Counts of 5 and 9 exceed the single cell, and the wide character needs two columns where there
  // is one.
  t.feed("中a\xcc\x81\r\n\x1b[5@\x1b[5P\x1b[5L\x1b[5M\x1b[9S\x1b[9T\x1bM\x1b[2J");
  t.scr().set_size({0, 0});
  EXPECT_EQ(t.scr().size(), (Size{1, 1}));
  EXPECT_EQ(check_invariants(t.scr()), "");
}

}  // namespace
}  // namespace velomink::termplane
