#pragma once
// The test relay: a relay server on 127.0.0.1 (port 0) inside the test process, over plain TCP
// or TLS. It serves the health document on any HTTP GET, and WebSocket rooms at
// /ws?room_id=..&role=..: the first binary message of each side must be its join; when both
// sides are there each is told of the other with `peer_joined`, and binary messages are then
// forwarded between the room's cli and app as they are. Fault knobs break it on purpose.
// Beast stays inside test_relay.cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/frame.hpp"

namespace velomink::test_support {

struct TestRelayOptions {
  // With a certificate the relay speaks TLS only (https and wss).
  std::string cert_pem;
  std::string key_pem;
};

class TestRelay {
 public:
  explicit TestRelay(TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // ws://127.0.0.1:PORT, or wss://localhost:PORT with TLS.
  [[nodiscard]] std::string url() const;
  // Stops listening (connections are then refused) and closes every connection.
  void stop();

  // Health document: status and body of every HTTP answer (a Location header is added for
  // 3xx), and a delay before answering.
  void set_health(unsigned status, std::string body);
  void set_health_delay(std::chrono::milliseconds delay);
  [[nodiscard]] std::size_t health_requests() const;

  // Faults. Refuse: close each new TCP connection at once. Stall: accept and never answer.
  void set_refuse(bool on);
  void set_stall(bool on);
  // A relay slow to close (plain TCP only): on, each cli connection made from now on is held
  // once the cli has ended its side (its close frame or the end of its TCP stream), neither read
  // nor closed until the relay ends; the cli waits in vain for the relay's side to close. Waits
  // until `count` such ends have been held.
  void set_cli_close_held(bool on);
  bool wait_for_held_cli_closes(std::size_t count, std::chrono::milliseconds timeout) const;
  // Delay before each WebSocket handshake is answered.
  void set_handshake_delay(std::chrono::milliseconds delay);

  // The first message of every cli connection, in order, and waiting for them.
  [[nodiscard]] std::vector<base::Bytes> cli_joins() const;
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> cli_join_times() const;
  bool wait_for_cli_joins(std::size_t count, std::chrono::milliseconds timeout) const;
  // Each message the cli sent after its join (binary only), across connections.
  [[nodiscard]] std::vector<base::Bytes> cli_messages() const;
  bool wait_for_cli_messages(std::size_t count, std::chrono::milliseconds timeout) const;

  // What each app connection sent, as a relay that records traffic keeps it: its join (in the
  // order the apps joined) and every binary message after it.
  [[nodiscard]] std::vector<base::Bytes> app_joins() const;
  [[nodiscard]] std::vector<base::Bytes> app_messages(std::size_t app_index) const;
  // Plays the `app_index`-th app join again to the newest cli connection, as the `peer_joined`
  // the relay announced it with.
  void replay_app_join(std::size_t app_index);

  // Acts on the newest cli connection: close it (TCP only), or send it a message (binary or
  // text).
  void close_cli();
  // An orderly end of the newest cli connection, as a relay that restarts makes it: a
  // WebSocket close frame (normal closure), then TCP closed once the cli has answered it.
  void close_cli_in_order();
  // A relay that sends its close frame and resets TCP at once, without waiting for the answer.
  void close_cli_then_reset();
  void send_to_cli(base::Bytes message, bool text = false);
  void send_frame_to_cli(const protocol::OuterFrame& frame);

  // A relay that stops reading: on, the newest cli connection is no longer read (what the cli
  // sends stays in the socket, so TCP back-pressure builds up on the cli's side); off, every
  // paused connection is read again. Dropping closes the paused connections unread.
  void set_cli_read_paused(bool on);
  void drop_paused_cli();

  // A relay that keeps an idle link alive: a WebSocket ping to the newest cli connection every
  // `every` from now on; how many were sent.
  void start_cli_pings(std::chrono::milliseconds every);
  [[nodiscard]] std::size_t cli_pings() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The health document of a relay that works with this CLI.
std::string good_health_body();

}  // namespace velomink::test_support
