// The output feed: which operations a feed produces, in which order, and what scrolled rows,
// resets and the alternate screen do to the retained rows and the transcript.

#include <gtest/gtest.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::PatchOp;

// Joins the operations of all patches in message order and skips other messages such as snapshots,
// so a test can check the order without depending on how the budget split the feed.
std::vector<PatchOp> ops_of(const std::vector<PlainMsg>& msgs) {
  std::vector<PatchOp> out;
  for (const auto& m : msgs) {
    if (const auto* p = m.get_if<TerminalPatchV2>())
      out.insert(out.end(), p->ops.begin(), p->ops.end());
  }
  return out;
}

template <class Op>
std::size_t count_ops(const std::vector<PatchOp>& ops) {
  return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const PatchOp& op) {
    return std::holds_alternative<Op>(op.value);
  }));
}

// Fills every row of a 24-row screen with "line N" and leaves the cursor on the last row.
std::string full_screen(int rows = 24) {
  std::string s;
  for (int i = 0; i < rows; ++i) s += "line " + std::to_string(i) + (i + 1 < rows ? "\r\n" : "");
  return s;
}

TEST(TerminalCoreFeed, NothingFedGivesNothingButIdsStillGrow) {
  TerminalCore core = make_core();
  EXPECT_TRUE(feed(core, "").empty());
  // A sync draws one candidate id per screen row before it knows whether the row changed. An empty
  // feed therefore uses up 24 ids although no row takes a new one.
  EXPECT_EQ(core.next_line_id(), 25u + 24u);
  EXPECT_EQ(core.state_seq(), 0u);
  // An unfinished escape sequence or character is not output yet either.
  EXPECT_TRUE(feed(core, "\x1b[3").empty());
  // The parser keeps the partial sequence between feeds: "\x1b[3" and "1m" join into the colour
  // code 31, so the A adds a second attribute.
  EXPECT_EQ(feed(core, "1mA").size(), 1u);
  EXPECT_EQ(core.attrs().size(), 2u);
  // These are the first two bytes of a three-byte character; nothing is drawn until the third
  // arrives in the next feed.
  EXPECT_TRUE(feed(core, "\xe2\x82").empty());
  EXPECT_EQ(feed(core, "\xac").size(), 1u);
  EXPECT_EQ(row_text(core.mirror_row(0)), "A\xe2\x82\xac");
}

TEST(TerminalCoreFeed, OneCharacter) {
  TerminalCore core = make_core();
  auto msgs = over_the_wire(feed(core, "a"));
  ASSERT_EQ(msgs.size(), 1u);
  const auto& p = patch_of(msgs[0]);
  EXPECT_EQ(p.terminal_run_id, "run1");
  EXPECT_EQ(p.base_snapshot_id, 1u);
  EXPECT_EQ(p.from_state_seq, 1u);
  EXPECT_EQ(p.to_state_seq, 1u);
  // The letter uses the default attribute, which counts as sent already, so the patch carries no
  // table entries and no base length.
  EXPECT_TRUE(p.attrs.empty());
  EXPECT_FALSE(p.attrs_base_len);
  ASSERT_EQ(p.ops.size(), 2u);
  const auto* r = std::get_if<PatchOp::ReplaceRow>(&p.ops[0].value);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->row, 0u);
  const protocol::TerminalRow line = r->line.value();
  // One cell, not 80: trailing default blanks are left out of a row on the wire.
  ASSERT_EQ(line.cells.size(), 1u);
  EXPECT_EQ(line.cells[0].attr_id, 0u);
  EXPECT_EQ(line.cells[0].cells, (std::vector<protocol::TerminalCell>{{"a", 1}}));
  const auto* c = std::get_if<PatchOp::SetCursor>(&p.ops[1].value);
  ASSERT_NE(c, nullptr);
  // CursorState lists the row before the column, so this is row 0, column 1.
  EXPECT_EQ(c->cursor, (protocol::CursorState{0, 1, true, protocol::CursorStyle::Block}));
  EXPECT_EQ(core.state_seq(), 1u);
  EXPECT_EQ(core.patch_history().size(), 1u);
}

// The line id stands for a row's content. Row 0 goes from blank to "a" to "ab" and takes a new id
// at each step, while the other 23 rows keep theirs even though every sync draws fresh candidates.
TEST(TerminalCoreFeed, ChangedRowTakesNewIdOthersKeepTheirs) {
  TerminalCore core = make_core();
  const auto before = core.mirror_rows();
  feed(core, "a");
  const auto after_a = core.mirror_rows();
  feed(core, "b");
  const auto after_b = core.mirror_rows();
  EXPECT_NE(after_a[0].line_id, before[0].line_id);
  EXPECT_NE(after_b[0].line_id, after_a[0].line_id);
  for (std::size_t i = 1; i < 24; ++i) {
    EXPECT_EQ(after_a[i].line_id, before[i].line_id);
    EXPECT_EQ(after_b[i].line_id, before[i].line_id);
  }
}

TEST(TerminalCoreFeed, CursorAfterFullRowIsOnePastTheLastColumn) {
  TerminalCore core = make_core();
  auto ops = ops_of(feed(core, std::string(80, 'x')));
  ASSERT_FALSE(ops.empty());
  const auto* c = std::get_if<PatchOp::SetCursor>(&ops.back().value);
  ASSERT_NE(c, nullptr);
  // The wrap is deferred until another character is printed, so the cursor stays on row 0 and
  // reports column 80, although the last column has index 79. Code that uses this as a cell index
  // must allow for it.
  EXPECT_EQ(c->cursor.col, 80u);
  EXPECT_EQ(c->cursor.row, 0u);
}

// Bells within a feed collapse into one operation placed after the others. In the last input the
// title is set after both bells, yet the bell still comes out last.
TEST(TerminalCoreFeed, BellComesLastAndOnce) {
  const char* inputs[] = {"\a", "x\a", "\a\a", "x\ay\a\x1b]2;t\x07"};
  for (const char* in : inputs) {
    TerminalCore core = make_core();
    auto ops = ops_of(feed(core, in));
    ASSERT_FALSE(ops.empty()) << in;
    EXPECT_EQ(count_ops<PatchOp::Bell>(ops), 1u) << in;
    EXPECT_TRUE(std::holds_alternative<PatchOp::Bell>(ops.back().value)) << in;
  }
}

TEST(TerminalCoreFeed, ModeAndTitleChangesInOrder) {
  TerminalCore core = make_core();
  // Operations are ordered by kind, not by arrival: the cursor change is fed last but comes out
  // first, and the title precedes both modes. No row was drawn, so there is no ReplaceRow among
  // the four.
  auto ops = ops_of(feed(core, "\x1b[?2004h\x1b[?1h\x1b]0;hello\x07\x1b[?25l"));
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(std::get<PatchOp::SetCursor>(ops[0].value).cursor.visible, false);
  EXPECT_EQ(std::get<PatchOp::SetTitle>(ops[1].value).title, "hello");
  EXPECT_EQ(std::get<PatchOp::SetMode>(ops[2].value),
            (PatchOp::SetMode{protocol::TerminalMode::BracketedPaste, true}));
  EXPECT_EQ(std::get<PatchOp::SetMode>(ops[3].value),
            (PatchOp::SetMode{protocol::TerminalMode::ApplicationCursor, true}));
  // The same title again changes nothing.
  EXPECT_TRUE(feed(core, "\x1b]0;hello\x07").empty());
  // A mode is sent as a difference from the last sync, so turning one off gives a single operation
  // and leaves the other mode unmentioned.
  ops = ops_of(feed(core, "\x1b[?2004l"));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(std::get<PatchOp::SetMode>(ops[0].value),
            (PatchOp::SetMode{protocol::TerminalMode::BracketedPaste, false}));
}

// Scrolled rows must come first in the patch, because the row replacements that follow overwrite
// the screen content they came from.
TEST(TerminalCoreFeed, ScrolledRowsGoFirstIntoRetainedRowsAndTranscript) {
  TerminalCore core = make_core();
  feed(core, full_screen());
  ASSERT_TRUE(core.retained_rows().empty());
  // Copied before the feed, since the sync overwrites the mirror; the scrolled rows are compared
  // by text because they take new ids.
  const auto top_rows = core.mirror_rows();
  auto msgs = over_the_wire(feed(core, std::string(30, '\n')));
  auto ops = ops_of(msgs);
  ASSERT_FALSE(ops.empty());
  const auto* sb = std::get_if<PatchOp::AppendScrollback>(&ops[0].value);
  ASSERT_NE(sb, nullptr);
  // 30 line feeds from the last row push 30 rows off: the 24 text rows in order, then the
  // blank rows that came in below them.
  ASSERT_EQ(sb->rows.size(), 30u);
  for (std::size_t i = 0; i < 24; ++i)
    EXPECT_EQ(row_text(sb->rows[i].value()), row_text(top_rows[i]));
  for (std::size_t i = 24; i < 30; ++i) EXPECT_TRUE(sb->rows[i].value().cells.empty());
  EXPECT_EQ(count_ops<PatchOp::AppendScrollback>(ops), 1u);
  for (std::size_t i = 1; i < ops.size(); ++i) {
    EXPECT_FALSE(std::holds_alternative<PatchOp::AppendScrollback>(ops[i].value));
  }
  // After 30 line feeds the screen is blank, and since every row held text before, all 24 are
  // replaced.
  EXPECT_EQ(count_ops<PatchOp::ReplaceRow>(ops), 24u);
  ASSERT_EQ(core.retained_rows().size(), 30u);
  EXPECT_EQ(row_text(core.retained_rows()[0]), "line 0");
  // Rows that scrolled off take their ids after the screen rows of the same sync.
  EXPECT_GT(core.retained_rows()[0].line_id, core.mirror_row(23).line_id);
  // The 30 rows of one feed form a single transcript entry, not one entry per row.
  ASSERT_EQ(core.transcript().entries().size(), 1u);
  const auto& e = core.transcript().entries()[0].entry();
  EXPECT_EQ(e.kind, protocol::TerminalTranscriptEntryKind::NormalScrollback);
  EXPECT_EQ(e.rows.size(), 30u);
  // The entry carries the sequence number of the feed's first patch, the one whose first operation
  // appends these rows.
  EXPECT_EQ(e.state_seq, patch_of(msgs[0]).from_state_seq);
  EXPECT_EQ(e.cols, 80u);
}

TEST(TerminalCoreFeed, LineFeedOnLastRowOfFullScreen) {
  TerminalCore core = make_core();
  feed(core, full_screen());
  const auto before = core.mirror_rows();
  // Row i now shows what row i + 1 held, and the last row is blank. Scrolling has no operation of
  // its own, so one line feed costs one AppendScrollback and 24 ReplaceRow.
  auto ops = ops_of(feed(core, "\n"));
  ASSERT_GE(ops.size(), 2u);
  const auto& sb = std::get<PatchOp::AppendScrollback>(ops[0].value);
  ASSERT_EQ(sb.rows.size(), 1u);
  EXPECT_EQ(row_text(sb.rows[0].value()), "line 0");
  // Every row's content moved up one: each row differs from the one that was at its index.
  std::size_t replaced = 0;
  for (const auto& op : ops) {
    if (const auto* r = std::get_if<PatchOp::ReplaceRow>(&op.value)) {
      ++replaced;
      EXPECT_FALSE(rows_equal(r->line.value(), before[r->row]));
    }
  }
  EXPECT_EQ(replaced, 24u);
  ASSERT_EQ(ops.size(), 1u + 24u);  // a bare line feed leaves the cursor where it was
}

TEST(TerminalCoreFeed, FrozenScrollbackDropsScrolledRows) {
  TerminalCore core = make_core();
  feed(core, full_screen());
  // Freezing affects history alone: the 30 rows reach neither the patch, the retained rows nor the
  // transcript, while the screen is still mirrored in full.
  core.frozen() = true;
  auto ops = ops_of(feed(core, std::string(30, '\n')));
  EXPECT_EQ(count_ops<PatchOp::AppendScrollback>(ops), 0u);
  EXPECT_EQ(count_ops<PatchOp::ReplaceRow>(ops), 24u);
  EXPECT_TRUE(core.retained_rows().empty());
  EXPECT_TRUE(core.transcript().entries().empty());
  // Thawed, later rows are kept again; the frozen ones are gone for good.
  core.frozen() = false;
  // The cursor is still on the last row, so this line feed pushes exactly one row off. That row is
  // the blank one at the top, not the x.
  feed(core, "x\n");
  EXPECT_EQ(core.retained_rows().size(), 1u);
}

TEST(TerminalCoreFeed, FullResetSendsResetSnapshot) {
  TerminalCore core = make_core();
  // Three line feeds on the last row push three rows off, so the reset has retained rows to clear.
  feed(core, full_screen() + "\n\n\n");
  ASSERT_EQ(core.retained_rows().size(), 3u);
  // The escape is split from the c because c is a hex digit and would be read into "\x1b". The
  // bell after the reset gives the feed something to send besides the snapshot.
  auto msgs = over_the_wire(feed(core,
                                 "\x1b"
                                 "c\a"));
  ASSERT_GE(msgs.size(), 2u);
  const auto& s = snapshot_of(msgs[0]);
  EXPECT_TRUE(s.reset_app_cache);
  EXPECT_TRUE(s.scrollback_window.empty());
  EXPECT_EQ(s.snapshot_id, 1u);  // the first snapshot of this core
  EXPECT_TRUE(core.retained_rows().empty());
  // No replace_row after a reset; the bell still rides in a patch of the new epoch.
  auto ops = ops_of(std::vector<PlainMsg>(msgs.begin() + 1, msgs.end()));
  // The snapshot already holds the whole screen, so the bell is the only operation left for a
  // patch.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<PatchOp::Bell>(ops[0].value));
  // Patches after a reset must name the new snapshot as their base and continue at its state_seq +
  // 1, or the receiver could not tell which state they apply to.
  EXPECT_EQ(patch_of(msgs.back()).base_snapshot_id, s.snapshot_id);
  EXPECT_EQ(patch_of(msgs.back()).from_state_seq, s.state_seq + 1);
}

TEST(TerminalCoreFeed, AlternateScreenSwitchAndFrame) {
  TerminalCore core = make_core();
  feed(core, "normal text");
  auto ops = ops_of(feed(core,
                         "\x1b[?1049h"
                         "full screen"));
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(count_ops<PatchOp::SwitchAltScreen>(ops), 1u);
  // Looked up by type, so the test does not fix where the switch stands among the operations.
  const auto it = std::find_if(ops.begin(), ops.end(), [](const PatchOp& op) {
    return std::holds_alternative<PatchOp::SwitchAltScreen>(op.value);
  });
  EXPECT_TRUE(std::get<PatchOp::SwitchAltScreen>(it->value).active);
  // Row 0 differs (other text); the blank rows below are the same on both screens.
  EXPECT_EQ(count_ops<PatchOp::ReplaceRow>(ops), 1u);
  EXPECT_TRUE(core.modes().alt_screen);
  // Drawing on the alternate screen records a frame in the transcript instead of scrollback rows;
  // the normal screen's text adds no entry because nothing scrolled off.
  ASSERT_EQ(core.transcript().entries().size(), 1u);
  EXPECT_EQ(core.transcript().entries()[0].entry().kind,
            protocol::TerminalTranscriptEntryKind::AltScreenFrame);
  // The frame is stamped with the state after the feed's patches, unlike a scrollback entry, which
  // takes the number of the first patch.
  EXPECT_EQ(core.transcript().entries()[0].entry().state_seq, core.state_seq());

  ops = ops_of(feed(core, "\x1b[?1049l"));
  EXPECT_FALSE(std::get<PatchOp::SwitchAltScreen>(
                   std::find_if(ops.begin(), ops.end(),
                                [](const PatchOp& op) {
                                  return std::holds_alternative<PatchOp::SwitchAltScreen>(op.value);
                                })
                       ->value)
                   .active);
  // Leaving the alternate screen also clears the transcript's last frame, so a later visit does
  // not start from the old one.
  EXPECT_FALSE(core.transcript().last_frame());
}

}  // namespace
}  // namespace velomink::terminal_core::test
