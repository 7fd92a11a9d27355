// The workspace shell's mirror on the stream "workspace_shell": output, inbound messages,
// input de-duplication and its errors.

#include <gtest/gtest.h>

#include "support.hpp"
#include "terminal_core/workspace_terminal.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using Action = WorkspaceTerminalAction;

// Drives a WorkspaceTerminalHost from both sides, shell bytes through feed_output and app messages
// through handle_message, and checks the stream messages, actions and errors that come back. The
// helpers here wrap inbound messages for the stream and reduce replies to their kind names. Each
// test builds its own host, but the steps within a test share that host's core and input
// de-duplication state, so their order matters: the sequence number one step leaves behind decides
// whether the next input is new, a repeat or a gap.
TerminalStreamV2 on_stream(TerminalStreamMessageV2::Variant v, std::string id = "workspace_shell") {
  return TerminalStreamV2{std::move(id), TerminalStreamMessageV2{std::move(v)}};
}

// The stream named here identifies the input's sender and goes inside the message; the outer
// stream id stays "workspace_shell". The default byte serves tests in which only the sequence
// number counts.
TerminalStreamV2 input(std::string stream, std::uint64_t seq, std::string bytes = "x") {
  return on_stream(TerminalStreamMessageV2::Input{std::move(stream), seq, base::to_bytes(bytes)});
}

// Also checks the outer stream id of every message, so a test that compares kinds covers the
// addressing too.
std::vector<std::string> kinds(const std::vector<TerminalStreamV2>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    EXPECT_EQ(m.stream_id, "workspace_shell");
    out.emplace_back(m.message.kind_name());
  }
  return out;
}

TEST(WorkspaceTerminalHost, OutputBecomesStreamPatches) {
  WorkspaceTerminalHost host(80, 24);
  EXPECT_EQ(host.core().terminal_run_id(), "workspace_shell-run");
  EXPECT_EQ(host.core().patch_history_capacity(), 4096u);
  auto start = stream_messages_from_plain(*host.core().snapshot_messages(false));
  ASSERT_TRUE(start);
  EXPECT_EQ(kinds(*start), std::vector<std::string>{"snapshot"});
  auto out = host.feed_output(bytes_of("$ ls\r\n"));
  ASSERT_TRUE(out);
  EXPECT_EQ(kinds(*out), std::vector<std::string>{"patch"});
  // Wrapped in terminal_stream_v2, each still fits the budget.
  for (const auto& m : *out) over_the_wire({PlainMsg{m}});
  // ESC c is a full reset. The literal is split because c is a hex digit and would otherwise be
  // read as part of the \x1b escape.
  auto reset =
      host.feed_output(bytes_of("\x1b"
                                "c"));
  ASSERT_TRUE(reset);
  // Only the first message is pinned: after a reset the app must get a snapshot before anything
  // else.
  EXPECT_EQ(kinds(*reset).front(), "snapshot");
}

TEST(WorkspaceTerminalHost, InputIsDeliveredOnceAndAcknowledged) {
  WorkspaceTerminalHost host(80, 24);
  struct Step {
    TerminalStreamV2 message;
    std::vector<Action> actions;
    std::uint64_t ack;
  };
  // Each new number must be one above the highest seen. The last step repeats 2 after 3: it yields
  // no action, and its ack carries 3, the highest number accepted, not the 2 that was sent.
  const Step steps[] = {
      {input("s1", 1, "a"), {Action{Action::Input{base::to_bytes("a")}}}, 1},
      {input("s1", 2, "b"), {Action{Action::Input{base::to_bytes("b")}}}, 2},
      {input("s1", 3, "c"), {Action{Action::Input{base::to_bytes("c")}}}, 3},
      {input("s1", 2, "b"), {}, 3},  // a repeat is only acknowledged
  };
  for (const auto& step : steps) {
    auto out = host.handle_message(step.message);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->actions, step.actions);
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(out->messages.size(), 1u);
    const auto* ack = std::get_if<protocol::InputAckV2>(&out->messages[0].message.value);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(*ack, (protocol::InputAckV2{"s1", step.ack}));
  }
  // With 3 as the highest, 4 is due, so 5 is refused. The refusal leaves the highest at 3, and 4
  // remains the next number expected.
  auto gap = host.handle_message(input("s1", 5));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), (WorkspaceTerminalError{WorkspaceTerminalError::InputGap{4, 5}}));
  EXPECT_EQ(gap.error().message(), "workspace terminal input gap: expected 4, got 5");
  EXPECT_EQ(gap.error().debug_string(), "InputGap { expected: 4, received: 5 }");
  EXPECT_EQ(host.input_dedupe().highest(), 3u);
  // A gap on a new stream adopts it from 0.
  auto other = host.handle_message(input("s2", 3));
  // This call fails and still changes state: s2 replaces s1 with nothing received yet, so 1 is due
  // and 3 is a gap.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (WorkspaceTerminalError{WorkspaceTerminalError::InputGap{1, 3}}));
  EXPECT_EQ(host.input_dedupe().stream_id(), "s2");
}

TEST(WorkspaceTerminalHost, ResumeSynchronisesInput) {
  WorkspaceTerminalHost host(20, 4);
  host.feed_output(bytes_of("x"));
  const auto& core = host.core();
  // The run id, state_seq and snapshot id all match the core, so the answer is UpToDate with no
  // content after it. The 7 is the input number for s1 that the host takes over.
  auto out = host.handle_message(on_stream(
      protocol::ResumeV2{core.terminal_run_id(), core.state_seq(), core.snapshot_id(), "s1", 7}));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->actions.empty());
  ASSERT_EQ(kinds(out->messages), std::vector<std::string>{"resume_accepted"});
  EXPECT_EQ(std::get<protocol::ResumeAcceptedV2>(out->messages[0].message.value),
            (protocol::ResumeAcceptedV2{protocol::ResumeAcceptMode::UpToDate, core.state_seq()}));
  // The host itself never received input 7, but the resume set the highest to 7. So 7 counts as a
  // repeat and 8 is the next one delivered.
  auto dup = host.handle_message(input("s1", 7));
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->actions.empty());
  auto next = host.handle_message(input("s1", 8));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->actions.size(), 1u);

  // Without a run id or snapshot id there is nothing to continue from, so a full snapshot follows
  // the acceptance, in that order, and tells the app to reset its cache.
  auto snap =
      host.handle_message(on_stream(protocol::ResumeV2{std::nullopt, 0, std::nullopt, "s1", 0}));
  ASSERT_TRUE(snap);
  EXPECT_EQ(kinds(snap->messages), (std::vector<std::string>{"resume_accepted", "snapshot"}));
  EXPECT_TRUE(
      std::get<protocol::TerminalSnapshotV2>(snap->messages[1].message.value).reset_app_cache);
}

TEST(WorkspaceTerminalHost, ResizeSnapshotAckAndExit) {
  WorkspaceTerminalHost host(80, 24);
  // A size of 0 by 0 is passed on unchanged in the Resize action, while the core raises each side
  // to 1. The ack repeats the event's own number, 3, and the trailing "s1", 2 synchronises input
  // just as a resume does.
  auto resized = host.handle_message(on_stream(protocol::ResizeEventV2{3, 0, 0, "s1", 2}));
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->actions, (std::vector<Action>{Action{Action::Resize{0, 0}}}));
  EXPECT_EQ(kinds(resized->messages), (std::vector<std::string>{"resize_ack", "snapshot"}));
  EXPECT_EQ(std::get<protocol::ResizeAckV2>(resized->messages[0].message.value).resize_seq, 3u);
  EXPECT_EQ(host.core().cols(), 1u);
  EXPECT_EQ(host.core().rows(), 1u);
  EXPECT_EQ(host.input_dedupe().highest(), 2u);

  auto snap = host.handle_message(on_stream(protocol::RequestSnapshotV2{}));
  ASSERT_TRUE(snap);
  EXPECT_EQ(kinds(snap->messages), std::vector<std::string>{"snapshot"});
  EXPECT_TRUE(
      std::get<protocol::TerminalSnapshotV2>(snap->messages[0].message.value).reset_app_cache);

  host.feed_output(bytes_of("a"));
  host.feed_output(bytes_of("b"));
  const auto& core = host.core();
  // The ack names the current state_seq, so it covers the output of both feeds and the whole patch
  // history can go. It needs no reply and no action.
  auto acked = host.handle_message(on_stream(
      protocol::RenderAckV2{core.terminal_run_id(), core.snapshot_id(), core.state_seq()}));
  ASSERT_TRUE(acked);
  EXPECT_TRUE(acked->actions.empty() && acked->messages.empty());
  EXPECT_TRUE(core.patch_history().empty());

  // The exit message becomes a Close action for the caller and sends nothing back on the stream.
  auto exit = host.handle_message(on_stream(TerminalStreamMessageV2::Exit{0}));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->actions, (std::vector<Action>{Action{Action::Close{}}}));
  EXPECT_TRUE(exit->messages.empty());
}

TEST(WorkspaceTerminalHost, Refusals) {
  WorkspaceTerminalHost host(80, 24);
  // The id differs only by a trailing space, which shows that it is compared exactly. A render ack
  // is a kind the host accepts, so the refusal comes from the id alone.
  auto wrong = host.handle_message(on_stream(protocol::RenderAckV2{}, "workspace_shell "));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "unknown terminal stream: workspace_shell ");
  EXPECT_EQ(wrong.error().debug_string(), "WrongStream(\"workspace_shell \")");
  // These are the kinds the host itself sends; arriving from the app they are refused, whatever
  // their content.
  const TerminalStreamMessageV2::Variant only_sent[] = {
      protocol::TerminalSnapshotV2{}, protocol::TerminalPatchV2{}, protocol::ResumeAcceptedV2{},
      protocol::InputAckV2{}, protocol::ResizeAckV2{}};
  for (const auto& v : only_sent) {
    auto r = host.handle_message(on_stream(v));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported inbound workspace terminal message");
    EXPECT_EQ(r.error().debug_string(), "UnsupportedInboundMessage");
  }
  // None of the refusals touched the core or adopted an input stream.
  EXPECT_EQ(host.core().state_seq(), 0u);
  EXPECT_FALSE(host.input_dedupe().stream_id());

  // message() passes the inner text through unchanged, while debug_string() nests it with its type
  // name and quotes.
  const WorkspaceTerminalError wire{WorkspaceTerminalError::Wire{TerminalWireError{"boom"}}};
  EXPECT_EQ(wire.message(), "boom");
  EXPECT_EQ(wire.debug_string(), "Wire(TerminalWireError { message: \"boom\" })");
  EXPECT_EQ(wire.to_error().message(), "boom");
}

TEST(WorkspaceTerminalHost, FailedResizeKeepsSizeAndInputSync) {
  // A run id too long for any snapshot: the resize's answer fails after the size was applied.
  WorkspaceTerminalHost host(
      TerminalCore(TerminalCoreConfig{std::string(990'000, 'r'), 4096, 80, 24}));
  // The error result carries no actions, yet the core already has 100 columns and s1 stands at 4.
  // A caller must not take a failed resize as one that changed nothing.
  auto r = host.handle_message(on_stream(protocol::ResizeEventV2{1, 100, 30, "s1", 4}));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<WorkspaceTerminalError::Wire>(r.error().value));
  EXPECT_EQ(host.core().cols(), 100u);
  EXPECT_EQ(host.input_dedupe().highest(), 4u);
}

TEST(WorkspaceTerminalHost, OnlyTheMirrorsKindsConvert) {
  std::vector<PlainMsg> ok{PlainMsg{protocol::TerminalSnapshotV2{}},
                           PlainMsg{protocol::TerminalPatchV2{}},
                           PlainMsg{protocol::ResumeAcceptedV2{}}, PlainMsg{protocol::InputAckV2{}},
                           PlainMsg{protocol::ResizeAckV2{}}};
  auto converted = stream_messages_from_plain(ok);
  ASSERT_TRUE(converted);
  EXPECT_EQ(kinds(*converted), (std::vector<std::string>{"snapshot", "patch", "resume_accepted",
                                                         "input_ack", "resize_ack"}));
  // One unsupported kind at the end refuses the whole list, although the five before it convert;
  // there is no partial result.
  ok.push_back(PlainMsg{protocol::TranscriptChunkV2{}});
  auto refused = stream_messages_from_plain(ok);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<WorkspaceTerminalError::UnsupportedInboundMessage>(
      refused.error().value));
}

}  // namespace
}  // namespace velomink::terminal_core::test
