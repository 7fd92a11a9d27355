// The output task on a real relay link: the test relay on 127.0.0.1 between the task's writer
// and the test app, which opens every sealed frame with the app's side of the channel and
// applies snapshots and patches to a replica screen. The input task's part (forwarding the
// app's requests, reconnecting) is played by the test through the session's queues.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/random.hpp"
#include "relay/pairing/material.hpp"
#include "relay/runtime/async.hpp"
#include "relay/secure/secure.hpp"
#include "relay/session/output_task.hpp"
#include "relay/session_output_support.hpp"
#include "relay/transport/connection.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"
#include "terminal_core/support.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;
using C = TerminalV2Control;

struct LiveSession {
  test_support::TestRelay relay;
  runtime::Runtime rt{2, 1};
  runtime::ScaledSleeper sleeper{100};
  relay::pairing::GeneratedPairing made =
      relay::pairing::generate_pairing_material("ws://relay", "shell", base::system_random())
          .value();
  std::shared_ptr<const secure::CliSecureHandshake> handshake;
  std::optional<transport::RelayTransportReconnect> link;
  std::optional<test::SessionCells> cells;
  std::shared_ptr<SessionChannels> channels = make_session_channels(rt.io().get_executor());
  std::unique_ptr<test_support::TestApp> app;
  std::future<base::Status> done;
  std::uint64_t last_seq = 0;

  // The task may still run (with the sleeper and the cells): it stops before they go.
  ~LiveSession() { rt.shutdown(); }

  LiveSession() {
    crypto::Bytes32 salt{};
    EXPECT_TRUE(base::fill_random(salt));
    const auto& m = made.material;
    handshake = std::make_shared<const secure::CliSecureHandshake>(m.room_id, m.token_bytes(),
                                                                   made.key_pair, salt);
    transport::TransportConfig config;
    config.sleeper = &sleeper;
    link.emplace(relay.url() + "/ws?room_id=" + m.room_id + "&role=cli", handshake, config);
  }

  // The CLI joins, then the app; the CLI takes the keys from the app's peer_joined.
  transport::RelayWriter pair() {
    auto cli = rt.block_on(transport::connect_relay(*link));
    EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().one_line());
    app = std::make_unique<test_support::TestApp>(made.material);
    EXPECT_TRUE(app->connect(relay.url() + "/ws?room_id=" + made.material.room_id + "&role=app"));
    std::optional<crypto::SessionKeys> keys;
    while (!keys) {
      auto msg = rt.block_on(cli->reader.next());
      if (!msg) break;
      auto frame = protocol::decode_frame(msg->data);
      if (!frame) continue;
      if (auto accepted = handshake->accept_peer_joined(*frame); accepted && *accepted)
        keys = **accepted;
    }
    EXPECT_TRUE(keys.has_value());
    EXPECT_TRUE(app->wait_for_cli());
    cells.emplace(40, 8, made.material.room_id, keys.value_or(crypto::SessionKeys{}));
    return cli->writer;
  }

  void start(transport::RelayWriter writer) {
    OutputTaskContext ctx;
    ctx.ws_writer = std::move(writer);
    ctx.core.cols = 40;
    ctx.core.rows = 8;
    ctx.core.metadata = protocol::CliMetadata{"/project", std::nullopt};
    ctx.channels = channels;
    ctx.secure = cells->secure;
    ctx.pty = cells->pty;
    ctx.transport = relay_output_transport(sleeper);
    done = boost::asio::co_spawn(rt.new_strand(), relay_output_task(std::move(ctx)),
                                 boost::asio::use_future);
  }
  void output(std::string_view text) {
    ASSERT_TRUE(send_pty_event_blocking(channels->pty_events,
                                        PtyEvent{PtyEvent::Output{test::text_bytes(text)}}));
  }
  template <class R>
  void control(R r) {
    ASSERT_TRUE(send_control(channels->control_requests, C{std::move(r)}));
  }
  // The next message for the app; its frame's sequence number is checked to follow the last
  // (or, after a lost link, only to be higher).
  PlainMsg next(bool allow_gap = false) {
    for (;;) {
      auto frame = app->recv_frame();
      EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().one_line());
      if (!frame) return {};
      const auto* data = std::get_if<protocol::OuterFrame::Data>(&frame->value);
      if (data == nullptr) continue;  // peer_left, peer_joined of a reconnect
      if (allow_gap) {
        EXPECT_GT(data->seq, last_seq);
      } else {
        EXPECT_EQ(data->seq, last_seq + 1);
      }
      last_seq = data->seq;
      auto msg = app->open(*frame);
      EXPECT_TRUE(msg.has_value() && msg->has_value());
      return msg && *msg ? std::move(**msg) : PlainMsg{};
    }
  }
  // Messages up to and including the first of `kind`.
  std::vector<PlainMsg> until(K kind) {
    std::vector<PlainMsg> out;
    do out.push_back(next());
    while (out.back().kind() != kind && out.size() < 64);
    return out;
  }
  std::string screen_text(const terminal_core::test::Replica& r) {
    std::string s;
    for (const auto& row : r.screen) s += terminal_core::test::row_text(row) + "|";
    return s;
  }
};

TEST(SessionOutputLive, TheAppReplicaFollowsTheMirrorAndGetsSnapshotAndResumeAnswers) {
  LiveSession s;
  s.start(s.pair());
  s.output("hello from the child");
  EXPECT_EQ(s.next().kind(), K::CliMetadata);  // the held patch does not leave before resume

  s.control(C::Resume{protocol::ResumeV2{}});
  terminal_core::test::Replica replica;
  auto answer = s.until(K::TerminalSnapshotV2);
  ASSERT_EQ(answer.front().kind(), K::ResumeAcceptedV2);
  ASSERT_TRUE(replica.apply_all(answer));
  EXPECT_EQ(s.screen_text(replica).substr(0, 20), "hello from the child");

  s.output("\r\nline two\r\nline three");
  auto patch = s.next();
  ASSERT_EQ(patch.kind(), K::TerminalPatchV2);
  ASSERT_TRUE(replica.apply(patch));
  EXPECT_FALSE(replica.needs_snapshot);

  // A snapshot request gives a screen equal to the replica's.
  s.control(C::RequestSnapshot{});
  terminal_core::test::Replica fresh;
  ASSERT_TRUE(fresh.apply_all(s.until(K::TerminalSnapshotV2)));
  EXPECT_EQ(s.screen_text(fresh), s.screen_text(replica));

  // A resume from where the replica stands is up to date.
  s.control(C::Resume{
      protocol::ResumeV2{replica.run_id, fresh.state_seq, fresh.snapshot_id, "legacy", 0}});
  auto up_to_date = s.next();
  ASSERT_EQ(up_to_date.kind(), K::ResumeAcceptedV2);
  EXPECT_EQ(up_to_date.get_if<protocol::ResumeAcceptedV2>()->mode,
            protocol::ResumeAcceptMode::UpToDate);

  // A workspace answer too large for one frame becomes the too_large error; the task goes on.
  protocol::WorkspaceResponseEnvelope big{"req-1", "project", {}};
  big.result.value = protocol::WorkspaceResponse{
      protocol::ContentPage{base::Bytes(2 * 1024 * 1024, 'b'), {}, false}};
  ASSERT_TRUE(
      send_pty_event_blocking(s.channels->pty_events, PtyEvent{PtyEvent::Plain{PlainMsg{big}}}));
  auto refused = s.next();
  const auto* envelope = refused.get_if<protocol::WorkspaceResponseEnvelope>();
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->request_id, "req-1");
  ASSERT_TRUE(std::holds_alternative<protocol::WorkspaceError>(envelope->result.value));
  EXPECT_EQ(std::get<protocol::WorkspaceError>(envelope->result.value).code,
            protocol::WorkspaceErrorCode::TooLarge);

  ASSERT_TRUE(send_pty_event_blocking(s.channels->pty_events,
                                      PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{3, {}}}}));
  EXPECT_EQ(*s.next().get_if<PlainMsg::ProcessExit>(), PlainMsg::ProcessExit{3});
  ASSERT_EQ(s.done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(s.done.get().has_value());
}

TEST(SessionOutputLive, AfterTheRelayDropsTheCliTheResumedReplicaEqualsAFreshSnapshot) {
  LiveSession s;
  s.start(s.pair());
  s.control(C::Resume{protocol::ResumeV2{}});
  terminal_core::test::Replica replica;
  ASSERT_TRUE(replica.apply_all(s.until(K::TerminalSnapshotV2)));

  // The relay drops the CLI's connection; output goes on meanwhile.
  s.relay.close_cli();
  // Output goes on until a send has met the dropped link; the ceiling only bounds a hang.
  const auto dropped_by = std::chrono::steady_clock::now() + 60s;
  for (int i = 0;
       s.cells->secure->app_present.load() && std::chrono::steady_clock::now() < dropped_by; ++i) {
    s.output("line " + std::to_string(i) + "\r\n");
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_FALSE(s.cells->secure->app_present.load()) << "a send on the dropped link fails";
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!transport::drain_reconnect_signals(s.channels->reconnect_signals) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  s.output("while away\r\n");

  // The input task's reconnect: a new connection, its writer to the task, the app present.
  auto again = s.rt.block_on(transport::connect_relay(*s.link));
  ASSERT_TRUE(again.has_value());
  s.cells->secure->app_present = true;
  ASSERT_TRUE(s.channels->writer_updates.try_send(boost::system::error_code{}, again->writer));
  s.control(C::Reconnected{});

  // The app resumes from what it holds; frames sealed for the dead link left a gap.
  s.control(C::Resume{
      protocol::ResumeV2{replica.run_id, replica.state_seq, replica.snapshot_id, "legacy", 0}});
  protocol::ResumeAcceptedV2 accepted;
  for (int i = 0; i < 64; ++i) {
    // Frames that were in flight when the link dropped, the owed metadata, then the answer.
    PlainMsg m = s.next(/*allow_gap=*/true);
    if (const auto* a = m.get_if<protocol::ResumeAcceptedV2>()) {
      accepted = *a;
      break;
    }
    ASSERT_TRUE(replica.apply(m));
  }
  ASSERT_GT(accepted.target_state_seq, 0u);
  for (int i = 0;
       i < 64 && (replica.state_seq != accepted.target_state_seq || replica.needs_snapshot); ++i) {
    ASSERT_TRUE(replica.apply(s.next()));
  }
  EXPECT_EQ(replica.state_seq, accepted.target_state_seq);
  EXPECT_FALSE(replica.needs_snapshot);

  s.control(C::RequestSnapshot{});
  terminal_core::test::Replica fresh;
  ASSERT_TRUE(fresh.apply(s.next()));
  EXPECT_EQ(s.screen_text(replica), s.screen_text(fresh));
  EXPECT_NE(s.screen_text(replica).find("while away"), std::string::npos);
}

}  // namespace
}  // namespace velomink::relay::session
