// Row mirroring: screen cells to wire cells, runs, line ids, the attribute table and the
// retained rows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/terminal/encoded_len.hpp"
#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::CellRun;
using protocol::TerminalCell;

TEST(TerminalCoreMirror, UnchangedScreenKeepsEveryLineId) {
  TerminalCore core = make_core();
  feed(core, "one\r\ntwo\r\n\x1b[31mthree");
  const auto rows = core.mirror_rows();
  const std::uint64_t next = core.next_line_id();
  EXPECT_TRUE(feed(core, "\x1b[0m").empty());
  EXPECT_EQ(core.mirror_rows(), rows);
  EXPECT_EQ(core.next_line_id(), next + 24);
  // Rewriting a row with the same content keeps its id as well.
  EXPECT_TRUE(feed(core, "\x1b[1;1Hone\x1b[3;6H").empty());
  EXPECT_EQ(core.mirror_rows(), rows);
}

// Rows that leave the top, and rows a scroll moves, show what the screen held when they moved:
// an unchanged row is carried over from the last sync, a row changed since (text, colour or
// nothing but its wrap flag) is read again.
TEST(TerminalCoreMirror, MovedAndScrolledRowsShowTheirLatestContent) {
  TerminalCore core = make_core(10, 4);
  feed(core, "aaa\r\nbbb\r\nccc\r\nddd");
  const auto before = core.mirror_rows();
  const std::uint64_t first_new = core.next_line_id();
  // Row 0 rewritten, row 1 recoloured, row 2 untouched; then three rows scroll off.
  feed(core, "\x1b[1;1Hxyz\x1b[2;1H\x1b[31mbbb\x1b[0m\x1b[4;4H\n\n\n");
  const auto retained = core.retained_rows();
  ASSERT_EQ(retained.size(), 3u);
  EXPECT_EQ(row_text(retained[0]), "xyz");
  EXPECT_EQ(row_text(retained[1]), "bbb");
  EXPECT_NE(retained[1].cells.at(0).attr_id, 0u);
  EXPECT_EQ(retained[2].cells, before[2].cells);
  // Rows that scrolled off take fresh ids after the screen rows of the same sync.
  for (const auto& r : retained) EXPECT_GE(r.line_id, first_new + 4);
  // Row 3 moved to the top: the same content under a new id.
  EXPECT_EQ(core.mirror_row(0).cells, before[3].cells);
  EXPECT_NE(core.mirror_row(0).line_id, before[3].line_id);

  // A wrap moves the rows up by one; then the moved row's wrap flag alone changes before it
  // leaves.
  feed(core, "\x1b[4;1H" + std::string(10, 'w') + "q");
  ASSERT_TRUE(core.mirror_row(2).wrapped);
  feed(core, "\x1b[3;10H\x1b[K\x1b[4;1H\n\n\n");
  const auto after = core.retained_rows();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(row_text(after[3]), "ddd");
  EXPECT_EQ(row_text(after[6]), std::string(9, 'w'));
  EXPECT_FALSE(after[6].wrapped);
  EXPECT_EQ(row_text(core.mirror_row(0)), "q");
}

TEST(TerminalCoreMirror, WrapFlagAloneIsAChange) {
  TerminalCore core = make_core();
  // 79 letters and a printed space fill row 0; the next letter wraps, marking row 0.
  feed(core, std::string(79, 'x') + " y");
  ASSERT_TRUE(core.mirror_row(0).wrapped);
  const auto before = core.mirror_row(0);
  // Erasing the last cell leaves the same cells (a trailing blank either way) but clears the
  // wrap flag.
  auto msgs = feed(core, "\x1b[1;80H\x1b[K");
  const auto& after = core.mirror_row(0);
  EXPECT_FALSE(after.wrapped);
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_NE(after.line_id, before.line_id);
  ASSERT_FALSE(msgs.empty());
  const auto& ops = patch_of(msgs[0]).ops;
  EXPECT_TRUE(std::holds_alternative<protocol::PatchOp::ReplaceRow>(ops[0].value));
}

TEST(TerminalCoreMirror, CellMapping) {
  struct Case {
    const char* input;
    std::vector<CellRun> want;
  };
  const Case cases[] = {
      {"e\xcc\x81", {{0, {{"e\xcc\x81", 1}}}}},                              // combining accent
      {"\xe4\xb8\xad!", {{0, {{"\xe4\xb8\xad", 2}, {"", 0}, {"!", 1}}}}},    // wide character
      {"a \x1b[41m \x1b[0m", {{0, {{"a", 1}, {" ", 1}}}, {1, {{" ", 1}}}}},  // coloured blank stays
      {"a   ", {{0, {{"a", 1}}}}},                                           // default blanks go
      {"   ", {}},                                                           // a row of blanks
      {"\x1b[1;4;7mB\x1b[22mU", {{1, {{"B", 1}}}, {2, {{"U", 1}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TerminalCore core = make_core();
    feed(core, c.input);
    EXPECT_EQ(core.mirror_row(0).cells, c.want);
  }
  TerminalCore core = make_core();
  feed(core, "\x1b[1;3;4;7;9;38;5;200;48;2;1;2;3mX\x1b[0;2mY");
  ASSERT_EQ(core.attrs().size(), 3u);
  const protocol::CellAttr& a = core.attrs()[1];
  EXPECT_EQ(a.fg, protocol::TerminalColor::indexed(200));
  EXPECT_EQ(a.bg, protocol::TerminalColor::rgb(1, 2, 3));
  EXPECT_TRUE(a.bold && a.italic && a.underline && a.inverse);
  EXPECT_FALSE(a.dim || a.strikethrough);
  const protocol::CellAttr& d = core.attrs()[2];
  EXPECT_TRUE(d.dim);
  EXPECT_FALSE(d.bold || d.italic || d.underline || d.inverse || d.strikethrough);
  EXPECT_EQ(d.fg, protocol::TerminalColor::default_color());
}

TEST(TerminalCoreMirror, LongMixedRowsAgreeInEveryForm) {
  // Rows far longer than the builder's pieces, with wide and coloured cells among plain ones:
  // the row sent in the patch, the mirror's row and, once scrolled off, the retained row and
  // the appended row are one value.
  TerminalCore core = make_core(400, 2);
  std::string line;
  for (int i = 0; i < 390; ++i) {
    if (i % 97 == 5) line += "\xe4\xb8\xad";
    if (i % 131 == 7) line += "\x1b[32m";
    if (i % 131 == 40) line += "\x1b[0m";
    line.push_back(static_cast<char>('!' + i % 90));
  }
  auto msgs = over_the_wire(feed(core, line));
  ASSERT_EQ(msgs.size(), 1u);
  const auto* put = std::get_if<protocol::PatchOp::ReplaceRow>(&patch_of(msgs[0]).ops[0].value);
  ASSERT_NE(put, nullptr);
  const protocol::TerminalRow row = core.mirror_row(0);
  EXPECT_EQ(put->line.value(), row);
  EXPECT_GT(protocol::terminal_row_v2_encoded_len(row), 400u * 15);

  msgs = over_the_wire(feed(core, "\r\n\n"));
  ASSERT_EQ(msgs.size(), 1u);
  const auto* append =
      std::get_if<protocol::PatchOp::AppendScrollback>(&patch_of(msgs[0]).ops[0].value);
  ASSERT_NE(append, nullptr);
  ASSERT_GE(append->rows.size(), 1u);
  EXPECT_EQ(append->rows[0].value().cells, row.cells);
  ASSERT_GE(core.retained_rows().size(), 1u);
  EXPECT_EQ(core.retained_rows()[0], append->rows[0].value());
}

TEST(TerminalCoreMirror, AttributeTableStopsAt4096) {
  TerminalCore core = make_core(80, 60);
  std::string s;
  // 4096 distinct colours: with the default entry that is one too many.
  for (int i = 0; i < 4096; ++i) s += fmt::format("\x1b[38;2;{};{};{}mX", i & 0xff, i >> 8, 7);
  auto msgs = over_the_wire(feed(core, s));
  EXPECT_EQ(core.attrs().size(), 4096u);
  const auto& last_row = core.mirror_row(4095 / 80);
  ASSERT_FALSE(last_row.cells.empty());
  EXPECT_EQ(last_row.cells.back().attr_id, 0u);
  EXPECT_EQ(last_row.cells.back().cells.back().text, "X");
  std::set<std::uint32_t> ids;
  for (const auto& row : core.mirror_rows())
    for (const auto& run : row.cells) ids.insert(run.attr_id);
  EXPECT_EQ(ids.size(), 4096u);
  // The app got the whole table in the feed's first patch.
  EXPECT_EQ(patch_of(msgs[0]).attrs.size(), 4096u);
}

TEST(TerminalCoreMirror, RetainedRowsAreLimitedByWidth) {
  TerminalCore core = make_core(200, 10);
  std::string s;
  for (int i = 0; i < 1400; ++i) s += fmt::format("row {}\r\n", i);
  feed(core, s);
  ASSERT_EQ(core.retained_rows().size(), 1310u);
  // 1400 text rows written, the last 9 still on the screen: the oldest went first.
  EXPECT_EQ(row_text(core.retained_rows().front()), "row 81");
  EXPECT_EQ(row_text(core.retained_rows().back()), "row 1390");
}

TEST(TerminalCoreMirror, FullResetEmptiesRetainedRows) {
  TerminalCore core = make_core(10, 2);
  feed(core, "a\r\nb\r\nc\r\n");
  EXPECT_EQ(core.retained_rows().size(), 2u);
  feed(core,
       "\x1b"
       "c");
  EXPECT_TRUE(core.retained_rows().empty());
  feed(core, "x\r\ny\r\n");
  EXPECT_EQ(core.retained_rows().size(), 1u);
}

TEST(TerminalCoreMirror, CopyAndCompactRows) {
  const std::vector<CellRun> runs{{0, {{"a", 1}, {"b", 1}}}, {3, {{" ", 1}, {"c", 1}}}};
  const auto four = copy_row_cells(runs, 4);
  EXPECT_EQ(four, (std::vector<MirrorCell>{{0, "a", 1}, {0, "b", 1}, {3, " ", 1}, {3, "c", 1}}));
  const auto cut = copy_row_cells(runs, 3);
  EXPECT_EQ(cut.size(), 3u);
  EXPECT_EQ(row_to_cell_runs(cut),
            (std::vector<CellRun>{{0, {{"a", 1}, {"b", 1}}}, {3, {{" ", 1}}}}));
  const auto padded = copy_row_cells(runs, 7);
  ASSERT_EQ(padded.size(), 7u);
  EXPECT_TRUE(padded[6].is_blank());
  EXPECT_EQ(row_to_cell_runs(padded), runs);
  EXPECT_TRUE(row_to_cell_runs(copy_row_cells({}, 5)).empty());
  EXPECT_TRUE(copy_row_cells(runs, 0).empty());
}

}  // namespace
}  // namespace velomink::terminal_core::test
