// Resizes from the app and from the local terminal, and render acknowledgements.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

// The default sequence number 7 is the one the first test expects back in the acknowledgement.
protocol::ResizeEventV2 resize_to(std::uint16_t cols, std::uint16_t rows, std::uint64_t seq = 7) {
  return protocol::ResizeEventV2{seq, cols, rows, "s1", 0};
}

TEST(TerminalCoreResize, AnswersAckThenSnapshot) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  // Requested size, then the size expected. Zero is raised to 1 in both directions; at 300 columns
  // the rows are cut to 873 while the columns stay as asked.
  const Case cases[] = {{80, 24, 80, 24}, {0, 0, 1, 1}, {300, 1000, 300, 873}, {120, 40, 120, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    TerminalCore core = make_core();
    feed(core, "hello");
    ASSERT_TRUE(core.snapshot_messages(false));  // the first snapshot keeps id 1
    auto msgs = core.resize_messages(resize_to(c.cols, c.rows), false);
    ASSERT_TRUE(msgs);
    auto wire = over_the_wire(*msgs);
    ASSERT_GE(wire.size(), 2u);
    ASSERT_NE(wire[0].get_if<protocol::ResizeAckV2>(), nullptr);
    EXPECT_EQ(wire[0].get_if<protocol::ResizeAckV2>()->resize_seq, 7u);
    const auto& s = snapshot_of(wire[1]);
    EXPECT_EQ(s.snapshot_id, 2u);
    EXPECT_EQ(s.cols, c.want_cols);
    EXPECT_EQ(s.rows, c.want_rows);
    EXPECT_EQ(core.cols(), c.want_cols);
    EXPECT_EQ(core.rows(), c.want_rows);
    EXPECT_EQ(core.mirror_rows().size(), c.want_rows);
    // Size takes rows first, the resize event columns first.
    EXPECT_EQ(core.parser().screen().size(), (termplane::Size{c.want_rows, c.want_cols}));
  }
}

TEST(TerminalCoreResize, WideningLowersTheRetainedLimitForGood) {
  TerminalCore core = make_core(100, 10);
  std::string s;
  // 2100 line ends on 10 rows leave r2091 to r2099 and a blank row on the screen. r0 to r2090
  // scroll off, 2091 rows, of which the newest 2048 are retained.
  for (int i = 0; i < 2100; ++i) s += fmt::format("r{}\r\n", i);
  feed(core, s);
  ASSERT_EQ(core.retained_rows().size(), 2048u);
  ASSERT_TRUE(core.resize_messages(resize_to(200, 10), false));
  // The limit depends on the width: 1310 rows of 200 columns are 262000 cells, while 2048 rows of
  // that width would be 409600. The oldest rows go, so r2090 is still the last.
  EXPECT_EQ(core.retained_rows().size(), 1310u);
  EXPECT_EQ(core.parser().screen().normal_grid().scrollback_limit(), 1310u);
  EXPECT_LE(core.parser().screen().normal_grid().scrollback().size(), 1310u);
  EXPECT_EQ(row_text(core.retained_rows().back()), "r2090");
  ASSERT_TRUE(core.resize_messages(resize_to(100, 10), false));
  // Going back to 100 columns does not bring the dropped rows back.
  EXPECT_EQ(core.retained_rows().size(), 1310u);
}

TEST(TerminalCoreResize, NarrowingCutsRetainedRowsButKeepsTheirIds) {
  TerminalCore core = make_core(40, 2);
  // Three line ends on a screen of two rows make four rows, so the first two, the coloured one and
  // "short", are retained.
  feed(core, std::string(30, 'a') + "\x1b[41m" + std::string(5, 'b') + "\x1b[0m\r\nshort\r\n\r\n");
  ASSERT_EQ(core.retained_rows().size(), 2u);
  // A copy, since the resize changes the retained rows in place of which these serve as the
  // reference.
  const auto before = core.retained_rows();
  ASSERT_TRUE(core.resize_messages(resize_to(32, 2), false));
  ASSERT_EQ(core.retained_rows().size(), 2u);
  EXPECT_EQ(core.retained_rows()[0].line_id, before[0].line_id);
  EXPECT_EQ(row_text(core.retained_rows()[0]), std::string(30, 'a') + "bb");
  // At 32 columns the 30 plain cells stay whole and the coloured run shrinks from 5 cells to 2.
  // The row "short" ends before the cut and must stay equal in full.
  ASSERT_EQ(core.retained_rows()[0].cells.size(), 2u);
  EXPECT_EQ(core.retained_rows()[0].cells[1].cells.size(), 2u);
  EXPECT_EQ(core.retained_rows()[1], before[1]);
  // Cut down to nothing but blanks: no runs at all.
  ASSERT_TRUE(core.resize_messages(resize_to(1, 2), false));
  EXPECT_EQ(row_text(core.retained_rows()[0]), "a");
}

// Columns a row covers, as the sum of its cell widths: a wide character counts 2 and a cell of
// width 0 adds nothing.
std::size_t row_span(const TerminalRow& row) {
  std::size_t span = 0;
  for (const auto& run : row.cells)
    for (const auto& c : run.cells) span += c.width;
  return span;
}

TEST(TerminalCoreResize, NarrowingEmptiesAWideCellCutAtTheEdge) {
  // Wide characters across the new edge, in rows that scrolled off and rows on the screen.
  TerminalCore core = make_core(120, 6);
  std::string s;
  for (int i = 0; i < 40; ++i) {
    // 78 narrow characters put the wide one on columns 78 and 79, counted from 0, so a screen of
    // 79 columns cuts it in half. In the odd rows the 40th wide character lies on the same two
    // columns.
    s += i % 2 == 0 ? std::string(78, 'x') + "\xe4\xb8\xad" + "y" : std::string();
    if (i % 2 == 1)
      for (int k = 0; k < 50; ++k) s += "\xe4\xb8\xad";
    s += "\r\n";
  }
  feed(core, s);
  // 40 line ends make 41 rows, of which 6 stay on the screen and 35 scroll off, so both kinds of
  // row are there to be cut.
  ASSERT_GT(core.retained_rows().size(), 30u);
  auto msgs = core.resize_messages(resize_to(79, 24), false);
  ASSERT_TRUE(msgs);
  auto wire = over_the_wire(*msgs);
  ASSERT_GE(wire.size(), 2u);
  const auto& snap = snapshot_of(wire[1]);
  ASSERT_FALSE(snap.scrollback_window.empty());
  const auto check = [](const std::vector<TerminalRow>& rows, const char* where) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(testing::Message() << where << " row " << i);
      // A wide character kept at the edge would make the span 80.
      EXPECT_LE(row_span(rows[i]), 79u);
      const std::string text = row_text(rows[i]);
      // The half-cut character is gone, everything left of it stays.
      if (!text.empty() && text[0] == 'x') {
        EXPECT_EQ(text, std::string(78, 'x'));
      }
    }
  };
  check(snap.scrollback_window, "window");
  check(snap.screen_rows, "screen");
  check(core.retained_rows(), "retained");
  check(core.mirror_rows(), "mirror");
}

// Both resize paths: rows a shorter screen pushes off its top are retained and in the
// transcript, once, as if they had scrolled.
TEST(TerminalCoreResize, AShorterScreenSendsTheRowsAboveTheCursorToTheTranscript) {
  const auto numbered = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(fmt::format("r{:02}", i));
    return out;
  };
  // Each case shrinks 30 rows to 20. With the cursor on row 29 the top 10 rows go, which puts it
  // on row 19. On row 25 only r00 to r05 go off the top, and r26 to r29, below the cursor, are on
  // neither list. On row 12 the cut takes blank rows alone. Behind the alternate screen the normal
  // one still gives up its top 10 rows.
  const struct Case {
    const char* name;
    int last;  // rows r00 to r<last> are printed, the cursor after the last
    std::string then;
    std::vector<std::string> screen;  // the rows that hold text, top first
    std::vector<std::string> gone;
  } cases[] = {
      {"cursor on row 29", 29, "", numbered(10, 29), numbered(0, 9)},
      {"cursor on row 25", 29, "\x1b[26;1H", numbered(6, 25), numbered(0, 5)},
      {"cursor on row 12, blank rows below", 12, "", numbered(0, 12), {}},
      {"behind the alternate screen", 29, "\x1b[?1049h\x1b[Halt", {"alt"}, numbered(0, 9)},
  };
  for (const bool local : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (local ? ", local resize" : ", app resize"));
      TerminalCore core = make_core(20, 30);
      // The session holds a redraw's rows out of the transcript around an app's resize; the
      // resize's own rows are not a redraw's.
      core.frozen() = !local;
      std::string out;
      // No line end follows the last row, so 30 rows fill the screen exactly and nothing scrolls
      // off before the resize.
      for (int i = 0; i <= c.last; ++i) out += fmt::format("{}r{:02}", i == 0 ? "" : "\r\n", i);
      feed(core, out + c.then);
      const protocol::ResizeEventV2 event = resize_to(20, 20);
      if (local) {
        core.resize(event);
      } else {
        ASSERT_TRUE(core.resize_messages(event, false));
      }
      std::vector<std::string> shown;
      for (const auto& row : core.mirror_rows())
        if (!row_text(row).empty()) shown.push_back(row_text(row));
      EXPECT_EQ(shown, c.screen);
      std::vector<std::string> retained;
      for (const auto& row : core.retained_rows()) retained.push_back(row_text(row));
      EXPECT_EQ(retained, c.gone);
      // A feed after the resize adds nothing of its own.
      feed(core, "");
      std::vector<std::string> transcript;
      const auto chunk = core.transcript_chunk({"run1", std::nullopt, 1000});
      for (const auto& e : chunk.entries) {
        // Entries of other kinds are passed over; only rows that left the normal screen are
        // compared.
        if (e.kind != protocol::TerminalTranscriptEntryKind::NormalScrollback) continue;
        EXPECT_EQ(e.cols, 20u);
        for (const auto& row : e.rows) transcript.push_back(row_text(row));
      }
      EXPECT_EQ(transcript, c.gone);
    }
  }
}

TEST(TerminalCoreResize, LocalResizeStartsAnEpochOnlyWhenTheSizeChanges) {
  TerminalCore core = make_core();
  feed(core, "a");
  feed(core, "b");
  ASSERT_EQ(core.patch_history().size(), 2u);
  // The core already has this size, so epoch, sequence number and kept patches must stay as they
  // are, and attributes already sent stay counted as sent.
  core.resize(protocol::ResizeEventV2{0, 80, 24, "local", 0});
  EXPECT_EQ(core.snapshot_id(), 1u);
  EXPECT_EQ(core.state_seq(), 2u);
  EXPECT_EQ(core.patch_history().size(), 2u);
  EXPECT_EQ(core.attrs_sent_len(), core.attrs().size());

  core.resize(protocol::ResizeEventV2{0, 100, 30, "local", 0});
  EXPECT_EQ(core.snapshot_id(), 2u);
  EXPECT_EQ(core.next_snapshot_id(), 3u);
  EXPECT_TRUE(core.snapshot_issued());
  // Sequence numbers count within an epoch. The new one starts from 0 with an empty history, as
  // patches of the old epoch cannot be applied to it.
  EXPECT_EQ(core.state_seq(), 0u);
  EXPECT_TRUE(core.patch_history().empty());
  EXPECT_EQ(core.cols(), 100u);
  EXPECT_EQ(core.mirror_rows().size(), 30u);
  // Nothing was sent: the app sees the new epoch on the next patch, which starts at 1.
  auto msgs = feed(core, "c");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(patch_of(msgs[0]).base_snapshot_id, 2u);
  EXPECT_EQ(patch_of(msgs[0]).from_state_seq, 1u);
  // The first snapshot after it takes the next id.
  auto snap = core.snapshot_messages(false);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snapshot_of(snap->front()).snapshot_id, 3u);
}

TEST(TerminalCoreRenderAck, DropsAcknowledgedPatches) {
  struct Case {
    const char* run;
    std::uint64_t snapshot;
    std::uint64_t applied;
    std::vector<std::uint64_t> left;  // to_state_seq of the patches kept
  };
  const Case cases[] = {
      {"run1", 2, 6, {7}},          {"run1", 2, 4, {5, 6, 7}},   {"run1", 2, 5, {6, 7}},
      {"run1", 2, 100, {}},         {"run1", 1, 100, {5, 6, 7}},  // the previous epoch
      {"other", 2, 100, {5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.run << " " << c.snapshot << " " << c.applied);
    TerminalCore core = make_core(10, 2);
    ASSERT_TRUE(core.snapshot_messages(false));
    // The first snapshot keeps id 1, so it takes a second one to make epoch 1 a real previous
    // epoch for the cases.
    ASSERT_TRUE(core.snapshot_messages(false));  // epoch 2
    // Writing a letter and stepping back in turn moves the cursor on each feed, so there are seven
    // patches, ending at states 1 to 7.
    for (int i = 0; i < 7; ++i) feed(core, i % 2 ? "\b" : "a");
    core.ack_render(protocol::RenderAckV2{"run1", 2, 4});
    // The acknowledgement of state 4 leaves patches 5, 6 and 7, the start of each case. Repeating
    // it drops nothing more, 6 leaves only 7, and 100 empties the history. One for another run or
    // an earlier epoch is ignored, however high its number.
    ASSERT_EQ(core.patch_history().size(), 3u);
    core.ack_render(protocol::RenderAckV2{c.run, c.snapshot, c.applied});
    std::vector<std::uint64_t> left;
    for (const auto& h : core.patch_history()) left.push_back(h.head.to_state_seq);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace velomink::terminal_core::test
