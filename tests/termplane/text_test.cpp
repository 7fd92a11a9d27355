// Printing: wrap at the right margin, the pending-wrap column, wide and combining characters.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::run_traces;
using testing::Term;

// The combining acute accent, two bytes in UTF-8 and no column of its own.
const char* const kAcute = "\u0301";

// A cursor column equal to the width is the pending wrap: after "abcde" on five columns it is 5,
// and the row is marked '+' only once "f" arrives and moves on. Below a scroll region the last row
// can't scroll, so "abcdefg" returns to column 0 of the same row and leaves "fgcde" with nothing
// captured.
TEST(ScreenText, WrapTraces) {
  run_traces({
      {"fits in the row", 5, 3, "abc", {"abc..|", ".....|", ".....|"}, {0, 3}},
      {"the last column leaves a pending wrap",
       5,
       3,
       "abcde",
       {"abcde|", ".....|", ".....|"},
       {0, 5}},
      {"the next character wraps", 5, 3, "abcdef", {"abcde+", "f....|", ".....|"}, {1, 1}},
      {"wrap from the last two columns",
       5,
       3,
       "\x1b[1;4Habc",
       {"...ab+", "c....|", ".....|"},
       {1, 1}},
      {"wrap on the last row scrolls",
       5,
       3,
       "\x1b[3;1Habcdef",
       {".....|", "abcde+", "f....|"},
       {2, 1},
       {".....|"}},
      {"wrap on the last row below the region overwrites it",
       5,
       3,
       "\x1b[1;2r\x1b[3;1Habcdefg",
       {".....|", ".....|", "fgcde|"},
       {2, 2}},
      {"CR LF at the pending-wrap column does not wrap",
       5,
       3,
       "abcde\r\nx",
       {"abcde|", "x....|", ".....|"},
       {1, 1}},
      {"a row wrapped from its pending column after CUP",
       5,
       3,
       "\x1b[1;5Hxy",
       {"....x+", "y....|", ".....|"},
       {1, 1}},
  });
}

// Overwriting one half of a wide character must not leave the other half behind. With "中文" in
// columns 0 to 3, a wide character written at column 1 covers the right half of the first and the
// left half of the second, so columns 0 and 3 end up empty: ".字~..".
TEST(ScreenText, WideCharacterTraces) {
  run_traces({
      {"fits", 5, 2, "中", {"中~...|", ".....|"}, {0, 2}},
      {"in the last column it wraps first; the row ends empty so it is not wrapped",
       5,
       2,
       "abcd中",
       {"abcd.|", "中~...|"},
       {1, 2}},
      {"after a full row", 5, 2, "abcde中", {"abcde+", "中~...|"}, {1, 2}},
      {"ending in the last column", 5, 2, "abc中", {"abc中~|", ".....|"}, {0, 5}},
      {"a row ending in a right half wraps", 5, 2, "abc中x", {"abc中~+", "x....|"}, {1, 1}},
      {"narrow over the left half leaves a space", 5, 2, "中\rx", {"x ...|", ".....|"}, {0, 1}},
      {"narrow over the right half empties the left",
       5,
       2,
       "中\x1b[1;2Hx",
       {".x...|", ".....|"},
       {0, 2}},
      {"wide over two halves of two wide characters",
       5,
       2,
       "中文\x1b[1;2H字",
       {".字~..|", ".....|"},
       {0, 3}},
      {"wide on a one-column grid takes one cell", 1, 2, "中x", {"中+", "x|"}, {1, 1}},
  });
}

// A mark goes to the cell before the cursor and leaves the cursor where it is. From column 0 it
// reaches back to the previous row only if that row is wrapped; otherwise there is no cell to join
// and the mark is dropped.
TEST(ScreenText, CombiningTraces) {
  const std::string a = kAcute;
  run_traces({
      {"joins the previous cell", 5, 2, "e" + a + "x", {"e" + a + "x...|", ".....|"}, {0, 2}},
      {"at the pending-wrap column joins the last cell",
       5,
       2,
       "abcde" + a,
       {"abcde" + a + "|", ".....|"},
       {0, 5}},
      {"at column 0 after an unwrapped row is dropped",
       5,
       2,
       "ab\r\n" + a,
       {"ab...|", ".....|"},
       {1, 0}},
      {"at column 0 after a wrapped row joins its last cell",
       5,
       2,
       "abcdef\r" + a,
       {"abcde" + a + "+", "f....|"},
       {1, 0}},
      {"on a wide character joins its left half",
       5,
       2,
       "中" + a,
       {"中" + a + "~...|", ".....|"},
       {0, 2}},
      {"on an empty cell gets a space first",
       5,
       2,
       "\x1b[1;3H" + a,
       {". " + a + "...|", ".....|"},
       {0, 2}},
      {"at the top-left corner is dropped", 5, 2, a, {".....|", ".....|"}, {0, 0}},
  });
}

TEST(ScreenText, CombiningStopsWhenTheCellIsFull) {
  Term t(5, 1);
  t.feed("e");
  // Twelve marks are more than fit: the ninth finds 17 bytes and still joins, the last three find
  // 19 and are dropped.
  for (int i = 0; i < 12; ++i) t.feed(kAcute);
  // Marks join while the cell holds at most 17 bytes: 1 + 9 x 2 = 19 bytes.
  EXPECT_EQ(t.cell(0, 0).len(), 19u);
}

TEST(ScreenText, ControlsAndIllFormedInputPrintNothing) {
  Term t(5, 1);
  // The literal is split before "b" because a hex escape takes in every hex digit that follows it.
  // The bytes between the letters are DEL, U+0085, a byte that is never valid in UTF-8, and
  // U+FFFD; U+009F comes after "b".
  t.feed(
      "a\x7f\xc2\x85\xff\xef\xbf\xbd"
      "b\xc2\x9f");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"ab...|"}));
  EXPECT_EQ(t.cursor(), (Position{0, 2}));
}

TEST(ScreenText, CellsTakeTheDrawingAttributes) {
  Term t(5, 1);
  t.feed("\x1b[1;31ma\x1b[0m中");
  EXPECT_EQ(t.cell(0, 0).attrs(), (Attrs{Color::indexed(1), {}, text_mode::bold}));
  EXPECT_EQ(t.cell(0, 1).attrs(), Attrs{});
  EXPECT_TRUE(t.cell(0, 1).is_wide());
  EXPECT_TRUE(t.cell(0, 2).is_wide_continuation());
}

TEST(ScreenText, PartialCharacterAcrossFeedsPrintsOnce) {
  Term t(5, 1);
  // The three bytes of one character arrive in two feeds, so the decoder has to keep the first two
  // between calls. The "a" stands apart from "\xad" because it is a hex digit too.
  t.feed("\xe4\xb8")
      .feed(
          "\xad"
          "a");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"中~a..|"}));
}

}  // namespace
}  // namespace velomink::termplane
