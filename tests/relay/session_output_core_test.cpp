// What each event of the output task produces: batches and the metadata in front of them, the
// gate's memory of missed reset snapshots, the app's resume, snapshot and transcript requests,
// resizes, local and remote mode, the settle window's transcript freeze, failed sends and the
// child's exit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>

#include "relay/session/cursor_report.hpp"
#include "relay/session/output_core.hpp"
#include "relay/session_output_support.hpp"
#include "terminal_core/support.hpp"
#include "termplane/parser.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using protocol::PlainMsgKind;
using test::kinds_of;
using test::text_bytes;
using K = PlainMsgKind;
using C = TerminalV2Control;

const OutputTime t0{std::chrono::seconds(500)};

struct SessionOutputCore : ::testing::Test {
  test::SessionCells cells{40, 8};
  std::shared_ptr<test::RecordingTransport> transport =
      std::make_shared<test::RecordingTransport>();
  int first_tag = 1;
  OutputTaskCore core{config(), cells.secure, cells.pty, transport, test::tagged_writer(first_tag)};

  static OutputCoreConfig config() {
    OutputCoreConfig c;
    c.terminal_run_id = "RunA";
    c.cols = 40;
    c.rows = 8;
    c.metadata = protocol::CliMetadata{"/home/me/project", "abc"};
    return c;
  }

  // A handler's batch; a missing batch or an error fails the test.
  std::vector<PlainMsg> batch(OutputTaskCore::Step step) {
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().one_line());
    if (!step) return {};
    EXPECT_TRUE(step->has_value()) << "no batch";
    return step->value_or(std::vector<PlainMsg>{});
  }
  std::vector<PlainMsg> output_then_flush(std::string_view text) {
    EXPECT_FALSE(core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes(text)}}, t0)->has_value());
    return batch(core.on_flush_timer());
  }
  template <class R>
  OutputTaskCore::Step request(R r, OutputTime now = t0) {
    return core.on_control(TerminalV2Control{std::move(r)}, now);
  }
  // The admitted batch, as if each message had been sent.
  std::vector<PlainMsg> admit_and_send(std::vector<PlainMsg> b) {
    auto out = core.admit(std::move(b));
    for (const auto& m : out.passing) core.on_sent(m);
    return out.passing;
  }
  // An app that follows every message it is sent.
  terminal_core::test::Replica replica;
};

TEST_F(SessionOutputCore, OutputIsBatchedIntoPatchesWithTheOwedMetadataInFront) {
  cells.set_resumed(true);
  auto first = admit_and_send(output_then_flush("hello"));
  ASSERT_EQ(kinds_of(first), (std::vector<K>{K::CliMetadata, K::TerminalPatchV2}));
  EXPECT_EQ(*first[0].get_if<protocol::CliMetadata>(),
            (protocol::CliMetadata{"/home/me/project", "abc"}));
  EXPECT_FALSE(core.metadata_pending());
  EXPECT_EQ(kinds_of(admit_and_send(output_then_flush(" world"))),
            (std::vector<K>{K::TerminalPatchV2}));

  // A new writer owes the metadata again; an empty batch carries it too.
  int tag = 2;
  core.on_writer_update(test::tagged_writer(tag));
  EXPECT_EQ(core.writer()->connection().get(), static_cast<const void*>(&tag));
  EXPECT_EQ(kinds_of(admit_and_send({})), (std::vector<K>{K::CliMetadata}));

  // Owed while the app is absent: not sent, still owed.
  ASSERT_TRUE(request(C::Reconnected{}).has_value());
  cells.secure->app_present = false;
  EXPECT_TRUE(admit_and_send({}).empty());
  EXPECT_TRUE(core.metadata_pending());
}

TEST_F(SessionOutputCore, BeforeResumeOnlySessionControlLeavesAndMissedResetsAreOwed) {
  core.on_sent(PlainMsg{protocol::CliMetadata{}});  // the metadata out of the way
  std::vector<PlainMsg> mixed = output_then_flush("text");
  mixed.push_back(PlainMsg{protocol::InputAckV2{"s", 4}});
  EXPECT_EQ(kinds_of(admit_and_send(mixed)), (std::vector<K>{K::InputAckV2}));
  EXPECT_FALSE(core.deferred_reset());

  // A full reset (RIS) makes a reset snapshot; held back, it is owed.
  auto reset = output_then_flush(
      "\x1b"
      "c");
  ASSERT_TRUE(test::kinds_of(reset).size() >= 1 && is_reset_snapshot(reset[0]));
  EXPECT_TRUE(admit_and_send(reset).empty());
  EXPECT_TRUE(core.deferred_reset());
}

TEST_F(SessionOutputCore, ResumeAfterAMissedResetSendsEveryRetainedRow) {
  // 150 lines through an 8-row screen: far more retained rows than an ordinary window holds.
  std::string text;
  for (int i = 0; i < 150; ++i) text += "line " + std::to_string(i) + "\r\n";
  output_then_flush(text);
  const std::size_t retained = core.mirror().retained_row_count();
  ASSERT_GT(retained, 12u * 8u);
  admit_and_send(
      output_then_flush("\x1b"
                        "c"
                        "after reset\r\n"));  // present, not resumed: held back
  ASSERT_TRUE(core.deferred_reset());

  auto answer = batch(request(C::Resume{protocol::ResumeV2{}}));
  ASSERT_GE(answer.size(), 2u);
  const auto& accepted = *answer[0].get_if<protocol::ResumeAcceptedV2>();
  EXPECT_EQ(accepted.mode, protocol::ResumeAcceptMode::SendingSnapshot);
  EXPECT_EQ(accepted.target_state_seq, core.mirror().state_seq());
  ASSERT_TRUE(is_reset_snapshot(answer[1]));
  ASSERT_TRUE(replica.apply_all(terminal_core::test::over_the_wire(answer)));
  EXPECT_EQ(replica.scrollback.size(), core.mirror().retained_row_count());
  EXPECT_FALSE(core.deferred_reset());
  EXPECT_TRUE(cells.resumed());
  // The whole answer passes the gate now that the app has resumed.
  EXPECT_EQ(core.admit(answer).passing.size(), answer.size());
}

TEST_F(SessionOutputCore, ResumeAnswersFromTheMirrorsHistoryNotFromPendingPatches) {
  auto snap = batch(request(C::RequestSnapshot{}));
  ASSERT_TRUE(replica.apply_all(snap));
  EXPECT_FALSE(cells.pty->snapshot_request_pending.load());

  // Up to date: nothing but the acceptance.
  protocol::ResumeV2 resume{"RunA", replica.state_seq, replica.snapshot_id, "legacy", 0};
  auto up_to_date = batch(request(C::Resume{resume}));
  ASSERT_EQ(kinds_of(up_to_date), (std::vector<K>{K::ResumeAcceptedV2}));
  EXPECT_EQ(up_to_date[0].get_if<protocol::ResumeAcceptedV2>()->mode,
            protocol::ResumeAcceptMode::UpToDate);

  // Output pending: the resume feeds it and replays what the app misses.
  ASSERT_FALSE(core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes("one changed line")}}, t0)
                   ->has_value());
  auto replay = batch(request(C::Resume{resume}));
  ASSERT_GE(replay.size(), 2u);
  EXPECT_EQ(replay[0].get_if<protocol::ResumeAcceptedV2>()->mode,
            protocol::ResumeAcceptMode::ReplayingPatches);
  EXPECT_EQ(core.batching().pending_size(), 0u);
  EXPECT_FALSE(core.batching().flush_deadline());
  ASSERT_TRUE(replica.apply_all(replay));
  EXPECT_EQ(terminal_core::test::row_text(replica.screen[0]).substr(0, 16), "one changed line");
  EXPECT_EQ(replica.state_seq, core.mirror().state_seq());
}

// The numbers of the replica's "line N" rows, scrollback first, then the screen.
std::vector<int> numbered_lines(const terminal_core::test::Replica& app) {
  std::vector<int> out;
  auto take = [&](const protocol::TerminalRow& row) {
    const std::string text = terminal_core::test::row_text(row);
    if (text.starts_with("line ")) out.push_back(std::stoi(text.substr(5)));
  };
  for (const auto& row : app.scrollback) take(row);
  for (const auto& row : app.screen) take(row);
  return out;
}

std::vector<int> one_to(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i + 1;
  return v;
}

std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

// The rows an app that holds `held` (its scrollback, oldest first) lacks before the first row
// of `window`: it pages the transcript backwards from the newest entries to its newest row and
// takes what lies between.
std::vector<protocol::TerminalRow> rows_between(OutputTaskCore& core,
                                                const std::deque<protocol::TerminalRow>& held,
                                                std::uint64_t window_first) {
  std::vector<protocol::TranscriptChunkV2> chunks;
  std::optional<std::uint64_t> before;
  for (bool found = false; !found;) {
    auto step = core.on_control(TerminalV2Control{TerminalV2Control::RequestTranscript{
                                    protocol::RequestTranscriptV2{"RunA", before, 50}}},
                                t0);
    EXPECT_TRUE(step.has_value() && step->has_value());
    if (!step || !*step) return {};
    const auto chunk = *(**step).at(0).get_if<protocol::TranscriptChunkV2>();
    for (const auto& e : chunk.entries)
      for (const auto& row : e.rows) found = found || row.line_id == held.back().line_id;
    chunks.insert(chunks.begin(), chunk);
    if (!chunk.has_more || chunk.entries.empty()) break;
    before = chunk.entries.front().entry_id;
  }
  std::vector<protocol::TerminalRow> out;
  bool after = false;
  for (const auto& chunk : chunks)
    for (const auto& e : chunk.entries)
      for (const auto& row : e.rows) {
        if (row.line_id == window_first) return out;
        if (after) out.push_back(row);
        after = after || row.line_id == held.back().line_id;
      }
  ADD_FAILURE() << "the window's first row is not in the transcript";
  return out;
}

TEST_F(SessionOutputCore, RowsASnapshotWindowDoesNotReachAreInTheTranscript) {
  // The app follows the stream: a first snapshot, then the patches of a flush.
  ASSERT_TRUE(
      replica.apply_all(terminal_core::test::over_the_wire(batch(request(C::RequestSnapshot{})))));
  ASSERT_TRUE(
      replica.apply_all(terminal_core::test::over_the_wire(output_then_flush(numbered(1, 20)))));
  ASSERT_EQ(numbered_lines(replica), one_to(20));

  // Far more rows than one window (12 screens of 8 rows) scroll off in output that is still
  // pending when the next snapshot request comes: the request feeds it itself and drops its
  // patches, and the answer's window holds only the newest rows.
  ASSERT_FALSE(core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes(numbered(21, 400))}}, t0)
                   ->has_value());
  const std::deque<protocol::TerminalRow> held = replica.scrollback;
  auto answer = terminal_core::test::over_the_wire(batch(request(C::RequestSnapshot{})));
  ASSERT_EQ(kinds_of(answer), (std::vector<K>{K::TerminalSnapshotV2}));
  const auto& window = answer[0].get_if<protocol::TerminalSnapshotV2>()->scrollback_window;
  ASSERT_EQ(window.size(), 96u);
  terminal_core::test::Replica unmended = replica;
  ASSERT_TRUE(unmended.apply_all(answer));
  std::vector<int> hole = one_to(13);  // 1 to 13 scrolled off before, 14 to 20 were on screen
  for (int i = 298; i <= 400; ++i) hole.push_back(i);
  EXPECT_EQ(numbered_lines(unmended), hole) << "the window does not join on";

  // The app pages the transcript for what lies between its newest row and the window: every
  // line, once, in order.
  std::vector<protocol::TerminalRow> between = rows_between(core, held, window.front().line_id);
  ASSERT_TRUE(replica.apply_all(answer));
  std::deque<protocol::TerminalRow> mended = held;
  mended.insert(mended.end(), between.begin(), between.end());
  for (const auto& row : replica.scrollback)
    if (std::none_of(mended.begin(), mended.end(),
                     [&](const protocol::TerminalRow& r) { return r.line_id == row.line_id; }))
      mended.push_back(row);
  replica.scrollback = mended;
  EXPECT_EQ(numbered_lines(replica), one_to(400));
}

TEST_F(SessionOutputCore, TranscriptRequestDoesNotFlushPendingOutput) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "row " + std::to_string(i) + "\r\n";
  output_then_flush(text);
  const auto before = core.mirror().transcript().entries().size();
  ASSERT_GT(before, 0u);
  ASSERT_FALSE(core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes(text)}}, t0)->has_value());
  auto chunk =
      batch(request(C::RequestTranscript{protocol::RequestTranscriptV2{"RunA", {}, 1000}}));
  ASSERT_EQ(kinds_of(chunk), (std::vector<K>{K::TranscriptChunkV2}));
  EXPECT_EQ(core.mirror().transcript().entries().size(), before);
  EXPECT_EQ(core.batching().pending_size(), text.size());
}

TEST_F(SessionOutputCore, ResizeResizesThePtyAndAnswersAfterTheFlushedOutput) {
  ASSERT_FALSE(core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes("abc")}}, t0)->has_value());
  auto answer = batch(request(C::Resize{make_resize_request("s1", 7, 3, 60, 20)}));
  ASSERT_EQ(kinds_of(answer),
            (std::vector<K>{K::TerminalPatchV2, K::ResizeAckV2, K::TerminalSnapshotV2}));
  EXPECT_EQ(answer[1].get_if<protocol::ResizeAckV2>()->resize_seq, 7u);
  EXPECT_EQ(cells.pty_size(), (pty::WinSize{20, 60, 0, 0}));
  EXPECT_EQ(core.mirror().cols(), 60);

  // A local size keeps its pixel sizes and sends the app nothing.
  auto local = batch(request(C::LocalResize{pty::WinSize{30, 100, 800, 600}}));
  EXPECT_TRUE(local.empty());
  EXPECT_EQ(cells.pty_size(), (pty::WinSize{30, 100, 800, 600}));
  EXPECT_EQ(core.mirror().rows(), 30);

  // After teardown took the master: skipped, the task goes on.
  cells.pty->pty_master.with([](std::optional<pty::PtyMaster>& m) { m.reset(); });
  auto late = request(C::Resize{make_resize_request("s1", 8, 3, 50, 20)});
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->has_value() && (*late)->empty());
  EXPECT_TRUE(request(C::LocalResize{pty::WinSize{10, 50, 0, 0}}).has_value());
  EXPECT_EQ(core.mirror().cols(), 100) << "a skipped resize leaves the mirror alone";
}

TEST_F(SessionOutputCore, LocalModeClosesTheWriterAndRemoteModeResynchronises) {
  cells.set_resumed(true);
  core.on_sent(PlainMsg{protocol::CliMetadata{}});
  ASSERT_FALSE(
      core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes("pending")}}, t0)->has_value());
  EXPECT_FALSE(request(C::EnterLocalMode{})->has_value());
  EXPECT_EQ(transport->closed(), (std::vector<const void*>{&first_tag}));
  EXPECT_FALSE(core.writer());
  EXPECT_FALSE(cells.secure->app_present.load());
  EXPECT_TRUE(core.local_mode_active());
  EXPECT_TRUE(core.local_output_dropped()) << "the pending patch never reached the app";

  // A writer from a reconnect is refused and closed while the mode is local.
  cells.set_work_mode(local::work_mode::WorkMode::Local);
  int late = 3;
  core.on_writer_update(test::tagged_writer(late));
  EXPECT_FALSE(core.writer());
  EXPECT_EQ(transport->closed().back(), static_cast<const void*>(&late));

  // Output in local mode still reaches the mirror.
  EXPECT_TRUE(admit_and_send(output_then_flush("local work")).empty());
  EXPECT_NE(terminal_core::test::row_text(core.mirror().mirror_row(0)).find("local work"),
            std::string::npos);

  // Back to remote with the app gone: nothing to send, the dropped output forgotten.
  EXPECT_TRUE(batch(request(C::EnterRemoteMode{})).empty());
  EXPECT_FALSE(core.local_output_dropped());
  EXPECT_FALSE(core.local_mode_active());

  // With the app back while output was dropped: a reset snapshot.
  request(C::EnterLocalMode{});
  output_then_flush("more");
  cells.secure->app_present = true;
  auto resync = batch(request(C::EnterRemoteMode{}));
  ASSERT_FALSE(resync.empty());
  EXPECT_TRUE(is_reset_snapshot(resync[0]));
  ASSERT_TRUE(replica.apply_all(resync));
}

TEST_F(SessionOutputCore, RowsScrolledOffDuringTheSettleWindowStayOutOfTheTranscript) {
  const auto entries = [&] { return core.mirror().transcript().entries().size(); };
  EXPECT_FALSE(request(C::EndOutputBurst{})->has_value());
  EXPECT_TRUE(core.mirror().frozen());
  EXPECT_FALSE(request(C::BeginOutputBurst{}, t0 + 1ms)->has_value());
  EXPECT_FALSE(request(C::RenderAck{protocol::RenderAckV2{}})->has_value());
  EXPECT_TRUE(core.mirror().frozen()) << "an open window keeps capture frozen";

  std::string redraw;
  for (int i = 0; i < 20; ++i) redraw += "redraw " + std::to_string(i) + "\r\n";
  ASSERT_FALSE(
      core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes(redraw)}}, t0 + 10ms)->has_value());
  auto early = core.on_settle_timer(t0 + 400ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(core.settle_armed()) << "not due yet";
  auto settled = batch(core.on_settle_timer(t0 + 501ms));
  EXPECT_FALSE(settled.empty()) << "the settle flush feeds the pending redraw";
  EXPECT_FALSE(core.mirror().frozen());
  EXPECT_EQ(entries(), 0u);

  output_then_flush(
      "after 1\r\nafter 2\r\nafter 3\r\nafter 4\r\nafter 5\r\nafter 6\r\nafter 7\r\nafter 8\r\n");
  EXPECT_GT(entries(), 0u) << "capture resumes after the settle flush";

  // A lone EndOutputBurst is undone by the app's next render acknowledgement.
  request(C::EndOutputBurst{});
  request(C::RenderAck{protocol::RenderAckV2{}});
  EXPECT_FALSE(core.mirror().frozen());
}

TEST_F(SessionOutputCore, FailedSendMarksTheAppGoneAndAsksForAReconnectOnlyInRemoteMode) {
  cells.set_resumed(true);
  const PlainMsg reset = core.mirror().snapshot_messages(true).value().at(0);
  EXPECT_TRUE(
      core.on_send_failed(reset, base::Error("timed out").context("WebSocket send timed out")));
  EXPECT_FALSE(core.writer());
  EXPECT_FALSE(cells.secure->app_present.load());
  EXPECT_FALSE(cells.resumed());
  EXPECT_TRUE(core.deferred_reset()) << "a reset snapshot that failed to send is owed";
  EXPECT_NE(cells.title_text().find("velomink: disconnected, reconnecting..."), std::string::npos);

  cells.set_work_mode(local::work_mode::WorkMode::Local);
  EXPECT_FALSE(core.on_send_failed(PlainMsg{protocol::InputAckV2{}}, base::Error("x")));
}

TEST_F(SessionOutputCore, ReconnectedOwesMetadataAndResendsAMissedResetOnceResumed) {
  core.on_sent(PlainMsg{protocol::CliMetadata{}});
  admit_and_send(
      output_then_flush("\x1b"
                        "c"));
  ASSERT_TRUE(core.deferred_reset());
  EXPECT_TRUE(batch(request(C::Reconnected{})).empty()) << "not resumed: only the metadata is owed";
  EXPECT_TRUE(core.metadata_pending());
  EXPECT_TRUE(core.deferred_reset());
  cells.set_resumed(true);
  auto resent = batch(request(C::Reconnected{}));
  ASSERT_FALSE(resent.empty());
  EXPECT_TRUE(is_reset_snapshot(resent[0]));
  EXPECT_FALSE(core.deferred_reset());
}

TEST_F(SessionOutputCore, ChildExitFlushesAndEndsWithProcessExitEvenWhenTheAppIsAway) {
  cells.secure->app_present = false;
  ASSERT_FALSE(
      core.on_pty_event(PtyEvent{PtyEvent::Output{base::Bytes(2048, 'z')}}, t0)->has_value());
  auto exit = batch(core.on_pty_event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{3, {}}}}, t0));
  ASSERT_GE(exit.size(), 2u);
  EXPECT_EQ(exit.front().kind(), K::TerminalPatchV2);
  EXPECT_EQ(*exit.back().get_if<PlainMsg::ProcessExit>(), PlainMsg::ProcessExit{3});
  auto out = core.admit(exit);
  EXPECT_TRUE(out.exit_case);
  EXPECT_EQ(out.passing.size(), exit.size());

  auto killed =
      batch(core.on_pty_event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{{}, "SIGKILL"}}}, t0));
  EXPECT_EQ(*killed.back().get_if<PlainMsg::ProcessExit>(), PlainMsg::ProcessExit{});
}

TEST_F(SessionOutputCore, ReadyMessagesAndStatusSamplesPassUnchanged) {
  const PlainMsg ack{protocol::InputAckV2{"s", 9}};
  EXPECT_EQ(batch(core.on_pty_event(PtyEvent{PtyEvent::Plain{ack}}, t0)),
            std::vector<PlainMsg>{ack});
  protocol::CliStatus sample;
  sample.memory_bytes = 42;
  EXPECT_EQ(core.on_cli_status(sample), std::vector<PlainMsg>{PlainMsg{sample}});
}

TEST_F(SessionOutputCore, APaintOfTheLocalTerminalHasThePendingOutputAndItsPatchesGoAsUsual) {
  cells.set_resumed(true);
  EXPECT_FALSE(core.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes("one\r\n\x1b[1mtwo")}}, t0)
                   ->has_value());
  auto request = LocalPaintRequest::make(terminal_core::PaintSize{8, 40});
  ASSERT_TRUE(request);
  const auto flushed = batch(core.on_pty_event(PtyEvent{PtyEvent::PaintLocal{*request}}, t0));
  EXPECT_TRUE(holds_kind(flushed, K::TerminalPatchV2));
  EXPECT_EQ(core.batching().pending_size(), 0u);

  auto stop = base::StopPipe::create();
  ASSERT_TRUE(stop);
  const auto paint = (*request)->wait(0ms, *stop);  // answered already
  ASSERT_TRUE(paint);
  termplane::Parser local(termplane::Size{8, 40}, 0);
  local.process(base::as_bytes(std::string_view("left on the terminal\r\n" + paint->whole())));
  const termplane::Grid& g = local.screen().shown_grid();
  EXPECT_EQ(g.row(0).cell(0).contents(), "o");
  EXPECT_EQ(g.row(1).cell(2).contents(), "o");
  EXPECT_TRUE(g.row(1).cell(2).bold());
  EXPECT_FALSE(g.row(2).cell(0).has_contents());
  EXPECT_EQ(g.cursor(), (termplane::Position{1, 3}));
  EXPECT_TRUE(local.screen().attrs().mode & termplane::text_mode::bold);
}

// A cursor-position request the mirror answers (the PTY smaller than the window) is answered
// where all the output before it leaves the cursor: a burst still waiting to be fed goes into
// the mirror first, and its patches go to the app as usual.
TEST_F(SessionOutputCore, ACursorReportIsAnsweredAfterThePendingOutputIsFed) {
  cells.set_resumed(true);
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    std::string output;
    bool dec_private;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"25 lines on 8 rows", lines, false, "\x1b[8;1R"},
      {"a region and five line feeds", "\x1b[1;8r\n\n\n\n\n", false, "\x1b[6;1R"},
      {"the size probe", "\x1b[999;999H", false, "\x1b[8;40R"},
      {"the DEC form", "\x1b[999;999H", true, "\x1b[?8;40R"},
      {"origin mode", "\x1b[3;6r\x1b[?6h\x1b[2;4H", false, "\x1b[2;4R"},
      {"waiting to wrap", "\x1b[2;1H" + std::string(40, 'x'), false, "\x1b[2;40R"},
  };
  for (const Case& c : cases) {
    OutputTaskCore fresh{config(), cells.secure, cells.pty, transport,
                         test::tagged_writer(first_tag)};
    // The burst is only batched, not fed, until the request comes.
    EXPECT_FALSE(
        fresh.on_pty_event(PtyEvent{PtyEvent::Output{text_bytes(c.output)}}, t0)->has_value());
    auto request = CursorReportRequest::make(c.dec_private);
    ASSERT_TRUE(request);
    const auto flushed = batch(fresh.on_pty_event(PtyEvent{PtyEvent::CursorReport{*request}}, t0));
    EXPECT_TRUE(holds_kind(flushed, K::TerminalPatchV2)) << c.name;
    EXPECT_EQ(fresh.batching().pending_size(), 0u) << c.name;
    EXPECT_EQ((*request)->wait(0ms, nullptr), c.report) << c.name;  // answered already
  }
}

TEST(SessionOutputDiagnostics, SnapshotLines) {
  protocol::TerminalSnapshotV2 s;
  s.snapshot_id = 4;
  s.state_seq = 17;
  s.scrollback_window.resize(3);
  s.screen_rows.resize(24);
  const terminal_core::TerminalDebugSnapshot mirror{120, 7, 17, 80, 24, true, false};
  EXPECT_EQ(
      snapshot_diagnostic_line("terminal_snapshot_diag", "codex", s, mirror, true),
      "terminal_snapshot_diag kind=codex snapshot=4 seq=17 scrollback_window=3 screen_rows=24 "
      "core_history=120 vt_scrollback=7 frozen=true alt=false size=80x24");
  EXPECT_EQ(snapshot_diagnostic_line("terminal_resize_snapshot_diag", "opencode", s, mirror, false),
            "terminal_resize_snapshot_diag kind=opencode snapshot=4 seq=17 scrollback_window=3 "
            "core_history=120 vt_scrollback=7 frozen=true alt=false size=80x24");
}

}  // namespace
}  // namespace velomink::relay::session
