// The basics of xterm that programs rely on when the terminal type promises them: repeating the
// last character, the line-drawing character set, insert mode, autowrap, tab stops and the
// cursor and index sequences that go with them. Each case is bytes in, screen and cursor out.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

std::string repeat(std::size_t n, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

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
      {"stops where the screen would scroll", 3, 2, "A\x1b[9b", {"AAA+", "AAA|"}, {1, 3}},
      {"nothing at the end of the last row", 3, 2, "\x1b[2;3HA\x1b[3b", {"...|", "..A|"}, {1, 3}},
      {"stops at the bottom of the scroll region",
       3,
       3,
       "\x1b[1;2rA\x1b[9b",
       {"AAA+", "AAA|", "...|"},
       {1, 3}},
      {"below the region, stops at the last row",
       3,
       3,
       "\x1b[1;2r\x1b[3;1HA\x1b[9b",
       {"...|", "...|", "AAA|"},
       {2, 3}},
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

TEST(ScreenXtermBasics, RepeatTakesTheAttributesInUse) {
  Term t(4, 1);
  t.feed("x\x1b[7m\x1b[1b");
  EXPECT_FALSE(t.cell(0, 0).inverse());
  EXPECT_TRUE(t.cell(0, 1).inverse());
}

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
  t.feed("\x1b[3g\x1b[1;6H\x1bH\x1b[1;31H\x1bH");
  t.scr().set_size({1, 20});
  t.feed("\x1b[1;7H\t");
  EXPECT_EQ(t.cursor(), (Position{0, 19})) << "the stop at column 30 went with its column";
  t.feed("\r\t");
  EXPECT_EQ(t.cursor(), (Position{0, 5})) << "the stop kept by the shrink";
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
  t.feed("\x1b[4h\x1b[?7l\x1b(0\x1b)0\x0e\x1b[3gq");
  t.feed(
      "\x1b"
      "c");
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
  for (std::size_t cut = 1; cut < input.size(); ++cut) {
    Term split(12, 4);
    split.feed(input.substr(0, cut)).feed(input.substr(cut));
    ASSERT_EQ(split.dump(), whole.dump()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace velomink::termplane
