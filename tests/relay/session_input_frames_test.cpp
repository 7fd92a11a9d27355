// The input task's handling of one WebSocket message at a time: frame size and decode checks,
// the count of undecodable frames, exactly-once input into the PTY with its acknowledgements,
// hello and heartbeat answers, what is forwarded to the output task, app resizes, and the
// app leaving and re-joining.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "protocol/encoded_len.hpp"
#include "relay/session/input_task.hpp"
#include "session_input_fixture.hpp"

namespace velomink::relay::session {
namespace {

using namespace testing;
using protocol::Capability;
using C = TerminalV2Control;

// The tests vary just the capabilities, so whether a hello is accepted or refused depends on them
// alone.
protocol::HelloV2 hello(std::vector<Capability> caps) {
  return protocol::HelloV2{{1, 2}, std::move(caps)};
}

// A hello with these two is accepted. Without TerminalState it is refused, as the hello test below
// shows.
const std::vector<Capability> kMandatory{Capability::TerminalState, Capability::SnapshotRecovery};

TEST(SessionInputFrames, EachInputIsWrittenOnceAndEveryNonGapIsAcknowledged) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  struct Step {
    std::uint64_t seq;
    std::string_view bytes;
    std::string_view written;          // what reaches the PTY
    std::optional<std::uint64_t> ack;  // highest contiguous in the acknowledgement
  };
  // The highest contiguous number goes 1, 2, stays at 2 for the two replays and for the gap at 4,
  // then goes 3, 4. The replays carry capitals, so a second write would be visible. The early 4
  // must not be remembered as seen: when it comes again after 3 it has to be written, or the
  // keystroke would be lost.
  const Step steps[] = {
      {1, "a", "a", 1}, {2, "b", "b", 2},           {2, "B", "", 2},
      {1, "A", "", 2},  {4, "d", "", std::nullopt},  // gap: neither written nor acknowledged
      {3, "c", "c", 3}, {4, "d", "d", 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    // A replayed input is sealed as a new frame, so it opens normally and it is the input filter,
    // not the encryption layer, that has to catch it.
    auto v = h.on_binary(f.sealed(SessionFixture::input("phone-1", s.seq, s.bytes)));
    EXPECT_EQ(f.pty_input(s.written.size()), s.written);
    // Stops the test on a mismatch, because the block below reads both optionals.
    ASSERT_EQ(v.ack.has_value(), s.ack.has_value());
    if (v.ack) {
      EXPECT_EQ(*v.ack, (protocol::InputAckV2{"phone-1", *s.ack}));
    }
    // The gap alone asks for a reconnect. The check also clears the signal, so the step after the
    // gap starts clean.
    EXPECT_EQ(f.reconnect_signalled(), !s.ack.has_value());
  }
  // At the time of the gap 3 had not come, so the line gives 2 as the highest contiguous number.
  EXPECT_TRUE(f.logged("WARN",
                       "terminal input sequence gap stream=phone-1 seq=4 highest_contiguous=2; "
                       "reconnecting transport"));
  // Without diagnostics no input line (and so no keystroke bytes) reaches the log.
  EXPECT_TRUE(f.lines("INFO").empty());
}

TEST(SessionInputFrames, ResumeAndResizeBringTheFilterToTheAppsAcknowledgement) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  // After a reconnect the app resumes at 7 on a new stream: 8 is the next one to apply.
  protocol::ResumeV2 resume;
  // The filter has seen nothing of this stream yet, so the resume is what sets its starting point.
  resume.input_stream_id = "phone-2";
  resume.last_input_ack = 7;
  h.on_binary(f.sealed(PlainMsg{resume}));
  EXPECT_EQ(f.controls(), (std::vector<C>{C{C::Resume{resume}}}));
  auto v = h.on_binary(f.sealed(SessionFixture::input("phone-2", 7, "old")));
  // 7 is already covered by the resume, so it counts as a duplicate: acknowledged, so that the app
  // stops sending it, but not written.
  EXPECT_EQ(v.ack, (protocol::InputAckV2{"phone-2", 7}));
  v = h.on_binary(f.sealed(SessionFixture::input("phone-2", 8, "new")));
  // Nothing has read the PTY since the duplicate, so a wrongly written 7 would show here as
  // "oldnew".
  EXPECT_EQ(f.pty_input(3), "new");
  // A resize carries the same acknowledgement; the filter never moves backwards.
  h.on_binary(f.sealed(PlainMsg{protocol::ResizeEventV2{1, 10, 3, "phone-2", 5}}));
  // The resize acknowledged 5, below the 8 already applied. Going back to 5 would let a resent 6,
  // 7 or 8 be typed into the shell a second time.
  EXPECT_EQ(h.dedupe().highest(), 8u);
}

TEST(SessionInputFrames, InputIsDiagnosedWithTheTypedBytesOnlyInDebugMode) {
  for (auto preview : {diagnostics::InputPreview::Hidden, diagnostics::InputPreview::Shown}) {
    SessionFixture f("codex");
    auto ctx = f.context();
    // context() leaves this unset, and without it no input line is logged, as the first test
    // checks.
    ctx.diagnostics_kind = "codex";
    ctx.input_preview = preview;
    WritingHandler h(ctx);
    h.on_binary(f.sealed(SessionFixture::input("s", 1, "\x1b[5~")));
    // The same input again: the duplicate is not written to the PTY but still gets its own line,
    // with another decision.
    h.on_binary(f.sealed(SessionFixture::input("s", 1, "\x1b[5~")));
    // The four bytes are ESC, "[", "5" and "~". The key's name, page_up, is logged in both modes;
    // the preview setting hides just the raw bytes.
    const std::string raw = preview == diagnostics::InputPreview::Shown ? "1B 5B 35 7E" : "hidden";
    EXPECT_EQ(f.lines("INFO"),
              (std::vector<std::string>{"terminal_input_diag kind=codex stream=s input_seq=1 "
                                        "decision=Accept bytes=4 control=page_up raw_preview=" +
                                            raw,
                                        "terminal_input_diag kind=codex stream=s input_seq=1 "
                                        "decision=Duplicate bytes=4 control=page_up raw_preview=" +
                                            raw}));
  }
}

TEST(SessionInputFrames, OpencodeWheelReportsAreRewrittenForTheChildsMouseMode) {
  SessionFixture f("opencode");
  auto ctx = f.context();
  WritingHandler h(ctx);
  // The child switched on plain X10 tracking: the app's SGR wheel-up becomes an X10 report.
  f.cells->mouse_modes.with([](auto& m) { m.observe_output("\x1b[?1000h"); });
  h.on_binary(f.sealed(SessionFixture::input("s", 1, "\x1b[<64;10;5M")));
  const std::string expected = local::mouse_wheel::rewrite_app_wheel_reports(
                                   "\x1b[<64;10;5M", local::mouse_wheel::WheelEncoding::X10)
                                   .bytes;
  // The expected bytes come from the program's own rewriting function, so this guards against that
  // function returning its input unchanged. The test then shows that the handler picked X10 and
  // wrote the result.
  EXPECT_NE(expected, "\x1b[<64;10;5M");
  EXPECT_EQ(f.pty_input(expected.size()), expected);
  EXPECT_TRUE(
      f.logged("INFO", fmt::format("terminal_input_wheel_rewrite encoding=X10 reports=1 bytes={}",
                                   expected.size())));
}

TEST(SessionInputFrames, OversizedAndUndecodableMessagesAreSkippedWithoutCounting) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  // A data frame of exactly the limit is decoded (it fails to open, silently, as an early
  // frame); one byte more is skipped unread.
  OuterFrame::Data data{std::string(kRoom), protocol::Direction::AppToCli, 1, {}, {}};
  // The frame's overhead around a ciphertext long enough for the widest bin header.
  const std::size_t head =
      protocol::outer_data_frame_encoded_len(kRoom, data.direction, 1, data.nonce, 1 << 17) -
      (1 << 17);
  // The overhead was measured with a 131072-byte ciphertext. Near the 1048576 limit the ciphertext
  // is still long enough for the same header, so filling total - head bytes gives a frame of
  // exactly total bytes, which is asserted before the frame is used.
  for (std::size_t total : {kFrameLimit, kFrameLimit + 1}) {
    data.ciphertext.assign(total - head, 0);
    auto wire = protocol::encode_frame(OuterFrame{data});
    ASSERT_TRUE(wire);
    ASSERT_EQ(wire->size(), total);
    h.on_binary(*wire);
  }
  // One line for two frames: the frame of exactly the limit fails to open without a word, because
  // no frame has opened in this session yet.
  EXPECT_EQ(f.lines("WARN"),
            (std::vector<std::string>{
                "skipping malformed relay frame: relay binary frame exceeds 1048576 "
                "bytes: 1048577"}));
  h.on_binary(base::Bytes{0xc1, 0x00});
  EXPECT_TRUE(f.logged("WARN", "skipping malformed relay frame: failed to decode relay frame"));
  // Oversized and undecodable messages stay out of the count that leads to a desync, so a run of
  // them does not force a reconnect.
  EXPECT_EQ(h.decode_errors(), 0u);
}

TEST(SessionInputFrames, EightUnopenableFramesInARowDesyncTheStream) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  // Once a frame has opened, every frame that does not is an error.
  h.on_binary(f.sealed(PlainMsg{PlainMsg::Heartbeat{}}));
  // The heartbeat above took frame sequence 1.
  std::uint64_t seq = 2;
  // Sequence and nonce agree with each other, but the 40 bytes were not sealed under the session's
  // keys, so opening them fails. The frame is given to on_frame already decoded, past the size and
  // decode checks.
  auto bad = [&] {
    OuterFrame::Data d{std::string(kRoom), protocol::Direction::AppToCli, seq,
                       crypto::build_nonce(crypto::Direction::app_to_cli, seq),
                       base::Bytes(40, 0x55)};
    ++seq;
    return h.on_frame(OuterFrame{d});
  };
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(bad().desynced);
  EXPECT_EQ(h.decode_errors(), 7u);
  // A good frame (the app's sequence jumps forward, which is accepted) resets the count.
  f.app_sender.emplace(std::string(kRoom), f.keys, protocol::Role::App,
                       secure::SecureCounters{{seq, seq}, {1, 1}, {0, 0}, {false, false}});
  // The seven bad frames used 2 to 8, so this one is sealed at 9. The app's own sealing state
  // would still have been at 2, which is why it was rebuilt with these counters.
  h.on_binary(f.sealed(PlainMsg{PlainMsg::Heartbeat{}}));
  // Steps past the heartbeat's number, so the next bad frames start at 10.
  ++seq;
  EXPECT_EQ(h.decode_errors(), 0u);
  // Seven more after the reset still do not desync, so it is failures in a row that count, not
  // their total.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(bad().desynced);
  EXPECT_TRUE(bad().desynced);
  EXPECT_TRUE(f.logged("WARN", "secure input stream desynced; forcing transport reconnect"));
  // The desync itself clears the count, so the next bad frame is reported as the first, with (1).
  EXPECT_EQ(h.decode_errors(), 0u);
  bad();
  // rfind with position 0 tests for a prefix; the reason that follows in the line is left open.
  EXPECT_EQ(f.lines("WARN").back().rfind("skipping relay frame decode error (1): ", 0), 0u);
}

TEST(SessionInputFrames, HelloSetsTheCapabilitySwitchesAndIsAnswered) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  auto caps = kMandatory;
  caps.insert(caps.end(),
              {Capability::Compression, Capability::IncrementalAttrs, Capability::TerminalStreams});
  // Compression lives in the output sealing state, while the other two are flags in the secure
  // cells. That is why they are checked in different ways, and why a later hello can treat them
  // differently.
  h.on_binary(f.sealed(PlainMsg{hello(caps)}));
  EXPECT_TRUE(f.secure->secure_output.with([](auto& s) { return s.compress(); }));
  EXPECT_TRUE(f.secure->incremental_attrs_enabled.load());
  EXPECT_TRUE(f.secure->terminal_streams_enabled.load());
  auto out = f.plain_events();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].get_if<protocol::HelloAckV2>());

  // A later hello without them clears the two flags; compression stays on.
  h.on_binary(f.sealed(PlainMsg{hello(kMandatory)}));
  EXPECT_TRUE(f.secure->secure_output.with([](auto& s) { return s.compress(); }));
  EXPECT_FALSE(f.secure->incremental_attrs_enabled.load());
  EXPECT_FALSE(f.secure->terminal_streams_enabled.load());
  // Discards the answer to the second hello, so that the next read holds just the refusal.
  f.events();

  // Without terminal_state the app is refused, with the reason logged.
  h.on_binary(f.sealed(PlainMsg{hello({Capability::SnapshotRecovery})}));
  out = f.plain_events();
  ASSERT_EQ(out.size(), 1u);
  const auto* reject = out[0].get_if<protocol::ProtocolRejectV2>();
  ASSERT_TRUE(reject);
  // The log line repeats the reason sent to the app, so both sides can be matched.
  EXPECT_TRUE(f.logged("WARN", "protocol negotiation rejected: " + reject->reason));

  h.on_binary(f.sealed(PlainMsg{PlainMsg::Heartbeat{}}));
  // A refused hello does not end the session: the heartbeat after it is still answered.
  EXPECT_EQ(f.plain_events(), (std::vector<PlainMsg>{PlainMsg{PlainMsg::Heartbeat{}}}));
}

TEST(SessionInputFrames, AnswersAreNotWaitedForWhenTheOutputTaskIsBehind) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  // Fills the queue to its last place, so the two answers below find no room when they are made.
  for (std::size_t i = 0; i < kPtyEventsCapacity; ++i)
    ASSERT_TRUE(
        f.channels->pty_events.try_send(boost::system::error_code{}, PtyEvent{PtyEvent::Output{}}));
  // The handler returns at once; the answers follow the queued output, in order.
  h.on_binary(f.sealed(PlainMsg{PlainMsg::Heartbeat{}}));
  h.on_binary(f.sealed(PlainMsg{hello(kMandatory)}));
  std::vector<PtyEvent> all;
  const auto until = std::chrono::steady_clock::now() + 60s;  // only bounds a hang
  // The waiting answers can enter the queue only once events are taken out, so a single drain
  // could miss them. The loop drains again with short sleeps until both have come.
  while (all.size() < kPtyEventsCapacity + 2 && std::chrono::steady_clock::now() < until) {
    for (auto& e : f.events()) all.push_back(std::move(e));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(all.size(), kPtyEventsCapacity + 2);
  // The first event after the queued output is the heartbeat's answer and the last is the hello's,
  // which is the order of the requests.
  EXPECT_EQ(all[kPtyEventsCapacity], (PtyEvent{PtyEvent::Plain{PlainMsg{PlainMsg::Heartbeat{}}}}));
  EXPECT_TRUE(std::get<PtyEvent::Plain>(all.back().value).msg.get_if<protocol::HelloAckV2>());
}

TEST(SessionInputFrames, TerminalRequestsAreForwardedAndOneSnapshotRequestIsInFlight) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  const protocol::RenderAckV2 render{};
  const protocol::RequestTranscriptV2 transcript{};
  protocol::RequestSnapshotV2 snap;
  snap.cols = 90;
  protocol::TerminalStreamV2 stream;
  stream.stream_id = "workspace_shell";

  h.on_binary(f.sealed(PlainMsg{render}));
  h.on_binary(f.sealed(PlainMsg{snap}));
  h.on_binary(f.sealed(PlainMsg{snap}));  // dropped: the first is not answered yet
  h.on_binary(f.sealed(PlainMsg{transcript}));
  h.on_binary(f.sealed(PlainMsg{stream}));  // dropped: the app did not offer terminal streams
  // Kinds only the program sends are ignored.
  h.on_binary(f.sealed(PlainMsg{protocol::InputAckV2{"x", 1}}));
  h.on_binary(f.sealed(PlainMsg{PlainMsg::ProcessExit{3}}));
  EXPECT_EQ(f.controls(), (std::vector<C>{C{C::RenderAck{render}}, C{C::RequestSnapshot{snap}},
                                          C{C::RequestTranscript{transcript}}}));
  // Still set, since nothing in this test answers the request. While it is set, further snapshot
  // requests are dropped.
  EXPECT_TRUE(f.cells->snapshot_request_pending.load());

  f.cells->snapshot_request_pending.store(false);  // the output task answered
  // Set directly, because a hello would also queue its own answer, and the check below that no
  // plain message was sent would fail.
  f.secure->terminal_streams_enabled.store(true);
  h.on_binary(f.sealed(PlainMsg{snap}));
  h.on_binary(f.sealed(PlainMsg{stream}));
  EXPECT_EQ(f.controls(),
            (std::vector<C>{C{C::RequestSnapshot{snap}}, C{C::TerminalStream{stream}}}));
  EXPECT_TRUE(f.plain_events().empty());

  // With the output task gone the flag is put back, so a later task could be asked again.
  f.cells->snapshot_request_pending.store(false);
  f.channels->control_requests.close();
  h.on_binary(f.sealed(PlainMsg{snap}));
  // The flag is raised for a request and must be lowered again when the closed channel refuses it.
  // Left up, it would block later snapshot requests, as no answer would come to clear it.
  EXPECT_FALSE(f.cells->snapshot_request_pending.load());
}

struct ResizeCase {
  const char* name;
  std::string kind;
  std::uint16_t cols, rows;
  // Rows come first in WinSize, while applied below is columns, then rows: a window of {50, 200}
  // caps the size to 200x50.
  std::optional<pty::WinSize> local;
  // Empty when the size is refused outright, as opposed to being clamped.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> applied;  // effective size, if applied
};

class SessionInputResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(SessionInputResize, FirstAppSizeIsClampedAppliedAndAcknowledgedThroughTheOutputTask) {
  const auto& c = GetParam();
  SessionFixture f(c.kind);
  // Must be set before the resize is sent, as the handler asks for the window size while it
  // handles the message.
  f.local_size = c.local;
  auto ctx = f.context();
  WritingHandler h(ctx);
  h.on_binary(f.sealed(PlainMsg{protocol::ResizeEventV2{5, c.cols, c.rows, "phone", 0}}));
  ASSERT_FALSE(f.lines("INFO").empty());
  EXPECT_EQ(
      f.lines("INFO")[0].rfind(
          fmt::format("size: app reported {}x{} (cols x rows); effective ", c.cols, c.rows), 0),
      0u);
  const auto controls = f.controls();
  // A refused size does not use up the one size a remote period accepts: the switch stays on, so a
  // later usable size can still be applied.
  if (!c.applied) {
    EXPECT_TRUE(controls.empty());
    EXPECT_TRUE(f.cells->work_mode.value.accept_app_size);
    return;
  }
  const auto [ec, er] = *c.applied;
  // The resize sits between the end of one output burst and the start of the next, so output from
  // before and after the size change is kept apart. The order of the three matters.
  EXPECT_EQ(controls, (std::vector<C>{C{C::EndOutputBurst{}},
                                      C{C::Resize{make_resize_request("phone", 5, 0, ec, er)}},
                                      C{C::BeginOutputBurst{}}}));
  EXPECT_EQ(f.cells->pty_cols.load(), ec);
  EXPECT_EQ(f.cells->pty_rows.load(), er);
  // The size is remembered as the app reported it, not as applied: for codex at 40x30 this is
  // 40x30 while the PTY has 53x30.
  EXPECT_EQ(f.cells->work_mode.value.remote_size, (std::pair{c.cols, c.rows}));
  EXPECT_TRUE(f.logged(
      "INFO",
      fmt::format("size: applied PTY resize to {}x{}; model {}x{} (cols x rows)", ec, er, ec, er)));
}

// In codex_widened_then_capped 40 columns first become 53 and are then cut to the window's 45;
// capping first would leave the PTY wider than the window. In cell_limit 300x873 is 261900 cells,
// and one more row would make 262200, so the limit cuts rows and leaves the width. The last three
// sizes are too small and are refused, not raised to a minimum.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SessionInputResize,
    ::testing::Values(ResizeCase{"plain", "shell", 100, 30, std::nullopt, std::pair{100, 30}},
                      ResizeCase{"codex_widened", "codex", 40, 30, std::nullopt, std::pair{53, 30}},
                      ResizeCase{"codex_widened_then_capped", "codex", 40, 30,
                                 pty::WinSize{50, 45, 0, 0}, std::pair{45, 30}},
                      ResizeCase{"capped_by_local_window", "shell", 300, 2000,
                                 pty::WinSize{50, 200, 0, 0}, std::pair{200, 50}},
                      ResizeCase{"cell_limit", "shell", 300, 2000, std::nullopt,
                                 std::pair{300, 873}},
                      ResizeCase{"too_narrow", "shell", 19, 30, std::nullopt, std::nullopt},
                      ResizeCase{"too_short", "shell", 80, 4, std::nullopt, std::nullopt},
                      ResizeCase{"zero", "shell", 0, 0, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<ResizeCase>& p) { return std::string(p.param.name); });

TEST(SessionInputFrames, OnlyTheFirstAppSizeOfARemotePeriodIsApplied) {
  SessionFixture f("claude");
  f.local_size = pty::WinSize{40, 120, 0, 0};
  auto ctx = f.context();
  WritingHandler h(ctx);
  h.on_binary(f.sealed(PlainMsg{protocol::ResizeEventV2{1, 100, 30, "p", 0}}));
  // Kind "claude" clears the larger local screen around the smaller picture.
  EXPECT_NE(f.title_bytes.find("\x1b[2J"), std::string::npos);
  // Throws away the requests of the first resize, so the next check sees only what the second one
  // causes.
  f.controls();
  h.on_binary(f.sealed(PlainMsg{protocol::ResizeEventV2{2, 90, 20, "p", 0}}));
  EXPECT_TRUE(f.controls().empty());
  EXPECT_TRUE(f.logged("INFO", "size: ignored app 90x20 (RemoteMode size already established)"));
  // The second report is logged with its own effective size, but the remembered remote size is
  // still that of the first.
  EXPECT_TRUE(f.logged("INFO",
                       "size: app reported 90x20 (cols x rows); effective 90x20; mode=Remote "
                       "remote_size=Some((100, 30))"));

  // In local mode the app's size changes nothing.
  {
    std::lock_guard lock(f.cells->work_mode.mutex);
    // No remote size is set here, so the reason that stopped the second report cannot be what
    // stops the third; the local mode is.
    f.cells->work_mode.value =
        local::work_mode::PtyWorkMode{local::work_mode::WorkMode::Local, std::nullopt, true};
  }
  h.on_binary(f.sealed(PlainMsg{protocol::ResizeEventV2{3, 70, 20, "p", 0}}));
  EXPECT_TRUE(f.controls().empty());
  EXPECT_TRUE(f.logged(
      "INFO",
      "size: app reported 70x20 (cols x rows); effective 70x20; mode=Local remote_size=None"));
  // The width is still the 100 of the first report: neither 90 nor 70 reached the PTY.
  EXPECT_EQ(f.cells->pty_cols.load(), 100);
}

TEST(SessionInputFrames, ResizeKickOnlyEarlyAndNeverForCodex) {
  struct Case {
    std::string kind;
    std::chrono::milliseconds since_start;
    bool kicked;
  };
  // The window is open at 9.9 s and closed at exactly 10 s. Codex is tried at 0 s, well inside it,
  // so there it is the kind that prevents the kick.
  for (const auto& c :
       {Case{"shell", 9900ms, true}, Case{"shell", 10000ms, false}, Case{"codex", 0ms, false}}) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.since_start.count()));
    SessionFixture f(c.kind);
    f.now = f.started_at + c.since_start;
    auto ctx = f.context();
    WritingHandler h(ctx);
    h.on_binary(f.sealed(PlainMsg{protocol::ResizeEventV2{1, 100, 30, "p", 0}}));
    EXPECT_EQ(f.kicks, c.kicked ? std::vector<std::optional<std::uint32_t>>{4242u}
                                : std::vector<std::optional<std::uint32_t>>{});
  }
}

TEST(SessionInputFrames, AppLeavingAndRelayErrorFrames) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  // Opened first, so that its closing when the app leaves can be seen.
  f.secure->resume_gate.set(AppResumeGate{true});
  // The notice names the CLI side, not the app, so nothing about the app's presence may change.
  h.on_frame(OuterFrame{OuterFrame::PeerLeft{protocol::Role::Cli}});
  EXPECT_TRUE(f.secure->app_present.load());
  EXPECT_TRUE(f.states.empty());
  h.on_frame(OuterFrame{OuterFrame::PeerLeft{protocol::Role::App}});
  EXPECT_FALSE(f.secure->app_present.load());
  EXPECT_FALSE(f.secure->resume_gate.get().resumed);
  EXPECT_EQ(f.states, std::vector<std::string>{"disconnected"});

  // The error is passed on to the report callback and has no other effect here: no reconnect is
  // asked for and the output task is told nothing.
  h.on_frame(OuterFrame{OuterFrame::Error{"slow down", protocol::RelayErrorCode::RateLimited}});
  ASSERT_EQ(f.relay_errors.size(), 1u);
  EXPECT_EQ(f.relay_errors[0].first, "slow down");
  EXPECT_FALSE(f.reconnect_signalled());
  EXPECT_TRUE(f.controls().empty());
}

TEST(SessionInputFrames, RejoinWithTheSameKeysContinuesAndWithNewKeysStartsOver) {
  SessionFixture f;
  auto ctx = f.context();
  WritingHandler h(ctx);
  // Turns every optional capability on, so that clearing them for new keys is a visible change.
  h.on_binary(f.sealed(PlainMsg{
      hello({Capability::TerminalState, Capability::SnapshotRecovery, Capability::Compression,
             Capability::IncrementalAttrs, Capability::TerminalStreams})}));
  h.on_binary(f.sealed(SessionFixture::input("p", 1, "x")));
  f.events();
  // Taken after two opened frames, so the counters differ from fresh ones and a restart would be
  // noticed.
  const auto counters = f.secure->secure_input.with([](auto& s) { return s.counters(); });
  h.on_frame(OuterFrame{OuterFrame::PeerLeft{protocol::Role::App}});

  // Same keys: present and resumed at once, output flows without a resume.
  h.on_frame(peer_joined_of(f.app));
  EXPECT_TRUE(f.secure->app_present.load());
  EXPECT_TRUE(f.secure->resume_gate.get().resumed);
  // The nonce is built from direction and sequence, so starting again at 1 under the same keys
  // would repeat nonces. The counters must carry on.
  EXPECT_EQ(f.secure->secure_input.with([](auto& s) { return s.counters(); }), counters);
  EXPECT_EQ(f.secure->key_generation.load(), 1u);
  EXPECT_TRUE(f.controls().empty());

  // New keys: both directions at 1, compression off, flags cleared, the output task told.
  test_support::TestApp other(session_material());
  // Shows the disconnected hint first, so that its removal by the new join can be checked.
  f.cells->status_bar.set_hint(local::chrome::kDisconnectedHint);
  h.on_frame(peer_joined_of(other));
  EXPECT_TRUE(f.secure->app_present.load());
  // With new keys the gate stays closed until the new app resumes, unlike the join with the same
  // keys above.
  EXPECT_FALSE(f.secure->resume_gate.get().resumed);
  EXPECT_FALSE(f.secure->incremental_attrs_enabled.load());
  EXPECT_FALSE(f.secure->terminal_streams_enabled.load());
  // The generation goes up when the keys change; the join with the same keys left it at 1.
  EXPECT_EQ(f.secure->key_generation.load(), 2u);
  EXPECT_EQ(f.secure->secure_input.with([](auto& s) { return s.counters(); }),
            secure::SecureCounters{});
  EXPECT_EQ(f.secure->secure_output.with([](auto& s) { return s.counters(); }),
            secure::SecureCounters{});
  EXPECT_FALSE(f.secure->secure_output.with([](auto& s) { return s.compress(); }));
  EXPECT_EQ(f.controls(), (std::vector<C>{C{C::Reconnected{}}}));
  EXPECT_FALSE(f.cells->status_bar.hint_active());
  // One entry per event: the app left, came back with the same keys, and was then replaced by an
  // app with new ones.
  EXPECT_EQ(f.states, (std::vector<std::string>{"disconnected", "live", "syncing"}));

  // The new app's first frame opens under the new keys at sequence 1.
  auto new_keys = f.secure->secure_keys.get().current();
  // The old sealing state still holds the previous keys, so it is replaced before anything more is
  // sent.
  f.app_sender.emplace(std::string(kRoom), new_keys, protocol::Role::App);
  auto v = h.on_binary(f.sealed(SessionFixture::input("q", 1, "y")));
  EXPECT_EQ(v.ack, (protocol::InputAckV2{"q", 1}));

  // A join naming the CLI is refused and counts as a decode error.
  test_support::TestAppOptions as_cli;
  as_cli.role = protocol::Role::Cli;
  test_support::TestApp impostor(session_material(), as_cli);
  h.on_frame(peer_joined_of(impostor));
  EXPECT_EQ(h.decode_errors(), 1u);
  // The refused join must leave the keys alone, or it would cut off the app that is connected.
  EXPECT_EQ(f.secure->secure_keys.get().current(), new_keys);
}

}  // namespace
}  // namespace velomink::relay::session
