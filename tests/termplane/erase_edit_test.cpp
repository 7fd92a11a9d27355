// ED, EL, ECH, ICH and DCH: erased ranges, the pending-wrap column, wide characters cut by an
// edit, and the wrap flag.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::run_traces;
using testing::Term;

// Runs erase and edit sequences and compares the grid, drawn as text, and the cursor; a last test
// follows cell attributes through the same operations. Each trace lists name, columns, rows,
// input, expected rows and expected cursor. In a drawn row a dot is an empty cell, ~ is the right
// half of a wide character, and the end mark is + when the row wraps into the next and | when it
// does not. This text fills two joined rows and starts a third, for the traces that erase across
// rows.
const std::string kThreeRows = "abcdefghij\r\nxy";  // "abcde+" "fghij|" "xy...|"

TEST(ScreenErase, Traces) {
  const std::string r = kThreeRows;
  // After five letters the cursor is at column 5, past the last cell, so erasing from it covers
  // nothing and erasing up to it covers the whole row. The wrap flag goes once the last cell is
  // erased. A wide character never survives by half: in 中文, erasing column 1 hits the right half
  // of the first character and empties column 0 too.
  run_traces({
      {"EL 0 from the cursor", 5, 1, "abcde\x1b[1;3H\x1b[K", {"ab...|"}, {0, 2}},
      {"EL 0 at the pending-wrap column erases nothing", 5, 1, "abcde\x1b[K", {"abcde|"}, {0, 5}},
      {"EL 0 over the last cell clears the wrap flag",
       5,
       2,
       "abcdefg\x1b[1;5H\x1b[K",
       {"abcd.|", "fg...|"},
       {0, 4}},
      {"EL 1 to the cursor", 5, 1, "abcde\x1b[1;3H\x1b[1K", {"...de|"}, {0, 2}},
      {"EL 1 at the pending-wrap column erases the row", 5, 1, "abcde\x1b[1K", {".....|"}, {0, 5}},
      {"EL 2 clears the row and its wrap flag",
       5,
       2,
       "abcdefg\x1b[1;3H\x1b[2K",
       {".....|", "fg...|"},
       {0, 2}},
      {"EL 3 does nothing", 5, 1, "abcde\x1b[1;3H\x1b[3K", {"abcde|"}, {0, 2}},
      {"CSI ? K is EL", 5, 1, "abcde\x1b[1;3H\x1b[?K", {"ab...|"}, {0, 2}},
      {"ED 0 below and from the cursor",
       5,
       3,
       r + "\x1b[1;3H\x1b[J",
       {"ab...|", ".....|", ".....|"},
       {0, 2}},
      {"ED 1 above and to the cursor",
       5,
       3,
       r + "\x1b[2;3H\x1b[1J",
       {".....|", "...ij|", "xy...|"},
       {1, 2}},
      {"ED 2 everything, the cursor stays",
       5,
       3,
       r + "\x1b[2;3H\x1b[2J",
       {".....|", ".....|", ".....|"},
       {1, 2}},
      {"ED 3 does nothing", 5, 3, r + "\x1b[3J", {"abcde+", "fghij|", "xy...|"}, {2, 2}},
      {"CSI ? J is ED", 5, 3, r + "\x1b[2;1H\x1b[?J", {"abcde+", ".....|", ".....|"}, {1, 0}},
      {"ED 0 at the pending-wrap column keeps the cursor row",
       5,
       2,
       "abcde\x1b[J",
       {"abcde|", ".....|"},
       {0, 5}},
      {"ECH erases without moving", 5, 1, "abcde\x1b[1;2H\x1b[2X", {"a..de|"}, {0, 1}},
      {"ECH stops at the margin", 5, 1, "abcde\x1b[1;4H\x1b[99X", {"abc..|"}, {0, 3}},
      {"ECH at the pending-wrap column does nothing", 5, 1, "abcde\x1b[X", {"abcde|"}, {0, 5}},
      {"ECH on a right half empties the left half",
       5,
       1,
       "中文\x1b[1;2H\x1b[X",
       {"..文~.|"},
       {0, 1}},
      {"ECH ending on a left half empties the right half",
       5,
       1,
       "a中\x1b[H\x1b[2X",
       {".....|"},
       {0, 0}},
      {"ECH of a wide character in the last two cells clears the wrap flag",
       5,
       2,
       "abc中x\x1b[1;4H\x1b[X",
       {"abc..|", "x....|"},
       {0, 3}},
  });
}

TEST(ScreenEdit, Traces) {
  // Shifting cells can also split a wide character. Inserting one blank before "abc中" moves the
  // left half to the last column and pushes the right half out, so the left is emptied. Deleting
  // two cells of "a中b" removes a and the left half; the right half lands in column 0 and is
  // emptied, with b behind it. The pending-wrap trace saves the cursor at column 5, lets fg wrap,
  // then restores it to meet a row whose wrap flag is set.
  run_traces({
      {"ICH inserts blanks and pushes cells out",
       5,
       1,
       "abcde\x1b[1;2H\x1b[2@",
       {"a..bc|"},
       {0, 1}},
      {"ICH on a right half inserts after the wide character",
       5,
       1,
       "中ab\x1b[1;2H\x1b[@",
       {"中~.ab|"},
       {0, 1}},
      {"ICH pushing a right half out empties the left half",
       5,
       1,
       "abc中\x1b[H\x1b[@",
       {".abc.|"},
       {0, 0}},
      {"ICH with a huge count blanks to the margin",
       5,
       1,
       "abcde\x1b[1;3H\x1b[9999@",
       {"ab...|"},
       {0, 2}},
      {"ICH clears the wrap flag", 5, 2, "abcdefg\x1b[H\x1b[@", {".abcd|", "fg...|"}, {0, 0}},
      {"ICH at the pending-wrap column only clears the wrap flag",
       5,
       2,
       "abcde\x1b"
       "7fg\x1b"
       "8\x1b[@",
       {"abcde|", "fg...|"},
       {0, 5}},
      {"DCH deletes and pulls cells in", 5, 1, "abcde\x1b[1;2H\x1b[2P", {"ade..|"}, {0, 1}},
      {"DCH on a right half empties the left half",
       5,
       1,
       "中abc\x1b[1;2H\x1b[P",
       {".abc.|"},
       {0, 1}},
      {"DCH of a left half empties the right half", 5, 1, "a中b\x1b[H\x1b[2P", {".b...|"}, {0, 0}},
      {"DCH with a huge count", 5, 1, "abcde\x1b[1;2H\x1b[9999P", {"a....|"}, {0, 1}},
      {"DCH clears the wrap flag", 5, 2, "abcdefg\x1b[1;4H\x1b[P", {"abce.|", "fg...|"}, {0, 3}},
      {"DCH at the pending-wrap column does nothing", 5, 1, "abcde\x1b[P", {"abcde|"}, {0, 5}},
  });
}

TEST(ScreenErase, ErasedAndInsertedCellsTakeTheCurrentAttributesDeletedOnesDoNot) {
  // Default foreground, background colour 1 as set by SGR 41, and no text modes.
  const Attrs red_bg{{}, Color::indexed(1), 0};
  Term t(5, 2);
  t.feed("abcde\x1b[41m\x1b[2J");
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(t.cell(r, c).attrs(), red_bg) << r << "," << c;
  }
  // Erasing two cells with default attributes leaves the red background from column 2 onwards.
  t.feed("\x1b[0m\x1b[H\x1b[2X");
  EXPECT_EQ(t.cell(0, 0).attrs(), Attrs{});
  EXPECT_EQ(t.cell(0, 2).attrs(), red_bg);
  // The erase did not move the cursor, so the blue blank goes in at column 0 and the rest shifts
  // right: defaults at 1 and 2, red from 3.
  t.feed("\x1b[44m\x1b[@");
  EXPECT_EQ(t.cell(0, 0).attrs(), (Attrs{{}, Color::indexed(4), 0})) << "ICH inserts as ECH";
  EXPECT_EQ(t.cell(0, 3).attrs(), red_bg);
  // Deletes that blue blank again. Blue is still the current background, but the cell freed at the
  // right margin does not take it.
  t.feed("\x1b[P");
  EXPECT_EQ(t.cell(0, 4), Cell{}) << "DCH fills with default cells";
  // Erases row 1 from column 2 in blue; columns 0 and 1 keep the red of the earlier full erase.
  t.feed("\x1b[2;3H\x1b[K");
  EXPECT_EQ(t.cell(1, 4).attrs(), (Attrs{{}, Color::indexed(4), 0}));
  EXPECT_EQ(t.cell(1, 1).attrs(), red_bg);
}

}  // namespace
}  // namespace velomink::termplane
