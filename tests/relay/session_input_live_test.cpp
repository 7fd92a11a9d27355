// The input task over a real relay connection: the test relay on 127.0.0.1 between the task and
// the test app. Keystrokes reach the PTY once, across a relay drop and the reconnect that
// follows; frames the relay makes up never reach the child.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "relay/runtime/async.hpp"
#include "relay/transport/ws_url.hpp"
#include "session_input_fixture.hpp"
#include "support/test_relay.hpp"

namespace velomink::relay::session {
namespace {

using namespace testing;
namespace asio = boost::asio;
using protocol::Capability;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The input task on a real relay connection, joined by the test app.
struct LiveInput {
  test_support::TestRelay relay;
  SessionFixture f;
  // 30 s of connect time-out become 0.6 s, the first back-off 20 ms.
  runtime::ScaledSleeper transport_clock{50};
  std::shared_ptr<const transport::RelayTransportReconnect> reconnect;
  std::optional<transport::RelayConnection> connection;
  std::optional<test_support::TestApp> app;
  asio::any_io_executor strand;
  asio::cancellation_signal cancel;
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();

  void start() {
    transport::TransportConfig config;
    config.sleeper = &transport_clock;
    reconnect = std::make_shared<const transport::RelayTransportReconnect>(
        transport::build_ws_url(relay.url(), kRoom, "cli"), f.handshake, config);
    auto connected = f.rt.block_on(transport::connect_relay(*reconnect));
    ASSERT_TRUE(connected) << connected.error().one_line();
    connection = std::move(*connected);

    auto link = session_material();
    link.relay = relay.url();
    link.cli_public_key = f.handshake->key_pair().public_key;
    app.emplace(link);
    ASSERT_TRUE(app->connect(transport::build_ws_url(relay.url(), kRoom, "app")));
    ASSERT_TRUE(app->wait_for_cli());

    // The pairing's last step: the app's join gives the session keys.
    std::optional<crypto::SessionKeys> keys;
    while (!keys) {
      auto message = f.rt.block_on(connection->reader.next());
      ASSERT_TRUE(message) << message.error().one_line();
      auto frame = protocol::decode_frame(message->data);
      ASSERT_TRUE(frame);
      auto accepted = f.handshake->accept_peer_joined(*frame);
      ASSERT_TRUE(accepted);
      keys = *accepted;
    }
    f.secure = make_secure_cells(std::string(kRoom), *keys);

    auto ctx = f.context();
    ctx.sleeper = &runtime::real_sleeper();  // no watchdog within the test
    ctx.reader = relay_reader_source(connection->reader);
    ctx.reconnect = relay_reconnector(reconnect);
    strand = f.rt.new_strand();
    asio::co_spawn(
        strand, relay_input_task(std::move(ctx)),
        asio::bind_cancellation_slot(
            cancel.slot(), [done = done](std::exception_ptr, base::Status) { done->set_value(); }));
  }
  void stop() {
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(done->get_future().wait_for(5s), std::future_status::ready);
  }
  // The writer halves the task handed on after a reconnect.
  bool writers_handed_on(std::size_t expected) {
    std::size_t writers = 0;
    return eventually([&] {
      f.channels->writer_updates.try_receive(
          [&](boost::system::error_code, transport::RelayWriter w) {
            ++writers;
            EXPECT_TRUE(w.valid());
          });
      return writers == expected;
    });
  }
};

TEST(SessionInputLive, KeystrokesReachThePtyOnceAcrossARelayDrop) {
  LiveInput live;
  ASSERT_NO_FATAL_FAILURE(live.start());
  auto& f = live.f;
  auto& app = *live.app;
  auto& relay = live.relay;

  ASSERT_TRUE(app.send_plain(PlainMsg{protocol::HelloV2{
      {2}, {Capability::TerminalState, Capability::SnapshotRecovery, Capability::Compression}}}));
  ASSERT_TRUE(app.send_plain(SessionFixture::input("phone", 1, "echo hello\r")));
  EXPECT_EQ(f.pty_input(11), "echo hello\r");
  ASSERT_TRUE(eventually(
      [&] { return f.secure->secure_output.with([](auto& s) { return s.compress(); }); }));
  std::vector<PlainMsg> answers;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : f.plain_events()) answers.push_back(std::move(m));
    return answers.size() >= 2;
  }));
  EXPECT_TRUE(answers[0].get_if<protocol::HelloAckV2>());
  EXPECT_EQ(answers[1], (PlainMsg{protocol::InputAckV2{"phone", 1}}));

  // The relay drops the CLI: the task joins again, hands the new writer on and keeps reading.
  relay.close_cli();
  ASSERT_TRUE(relay.wait_for_cli_joins(2, 5s));
  ASSERT_TRUE(live.writers_handed_on(1));
  ASSERT_TRUE(eventually([&] { return f.secure->app_present.load(); }));

  // Made-up frames: undecodable bytes, a frame in the program's own direction, a replay.
  relay.send_to_cli(base::Bytes{0xc1, 0x01});
  relay.send_frame_to_cli(OuterFrame{
      OuterFrame::Data{std::string(kRoom), protocol::Direction::CliToApp, 9,
                       crypto::build_nonce(crypto::Direction::cli_to_app, 9), base::Bytes(40, 7)}});
  // The app replays what it has not seen acknowledged, then goes on.
  ASSERT_TRUE(app.send_plain(SessionFixture::input("phone", 1, "echo hello\r")));
  ASSERT_TRUE(app.send_plain(SessionFixture::input("phone", 2, "ls\r")));
  EXPECT_EQ(f.pty_input(3), "ls\r");
  EXPECT_TRUE(f.logged("WARN", "skipping malformed relay frame: failed to decode relay frame"));
  live.stop();
}

void orderly_close_rejoins_without_a_warning(bool waits_for_answer) {
  LiveInput live;
  ASSERT_NO_FATAL_FAILURE(live.start());
  auto& f = live.f;
  ASSERT_TRUE(live.app->send_plain(SessionFixture::input("phone", 1, "a")));
  EXPECT_EQ(f.pty_input(1), "a");

  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    if (waits_for_answer)
      live.relay.close_cli_in_order();
    else
      live.relay.close_cli_then_reset();
    ASSERT_TRUE(live.relay.wait_for_cli_joins(round + 1, 5s));
    ASSERT_TRUE(live.writers_handed_on(1));
    ASSERT_TRUE(eventually([&] { return f.secure->app_present.load(); }));
  }
  // Still the same session: the app's input goes on being applied.
  ASSERT_TRUE(live.app->send_plain(SessionFixture::input("phone", 2, "b")));
  EXPECT_EQ(f.pty_input(1), "b");
  EXPECT_TRUE(f.lines("WARN").empty()) << f.lines("WARN").front();
  live.stop();
}

// A relay that restarts ends the connection in order: its close frame, then the end of TCP,
// whether it waits for the answer or resets the connection at once. The task joins again as
// after any loss, and logs no warning: a WARN is kept for a connection that failed.
TEST(SessionInputLive, AnOrderlyCloseByTheRelayRejoinsWithoutAWarning) {
  for (const bool waits_for_answer : {true, false}) {
    SCOPED_TRACE(waits_for_answer ? "close answered" : "reset after the close frame");
    orderly_close_rejoins_without_a_warning(waits_for_answer);
  }
}

}  // namespace
}  // namespace velomink::relay::session
