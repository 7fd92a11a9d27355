// The relay link against the test relay on 127.0.0.1: ws and wss connects with the join frame,
// certificate refusals, time limits, frames the relay should not send, and the health check.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/runtime/async.hpp"
#include "relay/transport/connection.hpp"
#include "relay/transport/health_check.hpp"
#include "support/test_pki.hpp"
#include "support/test_relay.hpp"

namespace velomink::relay {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using test_support::ServerCert;
using test_support::TestRelay;

std::shared_ptr<const secure::CliSecureHandshake> make_handshake() {
  return std::make_shared<const secure::CliSecureHandshake>(
      "room-abc", base::Bytes(16, 7), crypto::KeyPair::generate(), crypto::Bytes32{1, 2, 3});
}

struct Fixture {
  runtime::Runtime rt;
  // Back-off waits become milliseconds; the connect, send and health limits stay whole so a
  // loaded machine never turns a working connect into a time-out. Tests of the limits
  // themselves use `fast`.
  runtime::ScaledSleeper sleeper{1000, {30s, 10s, 3s}};
  runtime::ScaledSleeper fast{1000};
  std::vector<std::string> log;
  std::mutex log_mutex;
  // Operations still pending use the sleepers and the log: the runtime stops before they go.
  ~Fixture() { rt.shutdown(); }

  transport::RelayTransportReconnect transport_for(const std::string& relay_url,
                                                   std::string ca_pem = {}) {
    transport::TransportConfig config;
    config.sleeper = &sleeper;
    if (!ca_pem.empty()) config.roots = transport::TlsRoots::from_pem(std::move(ca_pem));
    config.log = [this](transport::LogLevel, const std::string& line) {
      std::lock_guard lock(log_mutex);
      log.push_back(line);
    };
    return transport::RelayTransportReconnect(relay_url + "/ws?room_id=room-abc&role=cli",
                                              make_handshake(), std::move(config));
  }

  base::Result<transport::RelayConnection> connect(const transport::RelayTransportReconnect& t) {
    return rt.block_on(transport::connect_relay(t));
  }
};

TEST(TransportConnect, JoinFrameIsTheFirstMessageOverWsAndWss) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto pki = test_support::make_test_pki(ServerCert::Valid);
    TestRelay relay(tls ? test_support::TestRelayOptions{pki.cert_pem, pki.key_pem}
                        : test_support::TestRelayOptions{});
    Fixture f;
    auto t = f.transport_for(relay.url(), pki.ca_pem);
    auto c = f.connect(t);
    ASSERT_TRUE(c) << c.error().one_line();
    ASSERT_TRUE(relay.wait_for_cli_joins(1, 5s));
    EXPECT_EQ(relay.cli_joins()[0],
              *protocol::encode_frame(secure::secure_join_frame(t.handshake())));

    // Messages both ways: binary through, text marked as text.
    relay.send_to_cli({1, 2, 3});
    auto m = f.rt.block_on(c->reader.next());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (transport::WsMessage{transport::WsMessage::Kind::Binary, {1, 2, 3}}));
    relay.send_to_cli({'h', 'i'}, true);
    m = f.rt.block_on(c->reader.next());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, transport::WsMessage::Kind::Text);
    ASSERT_TRUE(f.rt.block_on(transport::send_with_timeout(c->writer, {9, 9}, f.sleeper)));
    ASSERT_TRUE(relay.wait_for_cli_messages(1, 5s));
    EXPECT_EQ(relay.cli_messages()[0], (base::Bytes{9, 9}));

    // The relay going away ends the reader with an error, and sends then fail.
    relay.close_cli();
    EXPECT_FALSE(f.rt.block_on(c->reader.next()));
    auto sent = f.rt.block_on(transport::send_with_timeout(c->writer, {1}, f.sleeper));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "WebSocket send failed");
  }
}

TEST(TransportConnect, UnverifiableCertificatesAreConnectionErrors) {
  const struct {
    ServerCert cert;
    const char* reason;
  } cases[] = {
      {ServerCert::SelfSigned, "self-signed certificate"},
      {ServerCert::Expired, "certificate has expired"},
      {ServerCert::WrongHost, "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto pki = test_support::make_test_pki(c.cert);
    TestRelay relay({pki.cert_pem, pki.key_pem});
    Fixture f;
    auto t = f.transport_for(relay.url(), pki.ca_pem);
    auto conn = f.connect(t);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "failed to connect relay " + t.ws_url());
    EXPECT_NE(conn.error().one_line().find(c.reason), std::string::npos) << conn.error().one_line();
    EXPECT_TRUE(relay.cli_joins().empty());
  }
  // The embedded roots do not know the test CA either.
  auto pki = test_support::make_test_pki(ServerCert::Valid);
  TestRelay relay({pki.cert_pem, pki.key_pem});
  Fixture f;
  EXPECT_FALSE(f.connect(f.transport_for(relay.url())));
}

TEST(TransportConnect, RefusedConnectionNamesTheAddress) {
  Fixture f;
  TestRelay stopped;
  const std::string url = stopped.url();
  stopped.stop();
  auto refused = f.connect(f.transport_for(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to connect relay " + url + "/ws?room_id=room-abc&role=cli");
  EXPECT_NE(refused.error().one_line().find("failed to connect to 127.0.0.1:"), std::string::npos)
      << refused.error().one_line();
}

TEST(TransportConnect, UnresolvableHostIsNamed) {
  Fixture f;
  auto unresolvable = f.connect(f.transport_for("ws://no-such-host.invalid"));
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().message(),
            "failed to connect relay ws://no-such-host.invalid/ws?room_id=room-abc&role=cli");
  EXPECT_NE(unresolvable.error().one_line().find("failed to resolve no-such-host.invalid"),
            std::string::npos);
}

TEST(TransportConnect, StalledHandshakeTimesOutAfterThirtySeconds) {
  TestRelay relay;
  relay.set_stall(true);
  Fixture f;
  auto t = f.transport_for(relay.url());
  auto config = t.config();
  config.sleeper = &f.fast;
  auto c = f.connect(transport::RelayTransportReconnect(t.ws_url(), t.shared_handshake(), config));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "relay connection timed out");
  EXPECT_EQ(f.fast.requested(), std::vector<runtime::Millis>{30s});
}

TEST(TransportConnect, CancellingAStalledConnectEndsItAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  TestRelay relay;
  relay.set_stall(true);
  Fixture f;
  runtime::ScaledSleeper slow(1);  // a real 30 s: the race must end long before
  auto t = f.transport_for(relay.url());
  transport::TransportConfig config = t.config();
  config.sleeper = &slow;
  transport::RelayTransportReconnect slow_t(t.ws_url(), t.shared_handshake(), config);
  auto interrupt = std::make_shared<runtime::ManualInterrupt>();
  const auto start = std::chrono::steady_clock::now();
  std::thread trigger([&] {
    std::this_thread::sleep_for(50ms);
    interrupt->trigger();
  });
  auto r = f.rt.block_on([&]() -> Task<int> {
    auto race = transport::connect_relay(slow_t) || interrupt->wait();
    auto v = co_await std::move(race);
    co_return static_cast<int>(v.index());
  }());
  trigger.join();
  EXPECT_EQ(r, 1);
  // Short of the pause the connect sleeps in: the interrupt did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(TransportConnect, OversizedMessageFailsTheConnection) {
  TestRelay relay;
  Fixture f;
  auto c = f.connect(f.transport_for(relay.url()));
  ASSERT_TRUE(c);
  relay.send_to_cli(base::Bytes(transport::kMaxRelayMessageBytes, 0));  // exactly the limit
  auto at_limit = f.rt.block_on(c->reader.next());
  ASSERT_TRUE(at_limit) << at_limit.error().one_line();
  EXPECT_EQ(at_limit->data.size(), transport::kMaxRelayMessageBytes);
  relay.send_to_cli(base::Bytes(transport::kMaxRelayMessageBytes + 1, 0));
  EXPECT_FALSE(f.rt.block_on(c->reader.next()));
}

// A connection being closed waits for the relay to close its side; when the runtime stops
// first and destroys that wait, the close counts as ended all the same: a later end that waits
// for closing connections must not wait for this one.
TEST(TransportConnect, ACloseCutShortByTheRuntimesEndCountsAsEnded) {
  TestRelay relay;
  ASSERT_TRUE(transport::wait_for_closing_connections(0ms));
  {
    Fixture f;
    auto c = f.connect(f.transport_for(relay.url()));
    ASSERT_TRUE(c) << c.error().one_line();
    // The relay reads no more, so it never sees the end and never closes its side.
    relay.set_cli_read_paused(true);
    c->writer.close();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (transport::wait_for_closing_connections(0ms) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(transport::wait_for_closing_connections(0ms)) << "the close never began";
  }
  EXPECT_TRUE(transport::wait_for_closing_connections(0ms));
}

// A send that this side's own close ends, under way when the close comes or started after it,
// fails as closed here: the session tells that from a broken link (the connection was replaced on
// purpose) whatever the race between the two.
TEST(TransportConnect, ASendEndedByThisSidesCloseFailsAsClosedHere) {
  TestRelay relay;
  Fixture f;
  auto c = f.connect(f.transport_for(relay.url()));
  ASSERT_TRUE(c) << c.error().one_line();
  // The relay reads no more: the sends fill the link until one waits for room.
  relay.set_cli_read_paused(true);
  auto sending = boost::asio::co_spawn(
      f.rt.new_strand(),
      [&]() -> Task<base::Error> {
        for (;;) {
          auto send =
              transport::send_with_timeout(c->writer, base::Bytes(256 * 1024, 1), f.sleeper);
          auto done = co_await std::move(send);
          if (!done) co_return std::move(done).error();
        }
      },
      boost::asio::use_future);
  // Once bytes wait in the socket, unread by the relay, the sends back up behind them.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (c->writer.unsent_bytes() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(c->writer.unsent_bytes(), 0u);
  c->writer.close();
  ASSERT_EQ(sending.wait_for(20s), std::future_status::ready);
  const base::Error error = sending.get();
  EXPECT_EQ(error.kind(), base::ErrorKind::ClosedHere) << error.one_line();

  // A send after the close fails the same way.
  auto late = f.rt.block_on(transport::send_with_timeout(c->writer, base::Bytes(16, 1), f.sleeper));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), base::ErrorKind::ClosedHere) << late.error().one_line();
}

TEST(TransportReconnect, BacksOffAndLogsUntilTheRelayIsBack) {
  TestRelay relay;
  relay.set_refuse(true);
  Fixture f;
  auto t = f.transport_for(relay.url());
  transport::WriterUpdates updates(f.rt.io(), transport::kUnboundedQueue);
  std::thread allow([&] {
    // Three attempts fail (each waits 1, 2 then 4 ms on the test clock) before the relay takes
    // connections again.
    while (true) {
      {
        std::lock_guard lock(f.log_mutex);
        if (f.log.size() >= 3) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    relay.set_refuse(false);
  });
  auto reader = f.rt.block_on(t.run(updates));
  allow.join();
  ASSERT_TRUE(reader) << reader.error().one_line();
  ASSERT_GE(f.log.size(), 4u);
  for (std::size_t i = 0; i + 1 < f.log.size(); ++i)
    EXPECT_EQ(f.log[i].rfind("relay reconnect attempt " + std::to_string(i + 1) +
                                 " failed: failed to connect relay ",
                             0),
              0u)
        << f.log[i];
  EXPECT_EQ(f.log.back(), "reconnected to relay");
  std::vector<runtime::Millis> waits;
  for (auto d : f.sleeper.requested())
    if (d != runtime::Millis(transport::kConnectTimeout)) waits.push_back(d);
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<runtime::Millis>(waits.begin(), waits.begin() + 3),
            (std::vector<runtime::Millis>{1s, 2s, 4s}));
  bool got_writer = updates.try_receive(
      [](boost::system::error_code, transport::RelayWriter w) { EXPECT_TRUE(w.valid()); });
  EXPECT_TRUE(got_writer);

  // With the queue closed the driver ends once it has a connection.
  updates.close();
  auto closed = f.rt.block_on(t.run(updates));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "relay writer update channel closed");
}

compatibility::RelayCompatibility check(Fixture& f, const TestRelay& relay, std::string ca = {}) {
  compatibility::HealthCheckConfig config;
  config.sleeper = &f.sleeper;
  if (!ca.empty()) config.roots = transport::TlsRoots::from_pem(std::move(ca));
  return f.rt.block_on(compatibility::check_relay_health(relay.url() + "/ws", config));
}

TEST(TransportHealthCheck, VerdictsFromTheServedDocument) {
  using compatibility::RelayCompatibilityOutcome;
  const struct {
    unsigned status;
    std::string body;
    RelayCompatibilityOutcome outcome;
    std::string message;  // a prefix
  } cases[] = {
      {200, test_support::good_health_body(), RelayCompatibilityOutcome::Compatible, "compatible"},
      {200, R"({"status":"ok","version":"9","protocol_version":2})",
       RelayCompatibilityOutcome::Incompatible, "unsupported relay protocol 2"},
      {503, "down", RelayCompatibilityOutcome::Unknown,
       "health endpoint returned 503 Service Unavailable"},
      {301, "", RelayCompatibilityOutcome::Unknown,
       "health endpoint returned 301 Moved Permanently"},
      {200, "{not json", RelayCompatibilityOutcome::Unknown, "[json.exception.parse_error"},
      {200, std::string(10 * 1000 * 1000, ' '), RelayCompatibilityOutcome::Unknown,
       "health document too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TestRelay relay;
    relay.set_health(c.status, c.body);
    Fixture f;
    auto v = check(f, relay);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.message.rfind(c.message, 0), 0u) << v.message;
    EXPECT_EQ(relay.health_requests(), 1u);  // no redirect followed
  }
}

TEST(TransportHealthCheck, SlowDownOrUntrustedIsUnknown) {
  using compatibility::RelayCompatibilityOutcome;
  Fixture f;
  {
    TestRelay relay;
    relay.set_stall(true);
    compatibility::HealthCheckConfig config;
    config.sleeper = &f.fast;
    auto v = f.rt.block_on(compatibility::check_relay_health(relay.url() + "/ws", config));
    EXPECT_EQ(v.outcome, RelayCompatibilityOutcome::Unknown);
    EXPECT_EQ(f.fast.requested().back(), runtime::Millis(3s));
  }
  {
    TestRelay relay;
    const auto url = relay.url();
    relay.stop();
    auto v = f.rt.block_on(compatibility::check_relay_health(url, {&f.sleeper, nullptr}));
    EXPECT_EQ(v.outcome, RelayCompatibilityOutcome::Unknown);
  }
  auto good = test_support::make_test_pki(ServerCert::Valid);
  {
    TestRelay relay({good.cert_pem, good.key_pem});
    EXPECT_EQ(check(f, relay, good.ca_pem).outcome, RelayCompatibilityOutcome::Compatible);
  }
  auto expired = test_support::make_test_pki(ServerCert::Expired);
  {
    TestRelay relay({expired.cert_pem, expired.key_pem});
    auto v = check(f, relay, expired.ca_pem);
    EXPECT_EQ(v.outcome, RelayCompatibilityOutcome::Unknown);
    EXPECT_NE(v.message.find("certificate has expired"), std::string::npos) << v.message;
  }
}

}  // namespace
}  // namespace velomink::relay
