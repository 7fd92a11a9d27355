// The output task's pure decisions: output batching, the settle window, the gate, the exit
// code, the resume mode and the sealing of one message (with the oversized workspace answer).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "protocol/frame.hpp"
#include "relay/secure/secure_session.hpp"
#include "relay/session/output_pipeline.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using protocol::PlainMsgKind;

// Every call below is given its time explicitly, so the tests read no clock and never sleep. All
// times are offsets from this fixed point.
const OutputTime t0{std::chrono::seconds(1000)};

// The parentheses matter: with braces this would ask for a list of two elements, as `next` does
// further down.
base::Bytes bytes(std::size_t n) {
  return base::Bytes(n, 'x');
}

TEST(SessionOutputBatching, FirstChunkSetsTheDeadlineAndLaterChunksJoinIt) {
  OutputBatching b;
  // The return value says whether the batch must go out now because of its size. A false leaves
  // the flush to the deadline, which is fixed at 250 ms after the first chunk, so steady output
  // cannot postpone it forever.
  EXPECT_FALSE(b.add_output(bytes(100), t0));
  EXPECT_EQ(b.flush_deadline(), t0 + 250ms);
  EXPECT_FALSE(b.add_output(bytes(100), t0 + 200ms));
  EXPECT_EQ(b.flush_deadline(), t0 + 250ms) << "a later chunk must not move the deadline";
  // The deadline itself counts as due: 249 ms is too early, 250 ms is enough.
  EXPECT_FALSE(b.flush_due(t0 + 249ms));
  EXPECT_TRUE(b.flush_due(t0 + 250ms));
  EXPECT_EQ(b.take_pending().size(), 200u);
  // Taking the batch also clears the deadline, so an idle batcher has no timer to wait for, and a
  // second take gives an empty buffer rather than failing.
  EXPECT_FALSE(b.flush_deadline());
  EXPECT_EQ(b.pending_size(), 0u);
  EXPECT_TRUE(b.take_pending().empty());
}

TEST(SessionOutputBatching, ARecycledBufferCarriesTheNextBatchAndNothingOfTheLast) {
  OutputBatching b;
  b.add_output(bytes(kOutputFlushBytes), t0);
  base::Bytes first = b.take_pending();
  // The address is noted before the move, because `first` gives up its memory on the next line.
  // Comparing it later proves reuse, which equal contents alone could not.
  const auto* memory = first.data();
  b.recycle(std::move(first));
  // Nothing pending: nothing to take, and the kept buffer stays kept.
  EXPECT_TRUE(b.take_pending().empty());
  const base::Bytes next{'a', 'b'};
  b.add_output(next, t0 + 1s);
  EXPECT_EQ(b.pending_size(), 2u);
  const base::Bytes second = b.take_pending();
  EXPECT_EQ(second, next);
  EXPECT_EQ(second.data(), memory) << "the next batch should fill the recycled memory";

  // A buffer far beyond an ordinary batch is let go rather than kept.
  base::Bytes huge(8 * kOutputFlushBytes, 'y');
  // Only the outcome is checked here: whatever happens to the large buffer, none of its 'y' bytes
  // may show up in the next batch.
  b.recycle(std::move(huge));
  b.add_output(next, t0 + 2s);
  EXPECT_EQ(b.take_pending(), next);
}

TEST(SessionOutputBatching, FlushesAtOnceWhenTheByteBoundIsReached) {
  OutputBatching b;
  // The three chunks add up to one byte short and then exactly the bound: 253,951 + 8,192 =
  // 262,143 returns false, and one more byte makes 262,144 and returns true. All fall within 2 ms,
  // so the deadline plays no part.
  EXPECT_FALSE(b.add_output(bytes(kOutputFlushBytes - 8193), t0));
  EXPECT_FALSE(b.add_output(bytes(8192), t0 + 1ms));
  EXPECT_TRUE(b.add_output(bytes(1), t0 + 2ms)) << "exactly 262,144 pending bytes flush";
}

// The settle window opened at t0 with output chunks at the given offsets ends at `ends`.
struct SettleCase {
  const char* name;
  std::vector<std::chrono::milliseconds> chunks;
  // An offset from t0, like the chunk times.
  std::chrono::milliseconds ends;
};

// The window lasts at least 500 ms, and each chunk asks for 100 ms of quiet after it, up to 1500
// ms from the start. A chunk at 100 ms would end it at 200 ms, so 500 ms stands; one at 700 ms
// moves the end to 800 ms. With chunks every 50 ms the last comes at 1450 ms and would give 1550
// ms, which the cap cuts to 1500 ms.
TEST(SessionOutputBatching, SettleWindowStretchesWithOutputUpToItsCap) {
  std::vector<std::chrono::milliseconds> every_50ms;
  for (int ms = 50; ms < 1500; ms += 50) every_50ms.emplace_back(ms);
  const std::vector<SettleCase> cases{
      {"quiet", {}, 500ms},
      {"single chunk at 0.1 s", {100ms}, 500ms},
      {"last chunk at 0.7 s", {100ms, 400ms, 700ms}, 800ms},
      {"chunks every 50 ms", every_50ms, 1500ms},
  };
  for (const auto& c : cases) {
    OutputBatching b;
    b.begin_burst(t0);
    // The 700 ms chunk arrives after the earlier end of 500 ms and still extends the window, since
    // passing time closes nothing by itself: the window stays open until `take_settle_due` or
    // `end_burst` closes it.
    for (auto at : c.chunks) b.add_output(bytes(10), t0 + at);
    EXPECT_EQ(b.burst_deadline(), t0 + c.ends) << c.name;
  }
}

TEST(SessionOutputBatching, SettleTimerFiresOnlyAtTheCurrentEnd) {
  OutputBatching b;
  b.begin_burst(t0);
  b.begin_burst(t0 + 300ms);  // a second window replaces the first
  EXPECT_FALSE(b.take_settle_due(t0 + 500ms)) << "the first window's end has moved";
  EXPECT_TRUE(b.burst_open());
  // The second window began at 300 ms, so it ends at 800 ms. A true result also closes the window,
  // which is why the settle action can run only once per window.
  EXPECT_TRUE(b.take_settle_due(t0 + 800ms));
  EXPECT_FALSE(b.burst_open());
  EXPECT_FALSE(b.burst_started_at());
  EXPECT_FALSE(b.take_settle_due(t0 + 900ms)) << "a closed window never fires";

  b.begin_burst(t0);
  // Ending a window by hand closes it without firing, and with no output pending there is no
  // deadline left.
  b.end_burst();
  EXPECT_FALSE(b.burst_open());
  EXPECT_FALSE(b.next_deadline());
  b.add_output(bytes(1), t0);
  // The settle end would be 510 ms here, so the flush deadline of 250 ms set by the earlier chunk
  // wins.
  b.begin_burst(t0 + 10ms);
  EXPECT_EQ(b.next_deadline(), t0 + 250ms) << "the earlier of flush and settle";
}

PlainMsg snapshot(bool reset) {
  protocol::TerminalSnapshotV2 s;
  s.reset_app_cache = reset;
  return PlainMsg{s};
}
PlainMsg patch() {
  return PlainMsg{protocol::TerminalPatchV2{}};
}
PlainMsg ack() {
  return PlainMsg{protocol::InputAckV2{}};
}
PlainMsg exit_msg() {
  return PlainMsg{PlainMsg::ProcessExit{0}};
}
PlainMsg transcript() {
  return PlainMsg{protocol::TranscriptChunkV2{}};
}

std::vector<PlainMsgKind> kinds(const std::vector<PlainMsg>& batch) {
  std::vector<PlainMsgKind> out;
  for (const auto& m : batch) out.push_back(m.kind());
  return out;
}

TEST(SessionOutputGate, AllowsBeforeResumeOnlyTheSessionControlKinds) {
  const std::vector<PlainMsgKind> allowed{
      PlainMsgKind::HelloAckV2,       PlainMsgKind::ProtocolRejectV2,
      PlainMsgKind::ResumeAcceptedV2, PlainMsgKind::ProcessExit,
      PlainMsgKind::InputAckV2,       PlainMsgKind::ResizeAckV2,
      PlainMsgKind::Heartbeat,        PlainMsgKind::CliStatus,
      PlainMsgKind::CliMetadata,      PlainMsgKind::WorkspaceResponse,
      PlainMsgKind::WorkspaceEvent};
  // Walking the whole enum means a newly added kind is expected to be refused until it is put in
  // the list above. This relies on the kinds being numbered from 0 without gaps.
  for (std::size_t i = 0; i < protocol::kPlainMsgKindCount; ++i) {
    const auto kind = static_cast<PlainMsgKind>(i);
    const bool expected = std::find(allowed.begin(), allowed.end(), kind) != allowed.end();
    EXPECT_EQ(allowed_before_resume(kind), expected) << protocol::wire_name(kind);
  }
}

struct GateCase {
  const char* name;
  // The first flag is presence of the app, the second whether it has resumed. Resumed counts only
  // together with presence.
  GateFacts facts;
  std::vector<PlainMsg> batch;
  std::vector<PlainMsgKind> passing;
  // Set when the batch holds a reset snapshot and the app is not both present and resumed. It is
  // set even in the exit case, where the snapshot is still in `passing`.
  bool reset_withheld;
  // True when a process exit opened the gate for a whole batch that would otherwise be filtered.
  // The messages before the exit then pass too, in their original order.
  bool exit_case;
};

TEST(SessionOutputGate, Cases) {
  using K = PlainMsgKind;
  // Three levels show up in the cases: present and resumed passes everything, present but not
  // resumed passes only the kinds allowed before resume, and absent passes nothing, not even an
  // ack. An exit in the batch overrides the last two.
  const std::vector<GateCase> cases{
      {"resumed: everything",
       {true, true},
       {patch(), ack(), snapshot(true)},
       {K::TerminalPatchV2, K::InputAckV2, K::TerminalSnapshotV2},
       false,
       false},
      {"not resumed: patches held, ack sent",
       {true, false},
       {patch(), ack(), transcript()},
       {K::InputAckV2},
       false,
       false},
      {"not resumed: a held reset snapshot is remembered",
       {true, false},
       {snapshot(true)},
       {},
       true,
       false},
      {"not resumed: an ordinary snapshot is not",
       {true, false},
       {snapshot(false)},
       {},
       false,
       false},
      {"absent: all dropped, reset remembered",
       {false, true},
       {snapshot(true), ack()},
       {},
       true,
       false},
      {"not resumed: exit lets the whole batch through",
       {true, false},
       {patch(), exit_msg()},
       {K::TerminalPatchV2, K::ProcessExit},
       false,
       true},
      {"absent: exit lets the whole batch through",
       {false, false},
       {snapshot(true), patch(), exit_msg()},
       {K::TerminalSnapshotV2, K::TerminalPatchV2, K::ProcessExit},
       true,
       true},
      {"resumed flag without presence counts as not resumed",
       {false, true},
       {ack()},
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    const GateOutcome out = gate_batch(c.batch, c.facts);
    EXPECT_EQ(kinds(out.passing), c.passing) << c.name;
    EXPECT_EQ(out.reset_withheld, c.reset_withheld) << c.name;
    EXPECT_EQ(out.exit_case, c.exit_case) << c.name;
  }
}

TEST(SessionOutputGate, ProcessExitCodeAndResumeMode) {
  EXPECT_EQ(process_exit_code(pty::ExitStatus{0, {}}), 0);
  EXPECT_EQ(process_exit_code(pty::ExitStatus{3, {}}), 3);
  // A death by signal has no exit code, and a negative code is treated the same way, so both give
  // an empty result instead of a made-up number.
  EXPECT_EQ(process_exit_code(pty::ExitStatus{{}, "SIGKILL"}), std::nullopt);
  EXPECT_EQ(process_exit_code(pty::ExitStatus{-1, {}}), std::nullopt);

  using M = protocol::ResumeAcceptMode;
  EXPECT_EQ(resume_accept_mode({}), M::UpToDate);
  EXPECT_EQ(resume_accept_mode({patch(), patch()}), M::ReplayingPatches);
  // One snapshot anywhere in the batch decides the mode, even behind a patch. An empty batch means
  // the app already has everything.
  EXPECT_EQ(resume_accept_mode({patch(), snapshot(false)}), M::SendingSnapshot);
}

// Both ends of a test must be built from this same pair. The two keys differ so that mixing them
// up does not go unnoticed.
crypto::SessionKeys test_keys() {
  crypto::SessionKeys keys;
  keys.keys[0].fill(0x11);
  keys.keys[1].fill(0x22);
  return keys;
}

PlainMsg workspace_answer(std::size_t payload) {
  protocol::WorkspaceResponseEnvelope e;
  e.request_id = "req-7";
  e.project_id = "0123456789abcdef0123456789abcdef";
  e.result.value = protocol::WorkspaceResponse{protocol::ContentPage{bytes(payload), {}, false}};
  return PlainMsg{std::move(e)};
}

// Opens the frames in order as the app does.
std::vector<PlainMsg> open_all(const std::vector<base::Bytes>& frames) {
  // One session opens all the frames, so its receiving state carries over from frame to frame and
  // the order of the list matters.
  secure::SecureSession app("room", test_keys(), protocol::Role::App);
  std::vector<PlainMsg> out;
  for (const auto& f : frames) {
    auto frame = protocol::decode_frame(f);
    // The fatal ASSERT macros need a function returning void, so failures here are recorded and
    // the frame is skipped. Callers must check the count before indexing the result.
    EXPECT_TRUE(frame.has_value());
    if (!frame) continue;
    auto msg = app.decode(*frame);
    EXPECT_TRUE(msg.has_value()) << (msg ? "" : msg.error().one_line());
    // There are two layers: decoding may fail, and a successful decode may still yield no message.
    // Only a real message is kept.
    if (msg && *msg) out.push_back(std::move(**msg));
  }
  return out;
}

TEST(SessionOutputSeal, OversizedWorkspaceAnswerBecomesTooLargeErrorWithTheSameIds) {
  secure::SecureSession cli("room", test_keys());
  std::vector<base::Bytes> frames;
  auto small = seal_outbound(cli, workspace_answer(100));
  ASSERT_TRUE(small.has_value());
  frames.push_back(*small);
  // The payload alone is already over the limit. Sealing still succeeds, because the answer is
  // swapped for a small error that the requester can match by its ids.
  auto big = seal_outbound(cli, workspace_answer(kMaxSealedFrameBytes + 10));
  ASSERT_TRUE(big.has_value()) << big.error().one_line();
  EXPECT_LE(big->size(), kMaxSealedFrameBytes);
  frames.push_back(*big);
  auto after = seal_outbound(cli, ack());
  ASSERT_TRUE(after.has_value());
  frames.push_back(*after);
  // The three frames used numbers 1 to 3, leaving 4 as the next. Had the refused attempt taken
  // one, this would be 5 and the app would see a gap.
  EXPECT_EQ(cli.counters().send_seq[0], 4u) << "the refused size check used no sequence number";

  const auto opened = open_all(frames);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], workspace_answer(100));
  const auto* replaced = opened[1].get_if<protocol::WorkspaceResponseEnvelope>();
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->request_id, "req-7");
  EXPECT_EQ(replaced->project_id, "0123456789abcdef0123456789abcdef");
  const auto* error = std::get_if<protocol::WorkspaceError>(&replaced->result.value);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, (protocol::WorkspaceError{protocol::WorkspaceErrorCode::TooLarge,
                                              "workspace response is too large", false}));
  EXPECT_EQ(opened[2].kind(), PlainMsgKind::InputAckV2);
}

TEST(SessionOutputSeal, OtherOversizedMessagesFail) {
  secure::SecureSession cli("room", test_keys());
  protocol::InputAckV2 huge;
  // Only workspace answers have an error to stand in for them, so any other message over the limit
  // has to come back as a failure.
  huge.input_stream_id = std::string(kMaxSealedFrameBytes + 1, 's');
  auto sealed = seal_outbound(cli, PlainMsg{huge});
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(sealed.error().message().starts_with("encoded relay frame exceeds 1048576 bytes"))
      << sealed.error().one_line();
}

// The decision follows the kind sealing gave the error, whatever its words.
TEST(SessionOutputSeal, UnsendableIsDecidedByKind) {
  // Context added on top of the error must not lose its kind.
  EXPECT_TRUE(is_unsendable_message_error(
      base::Error("frame over the limit").with_kind(base::ErrorKind::Unsendable).context("seal")));
  // These two have fitting words but no kind, so they must not match.
  EXPECT_FALSE(is_unsendable_message_error(base::Error("encoded relay frame exceeds 5 bytes: 6")));
  EXPECT_FALSE(is_unsendable_message_error(base::Error("failed to encode PlainMsg")));

  secure::SecureSession cli("room", test_keys());
  // This error comes from the session itself instead of being built by hand, which ties the check
  // to what sealing really returns.
  auto refused = cli.encode_wire(protocol::Direction::CliToApp, PlainMsg{PlainMsg::Heartbeat{}}, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_unsendable_message_error(refused.error())) << refused.error().one_line();
}

}  // namespace
}  // namespace velomink::relay::session
