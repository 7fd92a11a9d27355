// Patch budgeting: the relay budget boundary, sequence numbers, history capacity, the
// attribute entries a patch carries, and the batch's message order.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::PatchOp;

PatchOp title_op(std::size_t len) {
  return PatchOp{PatchOp::SetTitle{std::string(len, 't')}};
}

// The message size of the next patch of `core` carrying `ops` (no attributes pending).
std::size_t next_patch_len(const TerminalCore& core, const std::vector<PatchOp>& ops) {
  TerminalPatchV2 p;
  p.terminal_run_id = core.terminal_run_id();
  p.base_snapshot_id = core.snapshot_id();
  p.from_state_seq = p.to_state_seq = core.state_seq() + 1;
  p.ops = ops;
  return wire_len(PlainMsg{p});
}

// Two title operations whose one patch is exactly `target` bytes with its envelope.
std::vector<PatchOp> two_titles_of(const TerminalCore& core, std::size_t target) {
  std::vector<PatchOp> ops{title_op(1000), title_op(500'000)};
  const std::size_t now = next_patch_len(core, ops);
  ops[1] = title_op(500'000 + target - now);
  EXPECT_EQ(next_patch_len(core, ops), target);
  return ops;
}

TEST(TerminalCoreBudget, BoundaryOfOnePatch) {
  {
    TerminalCore core = make_core();
    auto ops = two_titles_of(core, kRelayBudget);
    EXPECT_TRUE(vt_sync::patch_fits(core, ops));
    auto patches = vt_sync::split_batch_to_budget(core, ops);
    ASSERT_TRUE(patches);
    ASSERT_EQ(patches->size(), 1u);
    EXPECT_EQ(wire_len(PlainMsg{(*patches)[0]}), kRelayBudget);
    EXPECT_EQ(core.patch_history().back().encoded_len, kRelayBudget);
  }
  {
    TerminalCore core = make_core();
    auto ops = two_titles_of(core, kRelayBudget + 1);
    EXPECT_FALSE(vt_sync::patch_fits(core, ops));
    auto patches = vt_sync::split_batch_to_budget(core, ops);
    ASSERT_TRUE(patches);
    ASSERT_EQ(patches->size(), 2u);
    EXPECT_EQ((*patches)[0].ops, std::vector<PatchOp>{ops[0]});
    EXPECT_EQ((*patches)[1].ops, std::vector<PatchOp>{ops[1]});
    EXPECT_EQ((*patches)[0].to_state_seq, 1u);
    EXPECT_EQ((*patches)[1].from_state_seq, 2u);
    for (const auto& h : core.patch_history())
      EXPECT_EQ(h.encoded_len, wire_len(PlainMsg{h.patch()}));
  }
  {
    TerminalCore core = make_core();
    std::vector<PatchOp> one{title_op(900'000)};
    one[0] = title_op(900'000 + kRelayBudget + 1 - next_patch_len(core, one));
    auto patches = vt_sync::split_batch_to_budget(core, one);
    ASSERT_FALSE(patches);
    EXPECT_EQ(patches.error().message, "single terminal patch operation exceeds relay budget");
    EXPECT_EQ(core.state_seq(), 0u);
  }
  TerminalCore core = make_core();
  auto none = vt_sync::split_batch_to_budget(core, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Fills a 4096-column screen: each row is far too big for many to share a patch.
std::string wide_fill(std::size_t rows, char c) {
  std::string s;
  for (std::size_t r = 0; r < rows; ++r)
    s += fmt::format("\x1b[{};1H{}", r + 1, std::string(4096, c));
  return s;
}

TEST(TerminalCoreBudget, FeedsNumberTheirPatchesConsecutively) {
  TerminalCore core = make_core(4096, 64);
  auto first = over_the_wire(feed(core, wide_fill(64, 'q')));
  ASSERT_GE(first.size(), 2u);
  std::uint64_t seq = 0;
  for (const auto& m : first) {
    const auto& p = patch_of(m);
    EXPECT_EQ(p.from_state_seq, seq + 1);
    EXPECT_EQ(p.to_state_seq, seq + 1);
    seq = p.to_state_seq;
    // Each patch is as large as the budget allows: one more row would not have fitted.
    EXPECT_LE(wire_len(m), kRelayBudget);
  }
  auto second = feed(core, "\x1b[1;1Hz");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(patch_of(second[0]).from_state_seq, seq + 1);
  EXPECT_EQ(core.state_seq(), seq + 1);
  EXPECT_EQ(core.patch_history().size(), first.size() + 1);
}

TEST(TerminalCoreBudget, HistoryCapacity) {
  TerminalCore core = make_core(10, 2, 4096);
  for (int i = 0; i < 4097; ++i) feed(core, i % 2 == 0 ? "a" : "\b");
  ASSERT_EQ(core.state_seq(), 4097u);
  ASSERT_EQ(core.patch_history().size(), 4096u);
  EXPECT_EQ(core.patch_history().front().head.from_state_seq, 2u);
  EXPECT_EQ(core.patch_history().back().head.to_state_seq, 4097u);

  TerminalCore none = make_core(10, 2, 0);
  feed(none, "a");
  EXPECT_EQ(none.state_seq(), 1u);
  EXPECT_TRUE(none.patch_history().empty());
}

TEST(TerminalCoreBudget, HistoryDropsPatchesTooFarBackToReplay) {
  // Every patch carries a 900 KB run id; with no acknowledgement the history would hold 4096 of
  // them. Patches more than 16 MiB back can never be replayed (a replay stops at 512 KiB), so
  // the history lets them go.
  TerminalCore core(TerminalCoreConfig{std::string(900'000, 'r'), 4096, 10, 2});
  for (int i = 0; i < 25; ++i) feed(core, i % 2 ? "\b" : "a");
  ASSERT_EQ(core.state_seq(), 25u);
  std::size_t bytes = 0;
  for (const auto& h : core.patch_history()) bytes += h.encoded_len;
  EXPECT_LE(bytes, kMaxHistoryBytes);
  EXPECT_LT(core.patch_history().size(), 25u);
  EXPECT_GT(bytes + core.patch_history().front().encoded_len, kMaxHistoryBytes);
  EXPECT_EQ(core.patch_history().back().head.to_state_seq, 25u);
  // Acknowledgements still trim what is left.
  core.ack_render(protocol::RenderAckV2{core.terminal_run_id(), 1, 24});
  ASSERT_EQ(core.patch_history().size(), 1u);
}

TEST(TerminalCoreBudget, AttributeEntriesRideInTheFirstPatch) {
  for (const bool incremental : {true, false}) {
    SCOPED_TRACE(incremental);
    TerminalCore core = make_core(4096, 32);
    core.incremental_attrs->store(incremental);
    feed(core, "\x1b[31mr\x1b[0m");
    ASSERT_EQ(core.attrs_sent_len(), 2u);
    // Three new attributes on wide rows that need several patches.
    auto msgs = feed(core, "\x1b[32m" + wide_fill(32, 'g') + "\x1b[1;1H\x1b[33my\x1b[34mb");
    ASSERT_GE(msgs.size(), 2u);
    const auto& first = patch_of(msgs[0]);
    if (incremental) {
      ASSERT_TRUE(first.attrs_base_len);
      EXPECT_EQ(*first.attrs_base_len, 2u);
      EXPECT_EQ(first.attrs.size(), 3u);
    } else {
      EXPECT_FALSE(first.attrs_base_len);
      EXPECT_EQ(first.attrs, core.attrs());
    }
    EXPECT_EQ(core.attrs().size(), 5u);
    for (std::size_t i = 1; i < msgs.size(); ++i) {
      EXPECT_TRUE(patch_of(msgs[i]).attrs.empty());
      EXPECT_FALSE(patch_of(msgs[i]).attrs_base_len);
    }
    // No new attribute: nothing carried.
    auto plain = feed(core, "\x1b[31mr");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_TRUE(patch_of(plain[0]).attrs.empty());
    EXPECT_FALSE(patch_of(plain[0]).attrs_base_len);
  }
}

TEST(TerminalCoreBudget, AttributesAloneWhenTheyCannotShareAPatch) {
  // A long run id makes every patch large: the whole attribute table and the changed row fit
  // alone but not together.
  TerminalCore core(TerminalCoreConfig{std::string(770'000, 'r'), 4096, 2048, 4});
  std::string s;
  for (int i = 0; i < 2048; ++i) s += fmt::format("\x1b[38;2;{};{};1mX", i & 0xff, i >> 8);
  auto msgs = over_the_wire(feed(core, s));
  ASSERT_EQ(msgs.size(), 2u);
  const auto& attrs_only = patch_of(msgs[0]);
  EXPECT_TRUE(attrs_only.ops.empty());
  EXPECT_EQ(attrs_only.attrs.size(), 2049u);
  const auto& rest = patch_of(msgs[1]);
  EXPECT_TRUE(rest.attrs.empty());
  EXPECT_FALSE(rest.ops.empty());
  EXPECT_EQ(rest.from_state_seq, 2u);
}

TEST(TerminalCoreBudget, SingleScrolledRowTooLargeFailsTheFeed) {
  TerminalCore core(TerminalCoreConfig{std::string(950'000, 'r'), 4096, 4096, 2});
  auto ok = core.feed_vt_bytes_transport_batch(bytes_of("x"));
  ASSERT_TRUE(ok);
  auto failed = core.feed_vt_bytes_transport_batch(bytes_of(std::string(4096, 'y') + "\r\n\r\n"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "single terminal scrollback row exceeds relay budget");
  // The screen and the mirror moved on; the core stays usable.
  EXPECT_EQ(core.retained_rows().size(), 2u);
  EXPECT_TRUE(core.feed_vt_bytes_transport_batch(bytes_of("z")));
}

TEST(TerminalCoreBudget, IntoMessagesKeepsOrder) {
  TerminalFeedBatch batch;
  batch.messages.push_back(PlainMsg{TerminalSnapshotV2{}});
  batch.messages.push_back(PlainMsg{protocol::ResizeAckV2{9}});
  for (std::uint64_t i = 1; i <= 3; ++i) {
    TerminalPatchV2 p;
    p.from_state_seq = p.to_state_seq = i;
    batch.patches.push_back(p);
  }
  auto msgs = std::move(batch).into_messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_TRUE(msgs[0].get_if<TerminalSnapshotV2>());
  EXPECT_TRUE(msgs[1].get_if<protocol::ResizeAckV2>());
  for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(patch_of(msgs[1 + i]).from_state_seq, i);
}

}  // namespace
}  // namespace velomink::terminal_core::test
