// Line feed, reverse index, IL/DL/SU/SD with scroll regions, and which rows count as scrolled
// off (captured).

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::run_traces;
using testing::Term;

// There is no line end after the 3, so the cursor waits at (3, 1) on the last row and one more
// line feed scrolls.
const std::string kRows = "0\r\n1\r\n2\r\n3";  // a 5x4 screen with one digit per row

// Rows are captured when LF, SU or DL pushes them off row 0 of the normal screen. A region
// starting lower captures nothing, and neither does DL on row 0 when the region is the whole
// screen, although the same DL in a shorter region at the top does.
TEST(ScreenScroll, Traces) {
  const std::string p = kRows;
  // Each entry gives a name, columns, rows, input, the expected screen and the cursor, then the
  // captured rows where there are some. Setting a region also homes the cursor, which is why the
  // SU and SD cases with a region end at (0, 0). In the wrap flag case, abcdefg fills row 0 and
  // runs on to row 1; SD then moves abcde down and pushes out the row holding fg, so abcde no
  // longer has anything to run on to.
  run_traces({
      {"LF on the last row scrolls and captures the top row",
       5,
       4,
       p + "\n",
       {"1....|", "2....|", "3....|", ".....|"},
       {3, 1},
       {"0....|"}},
      {"LF below a smaller region stays on the last row",
       5,
       4,
       p + "\x1b[1;3r\x1b[4;1H\n",
       {"0....|", "1....|", "2....|", "3....|"},
       {3, 0}},
      {"LF at the bottom of a region below the top: no capture",
       5,
       4,
       p + "\x1b[2;3r\x1b[3;1H\n",
       {"0....|", "2....|", ".....|", "3....|"},
       {2, 0}},
      {"LF at the bottom of a region at the top captures",
       5,
       4,
       p + "\x1b[1;3r\x1b[3;1H\n",
       {"1....|", "2....|", ".....|", "3....|"},
       {2, 0},
       {"0....|"}},
      {"VT and FF are line feeds",
       5,
       4,
       p + "\x0b\x0c",
       {"2....|", "3....|", ".....|", ".....|"},
       {3, 1},
       {"0....|", "1....|"}},
      {"RI in the middle moves up",
       5,
       4,
       p + "\x1b[3;2H\x1bM",
       {"0....|", "1....|", "2....|", "3....|"},
       {1, 1}},
      {"RI at the top of the region inserts a blank row",
       5,
       4,
       p + "\x1b[2;3r\x1b[2;1H\x1bM",
       {"0....|", ".....|", "1....|", "3....|"},
       {1, 0}},
      {"RI at row 0 above the region still scrolls the region",
       5,
       4,
       p + "\x1b[2;3r\x1b[1;1H\x1bM",
       {"0....|", ".....|", "1....|", "3....|"},
       {0, 0}},
      {"RI at the top of the screen scrolls down",
       5,
       4,
       p + "\x1b[H\x1bM",
       {".....|", "0....|", "1....|", "2....|"},
       {0, 0}},
      {"IL inserts at the cursor row",
       5,
       4,
       p + "\x1b[2;1H\x1b[L",
       {"0....|", ".....|", "1....|", "2....|"},
       {1, 0}},
      {"IL outside the region does nothing",
       5,
       4,
       p + "\x1b[1;2r\x1b[4;1H\x1b[L",
       {"0....|", "1....|", "2....|", "3....|"},
       {3, 0}},
      {"IL with a huge count blanks to the region bottom",
       5,
       4,
       p + "\x1b[2;1H\x1b[9999L",
       {"0....|", ".....|", ".....|", ".....|"},
       {1, 0}},
      {"IL stops at the region bottom",
       5,
       4,
       p + "\x1b[1;3r\x1b[2;1H\x1b[L",
       {"0....|", ".....|", "1....|", "3....|"},
       {1, 0}},
      {"DL deletes at the cursor row",
       5,
       4,
       p + "\x1b[2;1H\x1b[M",
       {"0....|", "2....|", "3....|", ".....|"},
       {1, 0}},
      {"DL on row 0 of the whole screen captures nothing",
       5,
       4,
       p + "\x1b[H\x1b[M",
       {"1....|", "2....|", "3....|", ".....|"},
       {0, 0}},
      {"DL on row 0 of a region above a status line captures",
       5,
       4,
       p + "\x1b[1;3r\x1b[H\x1b[2M",
       {"2....|", ".....|", ".....|", "3....|"},
       {0, 0},
       {"0....|", "1....|"}},
      {"DL below row 0 of such a region captures nothing",
       5,
       4,
       p + "\x1b[1;3r\x1b[2;1H\x1b[M",
       {"0....|", "2....|", ".....|", "3....|"},
       {1, 0}},
      {"DL outside the region does nothing",
       5,
       4,
       p + "\x1b[1;2r\x1b[4;1H\x1b[M",
       {"0....|", "1....|", "2....|", "3....|"},
       {3, 0}},
      {"SU scrolls up and captures",
       5,
       4,
       p + "\x1b[2S",
       {"2....|", "3....|", ".....|", ".....|"},
       {3, 1},
       {"0....|", "1....|"}},
      {"SU is limited to the region height",
       5,
       4,
       p + "\x1b[99S",
       {".....|", ".....|", ".....|", ".....|"},
       {3, 1},
       {"0....|", "1....|", "2....|", "3....|"}},
      {"SU inside a region below the top captures nothing",
       5,
       4,
       p + "\x1b[2;3r\x1b[S",
       {"0....|", "2....|", ".....|", "3....|"},
       {0, 0}},
      {"SD scrolls down", 5, 4, p + "\x1b[2T", {".....|", ".....|", "0....|", "1....|"}, {3, 1}},
      {"SD larger than the region blanks it",
       5,
       4,
       p + "\x1b[2;3r\x1b[9999T",
       {"0....|", ".....|", ".....|", "3....|"},
       {0, 0}},
      {"SD clears the wrap flag of the new bottom row",
       5,
       4,
       "abcdefg\x1b[1;2r\x1b[T",
       {".....|", "abcde|", ".....|", ".....|"},
       {0, 0}},
      {"the alternate screen captures nothing",
       5,
       4,
       "\x1b[?1049h" + p + "\n",
       {"1....|", "2....|", "3....|", ".....|"},
       {3, 1}},
  });
}

TEST(ScreenScroll, CapturedRowsEndAtTheirLastNonDefaultCellAndKeepTheWrapFlag) {
  Term t(6, 3);
  // Row 0 gets a, b, a red blank, the wide character in columns 3 and 4, and x in column 5. The y
  // wraps to row 1, and z lands in column 3 of row 2. The cursor is then on the last row, so each
  // of the three line feeds pushes one row off.
  t.feed("ab\x1b[41m \x1b[0m中xy\r\n\x1b[3Cz").feed("\n\n\n");
  ASSERT_EQ(t.scr().normal_grid().captured_rows().size(), 3u);
  const ScrollbackRow rec = t.scr().normal_grid().captured_rows()[0];
  EXPECT_EQ(rec.width, 6);
  EXPECT_TRUE(rec.wrapped);
  // Columns 0..3 and 5 hold text or colour; column 4 (the continuation) is recorded too.
  ASSERT_EQ(rec.cells.size(), 6u);
  // A blank with a background colour is not a default cell, so it must survive capture.
  EXPECT_EQ(rec.cells[2].bg(), Color::indexed(1));
  EXPECT_TRUE(rec.cells[4].is_wide_continuation());
  EXPECT_EQ(rec.cells[5].contents(), "x");
  // The default tail is not kept; a default cell before the last kept one is.
  EXPECT_EQ(t.scr().normal_grid().captured_rows()[1].cells.size(), 1u);
  const ScrollbackRow gap = t.scr().normal_grid().captured_rows()[2];
  // Three default cells before z are kept to hold its column; the two after it are dropped.
  ASSERT_EQ(gap.cells.size(), 4u);
  EXPECT_TRUE(gap.cells[0].is_default());
  EXPECT_EQ(testing::render_captured(t.scr().normal_grid().captured_rows()[1]), "y.....|");
  // Rendering fills the dropped tail up to the recorded width of 6, so a short record still shows
  // as a full row.
  EXPECT_EQ(testing::render_captured(gap), "...z..|");
  EXPECT_EQ(t.take_captured().size(), 3u);
  EXPECT_TRUE(t.scr().normal_grid().captured_rows().empty()) << "taking leaves none";
}

TEST(ScreenScroll, RecycledCapturesCarryNothingOver) {
  // A long row captured, handed back for reuse, then a short row captured into its storage.
  Term t(6, 1);
  // On a one-row screen every line feed at the bottom captures the row.
  t.feed("abcdef").feed("\n");
  auto first = t.scr().take_captured_rows();
  ASSERT_EQ(first.size(), 1u);
  // The recycled record has to be full length, or cells left over from it could go unnoticed in
  // the shorter rows captured next.
  ASSERT_EQ(first[0].cells.size(), 6u);
  t.scr().recycle_captured_rows(std::move(first));
  // The first line feed captures x and the second an empty row. Stale cells would show as bcdef
  // after the x, or as text in the blank row.
  t.feed("\rx\n\r\n");
  EXPECT_EQ(t.take_captured(), (std::vector<std::string>{"x.....|", "......|"}));
}

TEST(ScreenScroll, SpareCaptureStorageIsBoundedByBytes) {
  // More full rows than the bound holds are captured and given back: the storage kept stops at
  // the bound, and captures taken from it afterwards hold their own rows only.
  constexpr std::uint16_t kCols = 200;
  const std::size_t block_bytes = CapturedRows::kBlockCells * sizeof(Cell);
  // This is the number of full rows whose cells fit in the bound, plus 50, so giving them all back
  // must exceed it.
  const std::size_t rows = Grid::kSpareCaptureBytes / (kCols * sizeof(Cell)) + 50;
  Term t(kCols, 2);
  std::string text;
  // The letter changes from row to row, so a row read from the wrong place in the storage shows
  // up. A full row leaves the cursor waiting to wrap, and the \r cancels that, so no blank rows
  // come between.
  for (std::size_t i = 0; i < rows; ++i)
    text += std::string(kCols, static_cast<char>('a' + i % 26)) + "\r\n";
  t.feed(text);
  auto captured = t.scr().take_captured_rows();
  ASSERT_EQ(captured.size(), rows - 1) << "the last row is still on the screen";
  t.scr().recycle_captured_rows(std::move(captured));
  const std::size_t kept = t.scr().normal_grid().capture_storage_bytes();
  EXPECT_LE(kept, Grid::kSpareCaptureBytes);
  // Storage is kept in whole blocks, so the unused room under the bound has to be smaller than one
  // block.
  EXPECT_GT(kept, Grid::kSpareCaptureBytes - block_bytes) << "all the room is used";

  // Captures that fit go into the storage kept, without another block.
  t.feed(std::string(kCols, 'q') + "\r\n");
  // The q row is written on the blank last row, and its line end pushes off the row above, the
  // last one of the text with index rows - 1.
  auto reused = t.scr().take_captured_rows();
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(testing::render_captured(reused[0]),
            std::string(kCols, static_cast<char>('a' + (rows - 1) % 26)) + "|");
  // The batch taken carries all the kept storage with it, spare blocks included. A larger figure
  // would mean that a new block had been allocated for this one row.
  EXPECT_EQ(reused.storage_bytes(), kept);
  t.scr().recycle_captured_rows(std::move(reused));

  // The first line end pushes off the q row and the second the xy row. The short row follows full
  // ones through the same storage, so its tail must come out blank.
  t.feed("xy\r\n\r\n");
  EXPECT_EQ(t.take_captured(),
            (std::vector<std::string>{std::string(kCols, 'q') + "|",
                                      "xy" + std::string(kCols - 2, '.') + "|"}));
  EXPECT_LE(t.scr().normal_grid().capture_storage_bytes(), kept);
}

TEST(ScreenScroll, OwnScrollbackOnlyForFullScreenScrollsAndBounded) {
  Term t(5, 3, /*scrollback_limit=*/2);
  // Six lines on three rows push off a, b and c. The scrollback limit of 2 drops a, but the
  // captured rows are a separate record that the limit does not shorten.
  t.feed("a\r\nb\r\nc\r\nd\r\ne\r\nf");
  const auto& sb = t.scr().normal_grid().scrollback();
  ASSERT_EQ(sb.size(), 2u);
  EXPECT_EQ(testing::render_row(sb[0]), "b....|");
  EXPECT_EQ(testing::render_row(sb[1]), "c....|");
  EXPECT_EQ(t.take_captured(), (std::vector<std::string>{"a....|", "b....|", "c....|"}));

  // Rows d and e form the region, and the line feed on its bottom row pushes d off. The newest
  // scrollback row therefore has to be c still.
  t.feed("\x1b[1;2r\x1b[2;1H\n");  // a region scroll captures (top 0) but keeps no scrollback
  EXPECT_EQ(t.take_captured(), (std::vector<std::string>{"d....|"}));
  EXPECT_EQ(testing::render_row(t.scr().normal_grid().scrollback()[1]), "c....|");

  // A limit of 0 turns off the scrollback only; capture goes on.
  Term none(5, 2, /*scrollback_limit=*/0);
  none.feed("a\r\nb\r\nc");
  EXPECT_TRUE(none.scr().normal_grid().scrollback().empty());
  EXPECT_EQ(none.take_captured(), (std::vector<std::string>{"a....|"}));
}

TEST(ScreenScroll, CaptureOffRecordsNothing) {
  Term t(5, 2, 16, Capture::off);
  // Both the line feeds and the SU would capture rows here if capture were on.
  t.feed("a\r\nb\r\nc\x1b[5S");
  EXPECT_TRUE(t.take_captured().empty());
}

}  // namespace
}  // namespace velomink::termplane
