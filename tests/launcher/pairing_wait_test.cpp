// The wait for the app with a scripted port: what each relay message does, the control keys,
// and reconnects with back-off that keep the same handshake.

#include "launcher/pairing_wait.hpp"

#include <gtest/gtest.h>

#include "pairing_fixture.hpp"

namespace velomink::tui::pairing_wait {
namespace {

using namespace testing;

// An empty message, a ping, a join acceptance and a peer leaving must neither end the wait nor be
// logged: the single log line belongs to the join at the end. The emptied queue shows that each
// event was consumed.
TEST(PairingWait, UnrelatedMessagesAreDroppedUntilTheAppJoins) {
  Pairing p;
  ScriptedPort port;
  port.events = {Event{RelayMessage{}}, Event{binary(OuterFrame{OuterFrame::Ping{}})},
                 Event{binary(OuterFrame{OuterFrame::JoinAccepted{}})},
                 Event{binary(OuterFrame{OuterFrame::PeerLeft{protocol::Role::App}})},
                 Event{binary(p.app_joined())}};
  const WaitEnd end = wait_for_app(port, p.handshake, describe);
  ASSERT_EQ(end.kind, WaitEnd::Kind::Joined) << end.error.one_line();
  EXPECT_TRUE(end.keys);
  ASSERT_EQ(port.logs.size(), 1u);
  EXPECT_EQ(
      port.logs[0],
      std::make_pair(LogLevel::Debug,
                     std::string("received peer_joined role=App proof=present salt=present")));
  EXPECT_TRUE(port.events.empty());
}

// Each case ends the wait at its first message, with an error the launcher can recover from. A
// peer with the wrong role is logged before it is refused, while an undecodable frame and a relay
// error leave no log line.
TEST(PairingWait, RelayProblemsAreRecoverableErrors) {
  Pairing p;
  struct Case {
    RelayMessage message;
    std::string first_message;
    std::string debug_line;
  };
  const std::vector<Case> cases = {
      {RelayMessage{RelayMessage::Kind::Binary, {0xc1}}, "failed to decode relay frame", ""},
      {binary(OuterFrame{OuterFrame::Error{"room full", std::nullopt}}), "relay said: room full",
       ""},
      {binary(OuterFrame{OuterFrame::PeerJoined{protocol::Role::Cli, p.app.public_key, std::nullopt,
                                                std::nullopt}}),
       "expected app peer, got Cli", "received peer_joined role=Cli proof=absent salt=absent"},
  };
  for (const auto& c : cases) {
    // A new port for each case keeps the logs apart; the handshake is shared, as a failed wait
    // does not stop it from being used again.
    ScriptedPort port;
    port.events = {Event{c.message}};
    const WaitEnd end = wait_for_app(port, p.handshake, describe);
    EXPECT_EQ(end.kind, WaitEnd::Kind::Recoverable);
    EXPECT_EQ(end.error.message(), c.first_message);
    if (c.first_message == "failed to decode relay frame") {
      EXPECT_EQ(end.error.chain().size(), 2u);  // the decoder's message is the cause
    }
    EXPECT_EQ(port.logs.empty() ? "" : port.logs[0].second, c.debug_line);
  }
}

// A key ends the wait with its own action. A failure of the port's wait itself is fatal, in
// contrast to the relay problems above, because the control input can no longer be read.
TEST(PairingWait, ControlKeysAndControlReadFailures) {
  Pairing p;
  ScriptedPort esc;
  esc.events = {Event{PairingControlAction::EditRelay}};
  WaitEnd end = wait_for_app(esc, p.handshake, describe);
  EXPECT_EQ(end.kind, WaitEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::EditRelay);
  ScriptedPort broken;
  broken.events = {base::Result<Event>(base::fail("failed to poll pairing control input"))};
  end = wait_for_app(broken, p.handshake, describe);
  EXPECT_EQ(end.kind, WaitEnd::Kind::Fatal);
  EXPECT_EQ(end.error.message(), "failed to poll pairing control input");
}

// One close is followed by seven refused attempts and an eighth that succeeds, after which a join
// made for the original handshake is still accepted. A sleep comes before every attempt, including
// the first, hence eight sleeps.
TEST(PairingWait, ReconnectsWithBackOffAndTheSameQrCodeStillPairs) {
  Pairing p;
  ScriptedPort port;
  port.events = {Event{closed()}, Event{binary(p.app_joined())}};
  for (int i = 0; i < 7; ++i)
    port.reconnects.push_back(PairingWaitPort::Reconnect{std::nullopt, base::fail("refused")});
  port.reconnects.push_back(PairingWaitPort::Reconnect{std::nullopt, {}});
  const WaitEnd end = wait_for_app(port, p.handshake, describe);
  EXPECT_EQ(end.kind, WaitEnd::Kind::Joined);
  using std::chrono::seconds;
  // The recorded delays add up to 121 s, but the scripted sleep returns at once, so the test does
  // not wait.
  EXPECT_EQ(port.slept, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                              seconds(16), seconds(30), seconds(30), seconds(30)}));
  // One line for the close, seven for the failures, one for the reconnect and one for the join
  // make ten. The assertion stops the test before the indexing below could run past the end.
  ASSERT_GE(port.logs.size(), 10u);
  EXPECT_EQ(port.logs[0].second,
            "relay transport closed before app joined; reconnecting and keeping pairing QR active");
  EXPECT_EQ(
      port.logs[1],
      std::make_pair(LogLevel::Warn,
                     std::string("relay reconnect attempt 1 failed before app join: refused")));
  EXPECT_EQ(port.logs[7].second, "relay reconnect attempt 7 failed before app join: refused");
  EXPECT_EQ(port.logs[8],
            std::make_pair(LogLevel::Info,
                           std::string("reconnected to relay while waiting for app join")));
}

// A key can arrive in either half of a reconnect. In the first part the sleep returns it and no
// connect is queued; in the second the sleep runs out and the connect reports it, and the key
// decides the end although the connect's status is a success.
TEST(PairingWait, KeysStayActiveDuringBackOffAndConnect) {
  Pairing p;
  ScriptedPort during_sleep;
  during_sleep.events = {Event{closed()}};
  during_sleep.sleeps = {std::optional<PairingControlAction>(PairingControlAction::EditRelay)};
  WaitEnd end = wait_for_app(during_sleep, p.handshake, describe);
  EXPECT_EQ(end.kind, WaitEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::EditRelay);
  ScriptedPort during_connect;
  during_connect.events = {Event{closed()}};
  during_connect.reconnects = {PairingWaitPort::Reconnect{PairingControlAction::ReturnToTools, {}}};
  end = wait_for_app(during_connect, p.handshake, describe);
  EXPECT_EQ(end.kind, WaitEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::ReturnToTools);
}

// From attempt 1 the delay doubles, 1, 2, 4, 8, 16, and attempt 6 would give 32 but is capped at
// 30. Zero is treated like the first attempt, and the largest 32-bit count must still give 30
// rather than overflow.
TEST(PairingWait, BackOffSchedule) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {
      {0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {4294967295u, 30}};
  for (auto [n, s] : cases) EXPECT_EQ(reconnect_delay(n), std::chrono::seconds(s)) << n;
}

}  // namespace
}  // namespace velomink::tui::pairing_wait
