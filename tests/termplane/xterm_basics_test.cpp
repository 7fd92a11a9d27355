// The basics of xterm that programs rely on when the terminal type promises them: repeating the
// last character, the line-drawing character set, insert mode, autowrap, tab stops and the
// cursor and index sequences that go with them. Each case is bytes in, screen and cursor out.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

// Copies s whole, so a multi-byte character stays intact; a count of 0 gives an empty string.
std::string repeat(std::size_t n, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The count is of further copies, so "A" with a count of 5 gives six. On a 3x2 screen, "A" and
// nine more make ten characters: three full rows and one over, of which the last two rows are
// shown and two are captured. The character is remembered as sent, before translation, which is
// why the same "q" repeats as a line and then, once G0 is ASCII again, as a letter.
TEST(ScreenXtermBasics, Repeat) {
  testing::run_traces({
      {"the last character again n times", 10, 1, "A\x1b[5bZ", {"AAAAAAZ...|"}, {0, 7}},
      {"count missing or 0 is 1", 10, 1, "A\x1b[bB\x1b[0b", {"AABB......|"}, {0, 4}},
      {"nothing written yet", 10, 1, "\x1b[3bZ", {"Z.........|"}, {0, 1}},
      {"nothing again after a full reset",
       10,
       1,
       "A\x1b"
       "c\x1b[3b",
       {"..........|"},
       {0, 0}},
      {"wraps at the right margin", 4, 2, "\x1b[1;4HA\x1b[2b", {"...A+", "AA..|"}, {1, 2}},
      {"scrolls as printed text", 3, 2, "A\x1b[9b", {"AAA+", "A..|"}, {1, 1}, {"AAA+", "AAA+"}},
      {"at the end of the last row: a scroll first",
       3,
       2,
       "\x1b[2;3HA\x1b[3b",
       {"..A+", "AAA|"},
       {1, 3},
       {"...|"}},
      {"x ESC[19b at column 70 of the last row: 20 x and a scroll",
       80,
       3,
       "\x1b[3;71Hx\x1b[19b",
       {repeat(80, ".") + "|", repeat(70, ".") + repeat(10, "x") + "+",
        repeat(10, "x") + repeat(70, ".") + "|"},
       {2, 10},
       {repeat(80, ".") + "|"}},
      {"scrolls the region at its bottom",
       3,
       3,
       "\x1b[1;2rA\x1b[9b",
       {"AAA+", "A..|", "...|"},
       {1, 1},
       {"AAA+", "AAA+"}},
      {"below the region, the last row is written over from its start",
       3,
       3,
       "\x1b[1;2r\x1b[3;1HA\x1b[9b",
       {"...|", "...|", "AAA|"},
       {2, 1}},
      {"a wide character repeats whole", 6, 1, "中\x1b[2b", {"中~中~中~|"}, {0, 6}},
      {"a wide character that does not fit wraps",
       5,
       2,
       "中\x1b[2b",
       {"中~中~.|", "中~...|"},
       {1, 2}},
      {"the character as sent, drawn in the set in use now",
       6,
       1,
       "\x1b(0q\x1b[1b\x1b(B\x1b[2b",
       {"──qq..|"},
       {0, 4}},
  });
}

// The screen and cursor, row by row with the cells' attributes: what a repeat must leave as the
// character sent that many times would (the scrollback may differ).
std::string shown_state(const Term& t) {
  // Reads the shown grid alone and leaves out scrollback and captured rows, because a repeat may
  // scroll off fewer rows than the same text sent in full.
  const Grid& g = t.grid();
  std::string out = fmt::format("cursor {},{}\n", g.cursor().row, g.cursor().col);
  for (std::size_t r = 0; r < g.rows(); ++r) out += testing::dump_row(g.row(r)) + "\n";
  return out;
}

// Checks the repeat against its definition: a character followed by a repeat of n must leave the
// same screen as that character sent n + 1 times. The cases vary what could break a shortcut for
// large counts, such as regions, leftover rows, wide characters at odd widths, insert mode and
// autowrap off.
TEST(ScreenXtermBasics, RepeatLeavesWhatTheCharacterSentThatOftenLeaves) {
  struct Case {
    const char* name;
    std::uint16_t cols;
    std::uint16_t rows;
    std::string before;  // the set-up, then the character
    std::string ch;
  };
  // Old text for the repeat to overwrite or scroll, with one inverse row so that misplaced
  // attributes show as well. "two two" exactly fills a row of seven columns and wraps on six.
  const std::string lines = "one\r\ntwo two\r\n\x1b[7mthree\x1b[m\r\nfour";
  const std::vector<Case> cases = {
      {"from home", 7, 4, "", "y"},
      {"over earlier rows, mid-row", 7, 4, lines + "\x1b[2;4H", "x"},
      {"in a region", 7, 6, lines + "\x1b[2;4r\x1b[3;6H", "x"},
      {"above a region", 7, 6, lines + "\x1b[3;5r\x1b[1;3H", "x"},
      {"below a region, on the last row", 7, 5, lines + "\x1b[1;2r\x1b[5;3H", "x"},
      {"a one-row region", 7, 4, lines + "\x1b[2;2r\x1b[2;5H", "x"},
      {"a wide character, odd columns", 7, 4, lines + "\x1b[2;2H", "中"},
      {"a wide character below a region", 7, 4, lines + "\x1b[1;2r\x1b[4;6H", "中"},
      {"a narrow character outside ASCII", 6, 3, lines, "é"},
      {"insert mode", 6, 4, lines + "\x1b[2;2H\x1b[4h", "x"},
      {"line drawing", 6, 3, lines + "\x1b(0", "q"},
      {"autowrap off", 6, 3, lines + "\x1b[1;3H\x1b[?7l", "x"},
      {"autowrap off, wide", 7, 3, lines + "\x1b[1;2H\x1b[?7l", "中"},
      {"the alternate screen", 6, 3, "\x1b[?1049h" + lines, "x"},
      {"a one-column screen, wide", 1, 3, lines, "中"},
  };
  for (const Case& c : cases) {
    // The biggest screen here has 7 x 6 = 42 cells, so 160 narrow characters go round it more than
    // three times, and each count in between tries another stopping column.
    for (std::size_t n = 1; n <= 160; ++n) {
      SCOPED_TRACE(fmt::format("{}, {} repeats", c.name, n));
      Term repeated(c.cols, c.rows);
      repeated.feed(c.before + c.ch + fmt::format("\x1b[{}b", n));
      Term sent(c.cols, c.rows);
      // One more than n, because the repeated Term was also sent the character itself once.
      sent.feed(c.before + repeat(n + 1, c.ch));
      // ASSERT stops at the first difference; 15 cases with 160 counts each could otherwise print
      // thousands of failures.
      ASSERT_EQ(shown_state(repeated), shown_state(sent));
    }
  }
}

TEST(ScreenXtermBasics, TheLargestRepeatLeavesTheWholeCountsScreenWithFewRowsScrolledOff) {
  Term repeated(80, 24);
  repeated.feed("y\x1b[65535b");
  Term sent(80, 24);
  // Sent in full, the text takes 820 rows of 80 columns, the last one holding 16 characters, so
  // 796 rows leave the 24-row screen. The repeat has to show the same screen while capturing at
  // most 50.
  sent.feed(repeat(65536, "y"));
  EXPECT_EQ(shown_state(repeated), shown_state(sent));
  EXPECT_EQ(repeated.cursor(), (Position{23, 16}));  // 65,536 = 819 rows of 80 and 16
  // The rows it scrolled off are bounded by the screen, not by the count (819 rows).
  EXPECT_LE(repeated.take_captured().size(), 2u * 24u + 2u);
}

TEST(ScreenXtermBasics, RepeatTakesTheAttributesInUse) {
  Term t(4, 1);
  // Inverse is switched on between the character and its repeat. The copy has to take it, so a
  // repeat can't simply duplicate the cell already on the screen.
  t.feed("x\x1b[7m\x1b[1b");
  EXPECT_FALSE(t.cell(0, 0).inverse());
  EXPECT_TRUE(t.cell(0, 1).inverse());
}

// ESC ( designates G0 and ESC ) G1, with "0" for line drawing and "B" for ASCII; SO (0x0e) selects
// G1 and SI (0x0f) G0. An unknown set leaves the earlier designation in force, so after ESC ( A a
// "q" is still drawn as a line. The full set runs from 0x5f to 0x7e, 32 characters, so a row of 33
// columns ends in one empty cell.
TEST(ScreenXtermBasics, LineDrawing) {
  testing::run_traces({
      {"designated into G0",
       4,
       3,
       "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B",
       {"┌──┐|", "│  │|", "└──┘|"},
       {2, 4}},
      {"designated into G1 and shifted in with SO", 4, 1, "\x1b)0\x0elqk\x0f", {"┌─┐.|"}, {0, 3}},
      {"SI goes back to G0, SO to G1 again", 4, 1, "\x1b)0q\x0eq\x0fq\x0eq", {"q─q─|"}, {0, 4}},
      {"ESC ( B is ASCII again", 4, 1, "\x1b(0q\x1b(Bq", {"─q..|"}, {0, 2}},
      {"ESC ) B is ASCII again in G1", 4, 1, "\x1b)0\x0eq\x1b)Bq", {"─q..|"}, {0, 2}},
      {"other sets designate nothing", 4, 1, "\x1b(0\x1b(Aq\x1b)<\x0eq", {"─q..|"}, {0, 2}},
      {"below 0x5f and outside ASCII unchanged", 8, 1, "\x1b(0AZ^ é\x1b(B", {"AZ^ é...|"}, {0, 5}},
      {"every character of the set",
       33,
       1,
       "\x1b(0_`abcdefghijklmnopqrstuvwxyz{|}~",
       {" ◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·.|"},
       {0, 32}},
      {"a full reset makes G0 and G1 ASCII and selects G0",
       4,
       1,
       "\x1b)0\x0eq\x1b"
       "cq\x0eq",
       {"qq..|"},
       {0, 2}},
      {"DECSC and DECRC save and restore the sets",
       4,
       1,
       "\x1b(0\x1b"
       "7\x1b(Bq\x1b"
       "8\x1b[2Gq",
       {"q─..|"},
       {0, 2}},
      {"leaving the alternate screen restores the sets",
       4,
       1,
       "\x1b)0\x0e\x1b[?1049h\x0fq\x1b[?1049lq",
       {"─...|"},
       {0, 1}},
  });
}

// Parameters count from 1 and positions from 0: HVP to 5;10 puts X at row 4, column 9 and leaves
// the cursor at column 10. IND keeps the column and NEL goes to column 0; at the bottom both
// scroll, and the row that leaves is captured. HPA past the margin stops at the last column, so
// the X printed there leaves a pending wrap.
TEST(ScreenXtermBasics, CursorAndIndex) {
  testing::run_traces({
      {"HVP",
       12,
       6,
       "\x1b[5;10fX",
       {"............|", "............|", "............|", "............|", ".........X..|",
        "............|"},
       {4, 10}},
      {"HVP without parameters goes home", 3, 1, "ab\x1b[fX", {"Xb.|"}, {0, 1}},
      {"IND keeps the column",
       3,
       2,
       "A\x1b"
       "DB",
       {"A..|", ".B.|"},
       {1, 2}},
      {"IND at the bottom scrolls",
       3,
       2,
       "A\r\nB\x1b"
       "DC",
       {"B..|", ".C.|"},
       {1, 2},
       {"A..|"}},
      {"NEL goes to the start of the next row",
       3,
       2,
       "A\x1b"
       "EB",
       {"A..|", "B..|"},
       {1, 1}},
      {"NEL at the bottom scrolls",
       3,
       2,
       "A\r\nB\x1b"
       "EC",
       {"B..|", "C..|"},
       {1, 1},
       {"A..|"}},
      {"HPA", 30, 1, "\x1b[20`X", {repeat(19, ".") + "X" + repeat(10, ".") + "|"}, {0, 20}},
      {"HPA keeps the row and is clamped", 4, 2, "\x1b[2;1H\x1b[9`X", {"....|", "...X|"}, {1, 4}},
  });
}

// Cells move right by the width of the inserted character. A wide character is never left in half:
// pushed one column past the margin it vanishes and its left cell becomes empty, and inserting on
// its right half first empties both cells, so "中ab" with X at column 1 becomes ".X.ab.".
TEST(ScreenXtermBasics, InsertMode) {
  testing::run_traces({
      {"inserts before the cursor's cell", 6, 1, "ABC\r\x1b[4hX\x1b[4l", {"XABC..|"}, {0, 1}},
      {"replace mode again", 6, 1, "ABC\r\x1b[4hX\x1b[4lY", {"XYBC..|"}, {0, 2}},
      {"cells pushed past the margin are lost", 4, 1, "abcd\r\x1b[4hXY", {"XYab|"}, {0, 2}},
      {"a wide character pushed off the edge loses both halves",
       5,
       1,
       "abc中\r\x1b[4hX",
       {"Xabc.|"},
       {0, 1}},
      {"a wide character inserted takes two cells", 6, 1, "abcd\r\x1b[4h中", {"中~abcd|"}, {0, 2}},
      {"on the right half of a wide character", 6, 1, "中ab\x1b[2G\x1b[4hX", {".X.ab.|"}, {0, 2}},
      {"wraps first at the pending-wrap column", 4, 2, "abcd\x1b[4hX", {"abcd+", "X...|"}, {1, 1}},
      {"line-drawing characters are inserted too", 4, 1, "ab\r\x1b[4h\x1b(0q", {"─ab.|"}, {0, 1}},
      {"repeat inserts", 6, 1, "abc\r\x1b[4hX\x1b[2b", {"XXXabc|"}, {0, 3}},
      {"other modes change nothing", 6, 1, "ABC\r\x1b[20;3hX", {"XBC...|"}, {0, 1}},
  });
}

// With autowrap off the cursor stays on the last column instead of one past it, so eight columns
// report 7 and each further character replaces the one there. A wide character needs two columns
// and is dropped when only one is left. Insert mode follows the same rule: on "abcdef" from column
// 3, X and Y push the rest out, then Z and W both land in column 5.
TEST(ScreenXtermBasics, Autowrap) {
  testing::run_traces({
      {"off: the last column is overwritten",
       8,
       2,
       "\x1b[?7labcdefghijk",
       {"abcdefgk|", "........|"},
       {0, 7}},
      {"off at a pending wrap", 8, 2, "abcdefgh\x1b[?7lZ", {"abcdefgZ|", "........|"}, {0, 7}},
      {"on again wraps again",
       8,
       2,
       "\x1b[?7labcdefghi\x1b[?7hjk",
       {"abcdefgj+", "k.......|"},
       {1, 1}},
      {"off: a wide character that does not fit is dropped",
       8,
       1,
       "\x1b[?7l\x1b[8G中",
       {"........|"},
       {0, 7}},
      {"off: a wide character in the last two columns",
       8,
       1,
       "\x1b[?7l\x1b[7G中",
       {"......中~|"},
       {0, 7}},
      {"off: repeat stays on the row",
       8,
       2,
       "\x1b[?7lA\x1b[20b",
       {"AAAAAAAA|", "........|"},
       {0, 7}},
      {"off with insert mode", 6, 1, "abcdef\x1b[?7l\x1b[4h\x1b[4GXYZW", {"abcXYW|"}, {0, 5}},
      {"off on an 80-column row",
       80,
       2,
       "\x1b[?7l" + repeat(85, "x"),
       {repeat(80, "x") + "|", repeat(80, ".") + "|"},
       {0, 79}},
  });
}

// The default stops are every 8 columns, so 20 columns have them at 8 and 16. With the one at 8
// cleared, HT from column 0 goes to 16 and the X leaves the cursor at 17. When no stop lies ahead,
// HT and CHT end on the last column; CBT ends on column 0 when none lies behind. From a stop, CBT
// moves to the one before it: from 16 with a count of 2, by way of 8 to 0.
TEST(ScreenXtermBasics, TabStops) {
  testing::run_traces({
      {"cleared, one set, HT to it",
       20,
       1,
       "\x1b[3g\x1b[1;5H\x1bH\r\tX",
       {"....X...............|"},
       {0, 5}},
      {"all cleared: HT to the last column", 10, 1, "\x1b[3g\tX", {".........X|"}, {0, 10}},
      {"one cleared at the cursor",
       20,
       1,
       "\x1b[1;9H\x1b[g\r\tX",
       {repeat(16, ".") + "X...|"},
       {0, 17}},
      {"CSI 0 g is CSI g; other values clear nothing",
       20,
       1,
       "\x1b[1;9H\x1b[0g\x1b[1;17H\x1b[2g\r\tX",
       {repeat(16, ".") + "X...|"},
       {0, 17}},
      {"a stop set between the defaults",
       20,
       1,
       "\x1b[1;4H\x1bH\r\t\tX",
       {repeat(8, ".") + "X" + repeat(11, ".") + "|"},
       {0, 9}},
      {"CHT", 20, 1, "\x1b[2IX", {repeat(16, ".") + "X...|"}, {0, 17}},
      {"CHT past the last stop", 20, 1, "\x1b[9IX", {repeat(19, ".") + "X|"}, {0, 20}},
      {"CBT", 40, 1, "\x1b[1;30H\x1b[ZX", {repeat(24, ".") + "X" + repeat(15, ".") + "|"}, {0, 25}},
      {"CBT from a stop and with a count",
       40,
       1,
       "\x1b[1;17H\x1b[2ZX",
       {"X" + repeat(39, ".") + "|"},
       {0, 1}},
      {"CBT with no stop before goes to column 0",
       40,
       1,
       "\x1b[3g\x1b[1;30H\x1b[ZX",
       {"X" + repeat(39, ".") + "|"},
       {0, 1}},
      {"CBT from the pending-wrap column", 10, 1, "abcdefghij\x1b[Z", {"abcdefghij|"}, {0, 8}},
  });
}

TEST(ScreenXtermBasics, TabStopsAcrossResize) {
  Term t(40, 1);
  // Leaves stops at columns 5 and 30 only, one on each side of the coming cut at 20.
  t.feed("\x1b[3g\x1b[1;6H\x1bH\x1b[1;31H\x1bH");
  t.scr().set_size({1, 20});
  t.feed("\x1b[1;7H\t");
  EXPECT_EQ(t.cursor(), (Position{0, 19})) << "the stop at column 30 went with its column";
  t.feed("\r\t");
  EXPECT_EQ(t.cursor(), (Position{0, 5})) << "the stop kept by the shrink";
  // Growing back adds columns 20 to 39 with default stops at 24 and 32. Those at 8 and 16 stay
  // cleared because their columns were never removed, so HT from column 6 goes straight to 24.
  t.scr().set_size({1, 40});
  t.feed("\x1b[1;7H\t");
  EXPECT_EQ(t.cursor(), (Position{0, 24})) << "columns added get a stop every 8";
  t.feed("\t");
  EXPECT_EQ(t.cursor(), (Position{0, 32}));
  t.feed("\t");
  EXPECT_EQ(t.cursor(), (Position{0, 39}));
}

TEST(ScreenXtermBasics, FullResetRestoresTheDefaults) {
  Term t(10, 2);
  // Moves every setting checked below away from its default, and prints "q" so that there is a
  // character the reset has to forget.
  t.feed("\x1b[4h\x1b[?7l\x1b(0\x1b)0\x0e\x1b[3gq");
  t.feed(
      "\x1b"
      "c");
  // Each step exposes one leftover. The repeat prints nothing if the last character is forgotten,
  // "q" replaces "b" only outside insert mode and stays a letter only in ASCII, and the tab
  // reaches column 8 only if the default stops are back.
  t.feed("\x1b[bab\r\x1b[1Cq\tx");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"aq......x.|", "..........|"}))
      << "no repeat, replace mode, ASCII in G0 and G1 with G0 selected, stops every 8";
  t.feed("yzw");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"aq......xy+", "zw........|"})) << "autowrap on";
}

TEST(ScreenXtermBasics, SequencesSplitAcrossFeeds) {
  const std::string input =
      "\x1b)0\x1b(0lq\x0eq\x0fk\x1b[3b\x1b[4h\x1b[1;2HX\x1b[4l\x1b[?7l\x1b[3g\x1b[1;4H\x1bH\r\t"
      "Y\x1b[2;3fZ\x1b"
      "D\x1b"
      "E\x1b[5`W\x1b[Z\x1b[I";
  Term whole(12, 4);
  whole.feed(input);
  // Tries every cut that leaves both parts non-empty, including those inside an escape sequence,
  // so the parser has to carry an unfinished sequence over to the next feed. The dumps must match
  // in full, tab stops, character sets and last printed character included.
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    Term split(12, 4);
    split.feed(input.substr(0, cut)).feed(input.substr(cut));
    ASSERT_EQ(split.dump(), whole.dump()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velomink::termplane
