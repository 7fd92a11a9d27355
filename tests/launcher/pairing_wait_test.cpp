// The wait for the app with a scripted port: what each relay message does, the control keys,
// and reconnects with back-off that keep the same handshake.

#include "launcher/pairing_wait.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/encoding.hpp"

namespace velomink::tui::pairing_wait {
namespace {

using protocol::OuterFrame;
using Event = std::variant<RelayMessage, PairingControlAction>;

struct ScriptedPort : PairingWaitPort {
  std::deque<base::Result<Event>> events;
  std::deque<base::Result<std::optional<PairingControlAction>>> sleeps;  // empty: sleeps run out
  std::deque<base::Result<Reconnect>> reconnects;
  std::vector<std::chrono::seconds> slept;
  std::vector<std::pair<LogLevel, std::string>> logs;

  base::Result<Event> wait() override {
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
  base::Result<std::optional<PairingControlAction>> sleep(std::chrono::seconds d) override {
    slept.push_back(d);
    if (sleeps.empty()) return std::optional<PairingControlAction>{};
    auto s = sleeps.front();
    sleeps.pop_front();
    return s;
  }
  base::Result<Reconnect> reconnect() override {
    auto r = std::move(reconnects.front());
    reconnects.pop_front();
    return r;
  }
  void log(LogLevel level, std::string line) override { logs.emplace_back(level, std::move(line)); }
};

RelayMessage binary(const OuterFrame& f) { return {RelayMessage::Kind::Binary, protocol::encode_frame(f).value()}; }
RelayMessage closed() { return {RelayMessage::Kind::Closed, {}}; }

crypto::Bytes32 bytes32(std::uint8_t first) {
  crypto::Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

constexpr std::string_view kRoom = "K7Q2M9XW4RT8ZP3A";

struct Pairing {
  base::Bytes token = base::Bytes(16, 7);
  crypto::KeyPair cli = crypto::KeyPair::from_secret(bytes32(1));
  crypto::KeyPair app = crypto::KeyPair::from_secret(bytes32(50));
  relay::secure::CliSecureHandshake handshake{std::string(kRoom), token, cli, bytes32(0xc0)};

  OuterFrame app_joined() const {
    const auto salt = bytes32(0xa0);
    return OuterFrame{OuterFrame::PeerJoined{
        protocol::Role::App, app.public_key,
        crypto::pairing_token_proof(token, base::as_bytes(kRoom), crypto::Role::app, app.public_key, salt), salt}};
  }
};

std::string describe(const OuterFrame::Error& e) { return "relay said: " + e.message; }

TEST(PairingWait, UnrelatedMessagesAreDroppedUntilTheAppJoins) {
  Pairing p;
  ScriptedPort port;
  port.events = {Event{RelayMessage{}}, Event{binary(OuterFrame{OuterFrame::Ping{}})},
                 Event{binary(OuterFrame{OuterFrame::JoinAccepted{}})},
                 Event{binary(OuterFrame{OuterFrame::PeerLeft{protocol::Role::App}})}, Event{binary(p.app_joined())}};
  const WaitEnd end = wait_for_app(port, p.handshake, describe);
  ASSERT_EQ(end.kind, WaitEnd::Kind::Joined) << end.error.one_line();
  EXPECT_TRUE(end.keys);
  ASSERT_EQ(port.logs.size(), 1u);
  EXPECT_EQ(port.logs[0], std::make_pair(LogLevel::Debug, std::string("received peer_joined role=App proof=present salt=present")));
  EXPECT_TRUE(port.events.empty());
}

TEST(PairingWait, RelayProblemsAreRecoverableErrors) {
  Pairing p;
  struct Case {
    RelayMessage message;
    std::string first_message;
    std::string debug_line;
  };
  const std::vector<Case> cases = {
      {RelayMessage{RelayMessage::Kind::Binary, {0xc1}}, "failed to decode relay frame", ""},
      {binary(OuterFrame{OuterFrame::Error{"room full", std::nullopt}}), "relay said: room full", ""},
      {binary(OuterFrame{OuterFrame::PeerJoined{protocol::Role::Cli, p.app.public_key, std::nullopt, std::nullopt}}),
       "expected app peer, got Cli", "received peer_joined role=Cli proof=absent salt=absent"},
  };
  for (const auto& c : cases) {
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

TEST(PairingWait, ReconnectsWithBackOffAndTheSameQrCodeStillPairs) {
  Pairing p;
  ScriptedPort port;
  port.events = {Event{closed()}, Event{binary(p.app_joined())}};
  for (int i = 0; i < 7; ++i) port.reconnects.push_back(PairingWaitPort::Reconnect{std::nullopt, base::fail("refused")});
  port.reconnects.push_back(PairingWaitPort::Reconnect{std::nullopt, {}});
  const WaitEnd end = wait_for_app(port, p.handshake, describe);
  EXPECT_EQ(end.kind, WaitEnd::Kind::Joined);
  using std::chrono::seconds;
  EXPECT_EQ(port.slept, (std::vector<seconds>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30),
                                              seconds(30), seconds(30)}));
  ASSERT_GE(port.logs.size(), 10u);
  EXPECT_EQ(port.logs[0].second, "relay transport closed before app joined; reconnecting and keeping pairing QR active");
  EXPECT_EQ(port.logs[1], std::make_pair(LogLevel::Warn, std::string("relay reconnect attempt 1 failed before app join: refused")));
  EXPECT_EQ(port.logs[7].second, "relay reconnect attempt 7 failed before app join: refused");
  EXPECT_EQ(port.logs[8], std::make_pair(LogLevel::Info, std::string("reconnected to relay while waiting for app join")));
}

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

TEST(PairingWait, BackOffSchedule) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8},
                                                            {5, 16}, {6, 30}, {7, 30}, {4294967295u, 30}};
  for (auto [n, s] : cases) EXPECT_EQ(reconnect_delay(n), std::chrono::seconds(s)) << n;
}

}  // namespace
}  // namespace velomink::tui::pairing_wait
