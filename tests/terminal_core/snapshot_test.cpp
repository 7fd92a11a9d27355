// Bootstrap snapshots: epochs, the scrollback window, the split into a cell-less snapshot and
// patches, the budget boundary, and the attribute-table compaction.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::PatchOp;

// Every line ends in a line break, so `n` lines take n + 1 rows, the last one blank with the
// cursor on it.
std::string numbered_lines(int n, int from = 0) {
  std::string s;
  for (int i = from; i < from + n; ++i) s += fmt::format("l{}\r\n", i);
  return s;
}

TEST(TerminalCoreSnapshot, EpochIdsRunOneTwoThree) {
  TerminalCore core = make_core();
  struct Step {
    std::uint64_t snapshot_id, next_after;
  };
  const Step steps[] = {{1, 2}, {2, 3}, {3, 4}};
  for (const auto& step : steps) {
    // The core starts with id 1 already set, and the first snapshot uses it rather than the next
    // one. The later snapshots here take what next_snapshot_id announced.
    auto msgs = core.snapshot_messages(false);
    ASSERT_TRUE(msgs);
    msgs = std::vector<PlainMsg>(over_the_wire(*msgs));
    ASSERT_EQ(msgs->size(), 1u);
    const auto& s = snapshot_of(msgs->front());
    EXPECT_EQ(s.snapshot_id, step.snapshot_id);
    EXPECT_EQ(s.state_seq, 0u);
    EXPECT_FALSE(s.reset_app_cache);
    EXPECT_TRUE(s.scrollback_window.empty());
    EXPECT_EQ(s.screen_rows.size(), 24u);
    EXPECT_EQ(s.attrs.size(), 1u);
    EXPECT_EQ(s.cols, 80u);
    EXPECT_EQ(s.rows, 24u);
    EXPECT_TRUE(core.snapshot_issued());
    EXPECT_EQ(core.snapshot_id(), step.snapshot_id);
    EXPECT_EQ(core.next_snapshot_id(), step.next_after);
  }
  // The next patch belongs to the newest epoch.
  auto msgs = feed(core, "x");
  EXPECT_EQ(patch_of(msgs[0]).base_snapshot_id, 3u);
}

TEST(TerminalCoreSnapshot, WholeSnapshotKeepsStateSequence) {
  TerminalCore core = make_core(10, 2);
  for (int i = 0; i < 100; ++i) feed(core, i % 2 ? "\b" : "a");
  ASSERT_EQ(core.state_seq(), 100u);
  auto msgs = core.snapshot_messages(true);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  const auto& s = snapshot_of(msgs->front());
  EXPECT_EQ(s.state_seq, 100u);
  EXPECT_TRUE(s.reset_app_cache);
  EXPECT_EQ(s.title, core.synced_title());
  EXPECT_EQ(s.screen_rows, core.mirror_rows());
  EXPECT_EQ(core.state_seq(), 100u);
  // The snapshot covers all 100 patches, so the history is emptied and the whole attribute table
  // counts as sent. Taking it uses up no sequence number.
  EXPECT_TRUE(core.patch_history().empty());
  EXPECT_EQ(core.attrs_sent_len(), core.attrs().size());
}

TEST(TerminalCoreSnapshot, WindowHoldsTwelveScreensAtMost) {
  struct Case {
    int lines;
    std::size_t window;
  };
  // Twelve screens of 24 rows are 288. With 3000 lines the core retains 2048 rows, though
  // make_core asks for a history of 4096, and the window starts at index 2048 - 288 = 1760. With
  // 100 lines everything retained fits.
  const Case cases[] = {{100, 100}, {3000, 288}};
  for (const auto& c : cases) {
    TerminalCore core = make_core(80, 24);
    // The lines plus the 23 that stay on the screen.
    feed(core, numbered_lines(c.lines + 23));
    ASSERT_EQ(core.retained_rows().size(), std::min<std::size_t>(c.lines, 2048));
    const auto window = scrollback_window_rows(core);
    const std::size_t expect = std::min<std::size_t>(c.window, core.retained_rows().size());
    ASSERT_EQ(window.size(), expect);
    EXPECT_EQ(window.back(), core.retained_rows().back());
    EXPECT_EQ(window.front(), core.retained_rows()[core.retained_rows().size() - expect]);
    auto msgs = core.snapshot_messages(false);
    ASSERT_TRUE(msgs);
    EXPECT_EQ(snapshot_of(msgs->front()).scrollback_window, window);
  }
}

TEST(TerminalCoreSnapshot, TooLargeSnapshotIsSplit) {
  TerminalCore core = make_core(1024, 64);
  std::string s;
  // Rows are filled to the full width without line breaks. The 104 rows overfill the 64-row screen
  // by 40; after the last character the wrap waits for another one, so no 41st row scrolls out.
  for (int r = 0; r < 64 + 40; ++r) s += std::string(1024, static_cast<char>('a' + r % 26));
  feed(core, s);
  ASSERT_EQ(core.retained_rows().size(), 40u);
  const auto screen = core.mirror_rows();
  auto msgs = core.snapshot_messages(false);
  ASSERT_TRUE(msgs);
  auto wire = over_the_wire(*msgs);
  ASSERT_GE(wire.size(), 3u);
  const auto& snap = snapshot_of(wire[0]);
  // Splitting restarts the numbering: the snapshot says 0 and the patches after it count 1, 2, 3
  // and so on, whatever state_seq was before.
  EXPECT_EQ(snap.state_seq, 0u);
  EXPECT_TRUE(snap.scrollback_window.empty());
  ASSERT_EQ(snap.screen_rows.size(), 64u);
  // The rows keep their line ids but lose their cells, which gives the app a screen of the right
  // height for the ReplaceRow operations to fill.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(snap.screen_rows[i].line_id, screen[i].line_id);
    EXPECT_TRUE(snap.screen_rows[i].cells.empty());
  }
  std::uint64_t seq = 0;
  bool screen_part = false;
  std::size_t appended = 0;
  std::vector<protocol::TerminalRow> filled(64);
  for (std::size_t i = 1; i < wire.size(); ++i) {
    const auto& p = patch_of(wire[i]);
    EXPECT_EQ(p.base_snapshot_id, snap.snapshot_id);
    EXPECT_EQ(p.from_state_seq, ++seq);
    EXPECT_EQ(p.to_state_seq, seq);
    EXPECT_TRUE(p.attrs.empty());
    EXPECT_FALSE(p.attrs_base_len);
    if (const auto* sb = std::get_if<PatchOp::AppendScrollback>(&p.ops[0].value)) {
      EXPECT_FALSE(screen_part) << "scrollback patches come first";
      EXPECT_EQ(p.ops.size(), 1u);
      appended += sb->rows.size();
    } else {
      screen_part = true;
      for (const auto& op : p.ops) {
        const auto& r = std::get<PatchOp::ReplaceRow>(op.value);
        filled[r.row] = r.line.value();
      }
    }
  }
  EXPECT_EQ(appended, 40u);
  EXPECT_EQ(filled, screen);
  EXPECT_EQ(core.state_seq(), seq);
  ASSERT_EQ(core.patch_history().size(), seq);
  // wire[0] is the snapshot, so history entry i matches wire[i + 1]. The follow-up patches are
  // kept in the history like those of a feed.
  for (std::size_t i = 0; i < seq; ++i) {
    EXPECT_EQ(PlainMsg{core.patch_history()[i].patch()}, wire[i + 1]);
    EXPECT_EQ(core.patch_history()[i].encoded_len, wire_len(wire[i + 1]));
  }
}

// A run id sized so that the 80x24 core's next snapshot message is `target` bytes long.
TerminalCore core_with_snapshot_of(std::size_t target) {
  auto probe_len = [](std::size_t run_id_len) {
    TerminalCore probe(TerminalCoreConfig{std::string(run_id_len, 'r'), 4096, 80, 24});
    feed(probe, "some text");
    return wire_len(PlainMsg{snapshot::current_snapshot(probe)});
  };
  // The probe's run id must already be long, because the length prefix of an encoded string grows
  // with the string. At this size the probe and the final id use the same prefix width.
  const std::size_t base = 900'000;
  // Whatever the probe takes beyond its run id is overhead. Were that 1000 bytes, a target of
  // 983040 would give 900000 + 983040 - 901000 = 982040 characters.
  const std::size_t len = base + target - probe_len(base);
  TerminalCore core(TerminalCoreConfig{std::string(len, 'r'), 4096, 80, 24});
  feed(core, "some text");
  EXPECT_EQ(wire_len(PlainMsg{snapshot::current_snapshot(core)}), target);
  return core;
}

TEST(TerminalCoreSnapshot, BudgetBoundary) {
  {
    TerminalCore core = core_with_snapshot_of(kRelayBudget);
    auto msgs = core.snapshot_messages(false);
    ASSERT_TRUE(msgs);
    ASSERT_EQ(msgs->size(), 1u);
    EXPECT_EQ(wire_len(msgs->front()), kRelayBudget);
    EXPECT_FALSE(snapshot_of(msgs->front()).screen_rows[0].cells.empty());
  }
  {
    TerminalCore core = core_with_snapshot_of(kRelayBudget + 1);
    auto msgs = core.snapshot_messages(false);
    ASSERT_TRUE(msgs);
    ASSERT_GE(msgs->size(), 2u);
    EXPECT_TRUE(snapshot_of(msgs->front()).screen_rows[0].cells.empty());
    EXPECT_EQ(snapshot_of(msgs->front()).state_seq, 0u);
    // One message is the snapshot and the others are patches of one sequence step each.
    EXPECT_EQ(core.state_seq(), msgs->size() - 1);
    over_the_wire(*msgs);
  }
}

TEST(TerminalCoreSnapshot, CellLessSnapshotTooLargeFails) {
  // The run id alone is longer than the 983040-byte budget, so dropping the cells cannot help.
  TerminalCore core(TerminalCoreConfig{std::string(990'000, 'r'), 4096, 80, 24});
  const std::size_t size = [&] {
    auto s = snapshot::current_snapshot(core);
    for (auto& row : s.screen_rows) row.cells.clear();
    // Both numbers are part of the encoding, so they are set to what the split form would send;
    // otherwise the size expected in the error message could be off.
    s.snapshot_id = 1;
    s.state_seq = 0;
    return wire_len(PlainMsg{s});
  }();
  auto msgs = core.snapshot_messages(false);
  ASSERT_FALSE(msgs);
  EXPECT_EQ(msgs.error().message,
            fmt::format("terminal bootstrap snapshot exceeds relay budget: {} > 983040", size));
  // Nothing could be compacted: the core is unchanged.
  EXPECT_FALSE(core.snapshot_issued());
  EXPECT_EQ(core.snapshot_id(), 1u);
}

TEST(TerminalCoreSnapshot, CompactionRescuesAnOversizedSnapshot) {
  // A run id so long that the full attribute table no longer fits beside it; the patches carry
  // one new entry each and fit.
  TerminalCore core(TerminalCoreConfig{std::string(970'000, 'r'), 4096, 80, 4});
  core.incremental_attrs->store(true);
  for (int f = 0; f < 10; ++f) {
    std::string s = "\x1b[1;1H";
    // The colour wraps at 256, so from there on bold keeps the entries different: 0 to 255 plain
    // and 0 to 43 bold make 300, and 301 with the default.
    for (int i = f * 30; i < f * 30 + 30; ++i) {
      s += fmt::format("\x1b[38;5;{}m{}X", i % 256, i >= 256 ? "\x1b[1m" : "");
    }
    ASSERT_TRUE(core.feed_vt_bytes_transport_batch(bytes_of(s)));
  }
  // Only the last colour stays on the screen.
  ASSERT_TRUE(
      core.feed_vt_bytes_transport_batch(bytes_of("\x1b[1;1H\x1b[K\x1b[1;1H\x1b[38;5;43mX")));
  // Plain colour 7 came early in the first round, so this text reuses a low entry, while the X on
  // row 0 is bold 43 (299 % 256), the last one added. Row 1 thus has the lower id, which lets the
  // check below tell the old table order from the order on the screen.
  feed(core, "\x1b[2;1H\x1b[0;38;5;7mkept\x1b[0m");
  const std::size_t before = core.attrs().size();
  ASSERT_GT(before, 300u);
  // Copied by value, since compaction renumbers the entries and the ids in the cells.
  const auto kept_attr = core.attrs()[core.mirror_row(1).cells[0].attr_id];
  const auto top_attr = core.attrs()[core.mirror_row(0).cells[0].attr_id];
  const std::uint64_t history_before = core.patch_history().size();
  ASSERT_GT(history_before, 0u);

  auto msgs = core.snapshot_messages(false);
  ASSERT_TRUE(msgs) << msgs.error().message;
  auto wire = over_the_wire(*msgs);
  const auto& s = snapshot_of(wire[0]);
  // Entry 0 is still the default; only the used entries are left, in their old order.
  ASSERT_LT(core.attrs().size(), before);
  EXPECT_EQ(core.attrs()[0], protocol::CellAttr{});
  EXPECT_EQ(s.attrs, core.attrs());
  ASSERT_EQ(core.attrs().size(), 3u);
  EXPECT_EQ(core.attrs()[core.mirror_row(1).cells[0].attr_id], kept_attr);
  EXPECT_EQ(core.attrs()[core.mirror_row(0).cells[0].attr_id], top_attr);
  EXPECT_LT(core.mirror_row(1).cells[0].attr_id, core.mirror_row(0).cells[0].attr_id);
  EXPECT_EQ(core.attrs_sent_len(), core.attrs().size());
  EXPECT_EQ(s.snapshot_id, 1u);
  // The next feed still follows.
  Replica app;
  app.apply_all(wire);
  // Magenta needs a fourth entry in the compacted table. Replica fails on a cell whose attribute
  // is outside its own table, so this shows that core and app agree on the new numbering.
  app.apply_all(over_the_wire(feed(core, "\x1b[3;1H\x1b[35mnew")));
  EXPECT_FALSE(app.needs_snapshot);
  EXPECT_EQ(app.screen, core.mirror_rows());
}

TEST(TerminalCoreSnapshot, DebugSnapshot) {
  TerminalCore core = make_core(10, 3);
  feed(core, numbered_lines(7));
  core.frozen() = true;
  TerminalDebugSnapshot d = core.debug_snapshot();
  // Seven lines and the blank one after them make 8 rows, of which 3 stay on the screen and 5 are
  // scrolled out.
  EXPECT_EQ(d, (TerminalDebugSnapshot{5, 5, core.state_seq(), 10, 3, true, false}));
  feed(core, "\x1b[?1049h");
  d = core.debug_snapshot();
  EXPECT_TRUE(d.alt);
  // The alternate screen has no scrollback of its own, but the rows the core kept from the normal
  // screen stay.
  EXPECT_EQ(d.vt_scrollback, 0u);
  EXPECT_EQ(d.core_history, 5u);
}

}  // namespace
}  // namespace velomink::terminal_core::test
