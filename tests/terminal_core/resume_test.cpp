// Resume: up to date, replay (merged where possible) or snapshot, with the replay's limits of
// 128 patches and 512 KiB.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::ResumeAcceptMode;
using protocol::ResumeV2;

// The run id and epoch come from the core itself, so the applied sequence number alone decides the
// answer. Cases about a wrong id build their own ResumeV2.
ResumeV2 resume_at(const TerminalCore& core, std::uint64_t applied) {
  return ResumeV2{core.terminal_run_id(), applied, core.snapshot_id(), "s1", 0};
}

// `n` feeds of one patch each (the cursor moves back and forth).
void small_patches(TerminalCore& core, int n) {
  // The parity of state_seq picks the byte: at 0 an "a" moves the cursor from column 0 to 1, at 1
  // a backspace brings it back. Each feed thus has a cursor change to send, and the text stays
  // clear of the right edge, where it could wrap or scroll. This counts on one feed raising
  // state_seq by exactly one.
  for (int i = 0; i < n; ++i) feed(core, (core.state_seq() % 2) ? "\b" : "a");
}

struct Answer {
  ResumeAcceptMode mode;
  std::uint64_t target;
  std::vector<PlainMsg> rest;
};

Answer answer(TerminalCore& core, const ResumeV2& r) {
  auto msgs = resume_answer(core, r);
  EXPECT_TRUE(msgs);
  if (!msgs) return {};
  // The round trip also checks encoded length and relay budget. The accept record must come first;
  // what follows it is copied into `rest`, because `wire` ends with this call.
  auto wire = over_the_wire(*msgs);
  const auto* accepted = wire.at(0).get_if<protocol::ResumeAcceptedV2>();
  EXPECT_NE(accepted, nullptr);
  return Answer{accepted->mode, accepted->target_state_seq,
                std::vector<PlainMsg>(wire.begin() + 1, wire.end())};
}

TEST(TerminalCoreResume, UpToDate) {
  TerminalCore core = make_core(10, 2);
  small_patches(core, 5);
  const auto a = answer(core, resume_at(core, 5));
  EXPECT_EQ(a.mode, ResumeAcceptMode::UpToDate);
  EXPECT_EQ(a.target, 5u);
  EXPECT_TRUE(a.rest.empty());
  EXPECT_EQ(core.patch_history().size(), 5u);
}

TEST(TerminalCoreResume, ReplayMergesNeighbours) {
  TerminalCore core = make_core(10, 2);
  small_patches(core, 43);
  const auto history = core.patch_history();
  const auto a = answer(core, resume_at(core, 40));
  EXPECT_EQ(a.mode, ResumeAcceptMode::ReplayingPatches);
  EXPECT_EQ(a.target, 43u);
  ASSERT_EQ(a.rest.size(), 1u);
  const auto& p = patch_of(a.rest[0]);
  EXPECT_EQ(p.from_state_seq, 41u);
  EXPECT_EQ(p.to_state_seq, 43u);
  std::vector<protocol::PatchOp> ops;
  // history[i] holds the patch for sequence i + 1, so indices 40 to 42 are patches 41, 42 and 43,
  // the ones missed by an app that stopped at 40. Their operations must keep the old order, since
  // the last cursor position has to win.
  for (std::size_t i = 40; i < 43; ++i) {
    const auto kept = history[i].patch();
    ops.insert(ops.end(), kept.ops.begin(), kept.ops.end());
  }
  EXPECT_EQ(p.ops, ops);
  // A replay changes nothing in the core.
  EXPECT_EQ(core.state_seq(), 43u);
  EXPECT_EQ(core.patch_history().size(), 43u);
}

TEST(TerminalCoreResume, PatchesWithAttributeBaseAreReplayedOneByOne) {
  TerminalCore core = make_core(10, 2);
  core.incremental_attrs->store(true);
  for (int i = 0; i < 3; ++i) feed(core, fmt::format("\x1b[3{}mx", i + 1));
  const auto a = answer(core, resume_at(core, 0));
  EXPECT_EQ(a.mode, ResumeAcceptMode::ReplayingPatches);
  ASSERT_EQ(a.rest.size(), 3u);
  // A patch with attrs_base_len makes the app cut its attribute table to that length before
  // appending, so its effect depends on the table at that very step. Three feeds with a new colour
  // each give three such patches, which stay separate under the numbers 1, 2 and 3.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(patch_of(a.rest[i]).from_state_seq, i + 1);
    EXPECT_TRUE(patch_of(a.rest[i]).attrs_base_len);
  }
  // With incremental attributes switched off since, the same resume needs a snapshot.
  core.incremental_attrs->store(false);
  const auto b = answer(core, resume_at(core, 0));
  EXPECT_EQ(b.mode, ResumeAcceptMode::SendingSnapshot);
}

TEST(TerminalCoreResume, WhenASnapshotIsNeeded) {
  struct Case {
    const char* name;
    int patches;
    std::function<ResumeV2(const TerminalCore&)> resume;
    ResumeAcceptMode want;
  };
  // Resuming at 200 - 128 = 72 leaves patches 73 to 200, which is 128 and still replayed, while 71
  // leaves 129 and gets a snapshot. The id cases keep the applied number at 5, equal to the
  // core's, so that the id alone rules out the up-to-date answer.
  const Case cases[] = {
      {"missed patch acknowledged away", 45, [](const TerminalCore& c) { return resume_at(c, 40); },
       ResumeAcceptMode::SendingSnapshot},
      {"128 patches", 200, [](const TerminalCore& c) { return resume_at(c, 200 - 128); },
       ResumeAcceptMode::ReplayingPatches},
      {"129 patches", 200, [](const TerminalCore& c) { return resume_at(c, 200 - 129); },
       ResumeAcceptMode::SendingSnapshot},
      {"no run id", 5,
       [](const TerminalCore& c) {
         return ResumeV2{std::nullopt, 5, c.snapshot_id(), "s1", 0};
       },
       ResumeAcceptMode::SendingSnapshot},
      {"no snapshot id", 5,
       [](const TerminalCore& c) {
         return ResumeV2{c.terminal_run_id(), 5, std::nullopt, "s1", 0};
       },
       ResumeAcceptMode::SendingSnapshot},
      {"another run", 5,
       [](const TerminalCore& c) {
         return ResumeV2{"other", 5, c.snapshot_id(), "s1", 0};
       },
       ResumeAcceptMode::SendingSnapshot},
      {"another epoch", 5,
       [](const TerminalCore& c) {
         return ResumeV2{c.terminal_run_id(), 5, 9, "s1", 0};
       },
       ResumeAcceptMode::SendingSnapshot},
      {"ahead of the core", 5, [](const TerminalCore& c) { return resume_at(c, 6); },
       ResumeAcceptMode::SendingSnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalCore core = make_core(10, 2);
    small_patches(core, c.patches);
    // Acknowledging 41 lets the core drop the patches up to it, and a resume at 40 needs 41 first.
    // Five missed patches are far below the replay limit, so the absent patch is what forces the
    // snapshot.
    if (std::string_view(c.name) == "missed patch acknowledged away") {
      core.ack_render(protocol::RenderAckV2{"run1", 1, 41});
    }
    const std::uint64_t epoch = core.snapshot_id();
    const auto a = answer(core, c.resume(core));
    EXPECT_EQ(a.mode, c.want);
    EXPECT_EQ(a.target, core.state_seq());
    if (c.want == ResumeAcceptMode::SendingSnapshot) {
      ASSERT_FALSE(a.rest.empty());
      const auto& s = snapshot_of(a.rest[0]);
      EXPECT_TRUE(s.reset_app_cache);
      EXPECT_EQ(s.snapshot_id, epoch);  // the first snapshot of these cores keeps its id
      EXPECT_EQ(a.target, s.state_seq);
    } else {
      ASSERT_FALSE(a.rest.empty());
      EXPECT_EQ(patch_of(a.rest.back()).to_state_seq, core.state_seq());
    }
  }
}

// Feeds of one set_title patch each; the last title is sized so that the messages of the
// patches after state `from` add up to exactly `total` bytes.
void title_patches(TerminalCore& core, int n, std::size_t total) {
  // About 4 KiB each, so that the last one has room to land the total exactly.
  for (int i = 0; i < n - 1; ++i)
    feed(core, fmt::format("\x1b]2;{}{}\x07", i, std::string(3996, 't')));
  std::size_t sum = 0;
  for (const auto& h : core.patch_history()) sum += h.encoded_len;
  // A probe title gives the size of the last patch; then the title is cut to fit `total`.
  TerminalCore probe = core;
  feed(probe, "\x1b]2;" + std::string(3000, 'u') + "\x07");
  const std::size_t probe_len = probe.patch_history().back().encoded_len;
  const std::size_t want_last = total - sum;
  // probe_len without its 3000 title bytes is the fixed overhead. The last message must be longer
  // than that, or the unsigned title length below would wrap round.
  ASSERT_GT(want_last, probe_len - 3000);
  // One title character is one encoded byte, so a difference in size carries straight over to the
  // title: if the probe took 3100 bytes and 3500 were wanted, the title would get 3000 + 3500 -
  // 3100 = 3400 characters.
  feed(core, "\x1b]2;" + std::string(3000 + want_last - probe_len, 'u') + "\x07");
  sum = 0;
  for (const auto& h : core.patch_history()) sum += h.encoded_len;
  ASSERT_EQ(sum, total);
}

TEST(TerminalCoreResume, ReplayLimitOf512KiB) {
  for (const std::size_t total : {kMaxReplayBytes, kMaxReplayBytes + 1}) {
    SCOPED_TRACE(total);
    TerminalCore core = make_core(10, 2);
    // With 128 patches the count is right at its own limit, so the one byte between the two totals
    // decides the mode.
    title_patches(core, 128, total);
    const auto a = answer(core, resume_at(core, 0));
    EXPECT_EQ(a.mode, total <= kMaxReplayBytes ? ResumeAcceptMode::ReplayingPatches
                                               : ResumeAcceptMode::SendingSnapshot);
    // Each patch alone is small; merged they fill as few budget-sized messages as possible.
    if (a.mode == ResumeAcceptMode::ReplayingPatches) {
      ASSERT_EQ(a.rest.size(), 1u);
      // Merging does not drop titles that a later one overrides: the operations of all 128 patches
      // stay.
      EXPECT_EQ(patch_of(a.rest[0]).ops.size(), 128u);
    }
  }
}

TEST(TerminalCoreResume, ReplayedStateEqualsAFreshSnapshot) {
  TerminalCore core = make_core(20, 5);
  Replica app;
  ASSERT_TRUE(app.apply_all(over_the_wire(*core.snapshot_messages(false))));
  for (int i = 0; i < 5; ++i)
    app.apply_all(over_the_wire(feed(core, fmt::format("line {}\r\n", i))));
  const std::uint64_t seen = app.state_seq;
  // Disconnected: the app misses these.
  feed(core, "\x1b[31mred\x1b[0m and more\r\n\x1b]2;title\x07\x1b[?2004h");
  feed(core, "\x1b[2;3Hx\x1b[?25l");
  ASSERT_GT(core.state_seq(), seen);
  auto a = answer(core, ResumeV2{app.run_id, seen, app.snapshot_id, "s1", 0});
  ASSERT_EQ(a.mode, ResumeAcceptMode::ReplayingPatches);
  ASSERT_TRUE(app.apply_all(a.rest));
  EXPECT_FALSE(app.needs_snapshot);
  EXPECT_EQ(app.state_seq, a.target);

  Replica fresh;
  // This snapshot opens a new epoch, so it is taken after the replay has been applied to the old
  // one.
  ASSERT_TRUE(fresh.apply_all(over_the_wire(*core.snapshot_messages(true))));
  EXPECT_EQ(app.screen, fresh.screen);
  EXPECT_EQ(app.cursor, fresh.cursor);
  EXPECT_EQ(app.title, fresh.title);
  EXPECT_EQ(app.modes, fresh.modes);
  EXPECT_EQ(app.cols, fresh.cols);
  EXPECT_EQ(app.rows, fresh.rows);
}

}  // namespace
}  // namespace velomink::terminal_core::test
