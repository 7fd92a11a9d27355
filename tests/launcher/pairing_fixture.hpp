/*
 * Plays the relay's side of a pairing from queues, so that the wait for the app can be tested
 * without a network or real delays. A test fills the port's queues, runs the wait, then reads back
 * the sleeps asked for and the lines logged. The pairing holds both key pairs and a handshake made
 * from the same token and room that the app's join frame is proved with, which is why that join is
 * accepted.
 */
#pragma once
// A scripted wait port and a pairing whose app join can be made, for the pairing tests.

#include <deque>
#include <string>
#include <vector>

#include "launcher/pairing_wait.hpp"

namespace velomink::tui::pairing_wait::testing {

using protocol::OuterFrame;
using Event = std::variant<RelayMessage, PairingControlAction>;

struct ScriptedPort : PairingWaitPort {
  std::deque<base::Result<Event>> events;
  std::deque<base::Result<std::optional<PairingControlAction>>> sleeps;  // empty: sleeps run out
  std::deque<base::Result<Reconnect>> reconnects;
  std::vector<std::chrono::seconds> slept;
  std::vector<std::pair<LogLevel, std::string>> logs;

  base::Result<Event> wait() override {
    // Nothing checks for an empty queue, so the last scripted event must be one that ends the
    // wait; the same goes for the reconnect queue.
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

inline RelayMessage binary(const OuterFrame& f) {
  return {RelayMessage::Kind::Binary, protocol::encode_frame(f).value()};
}
inline RelayMessage closed() {
  return {RelayMessage::Kind::Closed, {}};
}

inline crypto::Bytes32 bytes32(std::uint8_t first) {
  crypto::Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

constexpr std::string_view kRoom = "K7Q2M9XW4RT8ZP3A";

struct Pairing {
  base::Bytes token = base::Bytes(16, 7);
  crypto::KeyPair cli = crypto::KeyPair::from_secret(bytes32(1));
  crypto::KeyPair app = crypto::KeyPair::from_secret(bytes32(50));
  // Built from the token and key pair above, so it has to stay declared after them.
  relay::secure::CliSecureHandshake handshake{std::string(kRoom), token, cli, bytes32(0xc0)};

  OuterFrame app_joined() const {
    // The salt goes into the proof and also travels in the frame, since the receiver needs it to
    // check the proof.
    const auto salt = bytes32(0xa0);
    return OuterFrame{
        OuterFrame::PeerJoined{protocol::Role::App, app.public_key,
                               crypto::pairing_token_proof(token, base::as_bytes(kRoom),
                                                           crypto::Role::app, app.public_key, salt),
                               salt}};
  }
};

inline std::string describe(const OuterFrame::Error& e) {
  return "relay said: " + e.message;
}

}  // namespace velomink::tui::pairing_wait::testing
