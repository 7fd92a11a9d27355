// Pure pieces of the relay link: address edits, health verdicts and messages, hello answers,
// back-off and pacing arithmetic.
#include <gtest/gtest.h>

#include "relay/runtime/async.hpp"
#include "relay/transport/compatibility.hpp"
#include "relay/transport/connection.hpp"
#include "relay/transport/detail.hpp"
#include "relay/transport/negotiation.hpp"
#include "relay/transport/pacer.hpp"
#include "relay/transport/ws_url.hpp"

namespace velomink::relay {
namespace {

using compatibility::RelayCompatibilityOutcome;
using protocol::Capability;

// Every row takes the same steps. Trailing slashes leave the path, /ws is added unless the path
// already ends in it, and the two parameters join an existing query with & or start one with ?. So
// /base/ws/?t=1 becomes /base/ws, gains nothing more, and ends as ?t=1&room_id=R&role=cli. A
// fragment goes behind the query, and an empty one disappears. The empty address still gives a
// result, because the builder does not check its input; checked_relay_url does that.
TEST(TransportWsUrl, EditsTheRelayAddress) {
  const struct {
    const char* relay;
    const char* want;
  } cases[] = {
      {"wss://h/", "wss://h/ws?room_id=R&role=cli"},
      {"wss://h", "wss://h/ws?room_id=R&role=cli"},
      {"ws://h:8080/base/ws/?t=1", "ws://h:8080/base/ws?t=1&room_id=R&role=cli"},
      {"wss://h/path#x", "wss://h/path/ws?room_id=R&role=cli#x"},
      {"wss://h/ws#", "wss://h/ws?room_id=R&role=cli"},
      {"wss://h/?", "wss://h/ws?room_id=R&role=cli"},
      {"wss://h/ws///", "wss://h/ws?room_id=R&role=cli"},
      {"", "/ws?room_id=R&role=cli"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transport::build_ws_url(c.relay, "R", "cli"), c.want) << c.relay;
}

// Where an address leads: a port left empty after its ':' is the scheme's own, as when the
// ':' is left out; a port with letters in it is refused, not cut at its digits.
TEST(TransportEndpoint, ReadsHostPortAndTarget) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"wss://relay.example.com", true, "relay.example.com", "443", "/"},
      {"ws://h:8080/a/ws?room_id=R", false, "h", "8080", "/a/ws?room_id=R"},
      {"ws://[::1]:9/", false, "::1", "9", "/"},
      {"ws://h:/x", false, "h", "80", "/x"},
      {"wss://h:", true, "h", "443", "/"},
      {"ws://rela://y", false, "rela", "80", "//y"},
  };
  for (const auto& c : cases) {
    // The two scheme names are arguments: the first is the plain one with default port 80, the
    // second the TLS one with default port 443.
    const auto e = transport::detail::parse_endpoint(c.url, "ws", "wss");
    // The checks below dereference the result, so a failed parse has to end the test here.
    ASSERT_TRUE(e.has_value()) << c.url;
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
  }
  // One row for each way to fail: a scheme that is neither of the two passed in, an empty host, no
  // scheme at all, and a port that starts with a digit but is not a number.
  for (const char* bad : {"ftp://h/", "ws:///x", "not a url", "wss://relay.example.com:4relay/"}) {
    const auto e = transport::detail::parse_endpoint(bad, "ws", "wss");
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_FALSE(e.error().message().empty()) << bad;
  }
}

// The health address is the relay address with ws turned into http and wss into https, and with
// one closing /ws segment taken off. Only one goes: /ws/ws leaves /ws/. The result keeps a slash
// at the end of its path, a query survives and a fragment does not. Addresses that are already
// http or https are accepted too.
TEST(TransportHealthUrl, MapsSchemeAndPath) {
  const struct {
    const char* relay;
    const char* want;
  } cases[] = {
      {"wss://h/ws", "https://h/"},
      {"wss://h", "https://h/"},
      {"ws://h:8080/base/ws", "http://h:8080/base/"},
      {"ws://h:8080/base/ws//", "http://h:8080/base/"},
      {"https://h/a/?k=v#frag", "https://h/a/?k=v"},
      {"http://h/ws/ws", "http://h/ws/"},
  };
  for (const auto& c : cases) {
    auto got = compatibility::relay_health_url(c.relay);
    ASSERT_TRUE(got) << c.relay << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.relay;
  }
  // The refusal names the scheme it met. For text without a scheme only the refusal itself is
  // checked, not its wording.
  EXPECT_EQ(compatibility::relay_health_url("ftp://h/").error(),
            "unsupported relay URL scheme ftp");
  EXPECT_FALSE(compatibility::relay_health_url("not a url"));
}

// Status and server version are fixed, so a verdict can differ only through the protocol and the
// minimum version. The messages expected further down contain this 1.2.3.
compatibility::RelayHealthResponse doc(std::optional<std::uint16_t> protocol,
                                       std::optional<std::string> min) {
  return {"ok", "1.2.3", protocol, std::move(min)};
}

// The CLI is 0.1.4 in every row. A protocol or minimum that is absent does not count against the
// server, and neither does a minimum that is no version, such as "latest". 0.1.4-beta sorts below
// 0.1.4 and build metadata does not count, so both are met. A protocol below 1 asks for a newer
// server, one above 1 for a newer CLI.
TEST(TransportHealthVerdict, ProtocolAndMinimumVersion) {
  const struct {
    std::optional<std::uint16_t> protocol;
    std::optional<std::string> min;
    RelayCompatibilityOutcome outcome;
    const char* message;
    std::optional<std::string> action;
  } cases[] = {
      {{}, {}, RelayCompatibilityOutcome::Compatible, "compatible", {}},
      {1, "0.1.4", RelayCompatibilityOutcome::Compatible, "compatible", {}},
      {1, "0.1.4-beta", RelayCompatibilityOutcome::Compatible, "compatible", {}},
      {1, "0.1.4+build9", RelayCompatibilityOutcome::Compatible, "compatible", {}},
      {1, "latest", RelayCompatibilityOutcome::Compatible, "compatible", {}},
      {1, "0.1.5", RelayCompatibilityOutcome::Incompatible, "CLI 0.1.4 is below required 0.1.5",
       "upgrade_cli"},
      {1, "0.2.0-rc.1", RelayCompatibilityOutcome::Incompatible,
       "CLI 0.1.4 is below required 0.2.0-rc.1", "upgrade_cli"},
      {0,
       {},
       RelayCompatibilityOutcome::Incompatible,
       "unsupported relay protocol 0",
       "upgrade_server"},
      {2,
       {},
       RelayCompatibilityOutcome::Incompatible,
       "unsupported relay protocol 2",
       "upgrade_cli"},
  };
  for (const auto& c : cases) {
    auto v = compatibility::evaluate_relay_health(doc(c.protocol, c.min), "0.1.4");
    EXPECT_EQ(v.outcome, c.outcome) << c.message;
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.upgrade_action, c.action) << c.message;
    // The server's version and its minimum are handed on unchanged whatever the verdict, even a
    // minimum that could not be compared, because the upgrade messages print them.
    EXPECT_EQ(v.server_version, "1.2.3");
    EXPECT_EQ(v.min_cli_version, c.min);
  }
  // Pre-release ordering: the CLI's own pre-release is below its release.
  EXPECT_EQ(compatibility::evaluate_relay_health(doc(1, "1.0.0"), "1.0.0-alpha").outcome,
            RelayCompatibilityOutcome::Incompatible);
  // A numeric pre-release part sorts below one with letters, so alpha.beta is above the required
  // alpha.1.
  EXPECT_EQ(
      compatibility::evaluate_relay_health(doc(1, "1.0.0-alpha.1"), "1.0.0-alpha.beta").outcome,
      RelayCompatibilityOutcome::Compatible);
  // Numeric parts are compared as numbers: 9 is below 10, while a comparison as text would put "9"
  // above "10" and let this CLI through.
  EXPECT_EQ(compatibility::evaluate_relay_health(doc(1, "1.0.0-alpha.10"), "1.0.0-alpha.9").outcome,
            RelayCompatibilityOutcome::Incompatible);
}

// Both kinds of verdict are Incompatible, so the text has to follow the upgrade action and not the
// outcome. The server text carries the verdict's own message in brackets, while the CLI text is
// put together from the versions. Only the lead-in is translated.
TEST(TransportHealthVerdict, UpgradeMessagesInBothLanguages) {
  using cli::i18n::CliLanguage;
  auto server = compatibility::evaluate_relay_health(doc(0, {}), "0.1.4");
  EXPECT_EQ(compatibility::upgrade_message(server, CliLanguage::English),
            "Upgrade the relay server: 1.2.3 (unsupported relay protocol 0)");
  EXPECT_EQ(compatibility::upgrade_message(server, CliLanguage::Chinese),
            "请升级 relay server: 1.2.3 (unsupported relay protocol 0)");
  auto cli = compatibility::evaluate_relay_health(doc(1, "0.2.0"), "0.1.4");
  EXPECT_EQ(compatibility::upgrade_message(cli, CliLanguage::English),
            "Upgrade velomink CLI: velomink CLI 0.1.4 requires at least 0.2.0 (server 1.2.3)");
  EXPECT_EQ(compatibility::upgrade_message(cli, CliLanguage::Chinese),
            "请升级 velomink CLI: velomink CLI 0.1.4 requires at least 0.2.0 (server 1.2.3)");
  // The protocol alone can call for a newer CLI. The document then names no minimum, and the
  // message has "unknown" in its place.
  auto newer_protocol = compatibility::evaluate_relay_health(doc(2, {}), "0.1.4");
  EXPECT_EQ(compatibility::upgrade_message(newer_protocol, CliLanguage::English),
            "Upgrade velomink CLI: velomink CLI 0.1.4 requires at least unknown (server 1.2.3)");
}

// Unknown members are skipped, and a null counts the same as an absent member. In the array form
// the position gives the meaning, in the order status, version, protocol, minimum, and the
// optional ones may be left off the end.
TEST(TransportHealthDocument, ReadsObjectAndArrayForms) {
  auto full = compatibility::parse_relay_health(
      R"({"status":"ok","version":"1","protocol_version":1,"min_cli_version":"0.1.0","extra":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (compatibility::RelayHealthResponse{"ok", "1", 1, "0.1.0"}));
  auto nulls = compatibility::parse_relay_health(
      R"({"status":"ok","version":"1","protocol_version":null,"min_cli_version":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, (compatibility::RelayHealthResponse{"ok", "1", {}, {}}));
  auto array = compatibility::parse_relay_health(R"(["ok","2",1])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, (compatibility::RelayHealthResponse{"ok", "2", 1, {}}));

  // A protocol number has to fit 16 bits and is refused otherwise, not wrapped: 70000 would turn
  // into 4464. The array with one element fails for the same reason as the first row, since the
  // version is required in both forms.
  const char* bad[] = {
      R"({"status":"ok"})",                              // version missing
      R"({"status":"ok","version":"1","version":"2"})",  // given twice
      R"({"status":1,"version":"1"})",                   // wrong type
      R"({"status":"ok","version":"1","protocol_version":70000})",
      R"({"status":"ok","version":"1","protocol_version":-1})",
      R"(["ok"])",
      R"("ok")",
      R"({"status":"ok",)",
      "",
  };
  for (const char* body : bad) EXPECT_FALSE(compatibility::parse_relay_health(body)) << body;
}

// Builds the peer's greeting: the versions it offers, then its capabilities in the order it lists
// them.
protocol::HelloV2 hello(std::vector<std::uint16_t> versions, std::vector<Capability> caps) {
  return {std::move(versions), std::move(caps)};
}

// An answer is either an acknowledgement with the agreed version and shared capabilities, or a
// rejection with a reason and the version the CLI can speak.
TEST(TransportNegotiation, HelloAnswers) {
  const auto& all = negotiation::cli_capabilities();
  // A change in the number of CLI capabilities shows up here first, before the cases below that
  // are built from this list.
  ASSERT_EQ(all.size(), 10u);
  // std::get throws when the answer holds the other kind, so these two helpers also check which
  // kind of answer came back.
  auto ack = [](const auto& answer) { return std::get<protocol::HelloAckV2>(answer); };
  auto reject = [](const auto& answer) { return std::get<protocol::ProtocolRejectV2>(answer); };

  // The highest version both sides know wins: of 1, 2 and 3 the CLI, which goes up to 2, picks 2.
  // Version 0 is a valid choice as well and must not be read as "none".
  EXPECT_EQ(ack(negotiation::hello_ack_for(hello({1, 2, 3}, all))).selected_protocol_version, 2);
  EXPECT_EQ(ack(negotiation::hello_ack_for(hello({0}, all))).selected_protocol_version, 0);
  EXPECT_EQ(reject(negotiation::hello_ack_for(hello({3, 4}, all))),
            (protocol::ProtocolRejectV2{"no shared protocol version (peer offered [3, 4], CLI "
                                        "supports up to 2); upgrade the older side",
                                        {2}}));
  EXPECT_EQ(reject(negotiation::hello_ack_for(hello({}, all))).reason,
            "no shared protocol version (peer offered [], CLI supports up to 2); upgrade the "
            "older side");

  // The CLI's order, duplicates ignored.
  auto shared = ack(
      negotiation::hello_ack_for(hello({2}, {Capability::Compression, Capability::SnapshotRecovery,
                                             Capability::Compression, Capability::TerminalState})));
  // The peer named Compression first and twice. The answer lists what both sides have, each once,
  // in the order of the CLI's own list.
  EXPECT_EQ(shared.capabilities,
            (std::vector<Capability>{Capability::TerminalState, Capability::SnapshotRecovery,
                                     Capability::Compression}));

  // This relies on TerminalState being the first entry of the CLI's list; if the order changes,
  // the reason expected below no longer matches.
  std::vector<Capability> no_state(all.begin() + 1, all.end());
  EXPECT_EQ(
      reject(negotiation::hello_ack_for(hello({2}, no_state))),
      (protocol::ProtocolRejectV2{
          "peer is missing mandatory capabilities [TerminalState]; upgrade the older side", {2}}));
  // The peer lacks nine of the ten capabilities, but the reason names only the two mandatory ones.
  // Lacking the others is no ground for a rejection.
  EXPECT_EQ(reject(negotiation::hello_ack_for(hello({2}, {Capability::Compression}))).reason,
            "peer is missing mandatory capabilities [TerminalState, SnapshotRecovery]; upgrade "
            "the older side");
}

// Attempts count from 1 and the delay is 2^(n-1) seconds, held at 30: the fifth gives 16, the
// sixth would give 32 and gets 30. The largest attempt number guards the arithmetic, since
// doubling that often would overflow unless the cap comes first.
TEST(TransportBackoff, DoublesUpToThirtySeconds) {
  const std::pair<std::uint32_t, int> cases[] = {
      {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 30}, {7, 30}, {100, 30}, {UINT32_MAX, 30}};
  for (auto [n, s] : cases) EXPECT_EQ(transport::backoff_delay(n).count(), s) << n;
}

// The bucket starts full with 2,097,152 bytes and refills at the same amount per second. That is
// why a frame of 1,048,576 bytes waits 500 ms when the bucket is empty, and a single byte
// 1/2,097,152 of a second, which comes out as 477 ns. Times are passed in, so nothing here sleeps.
TEST(TransportPacer, BurstThenRate) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  transport::RelayOutboundBytePacer pacer(t0);
  EXPECT_EQ(pacer.delay_for(2'097'152, t0), std::nullopt);
  auto wait = pacer.delay_for(1'048'576, t0);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, milliseconds(500));
  EXPECT_EQ(pacer.tokens(), 0.0);  // a refused frame takes nothing
  // After 500 ms exactly the bytes of this frame have come back, so it passes and leaves the
  // bucket empty again.
  EXPECT_EQ(pacer.delay_for(1'048'576, t0 + milliseconds(500)), std::nullopt);
  EXPECT_EQ(pacer.tokens(), 0.0);

  // A clock that goes backwards refills nothing; the bucket never holds more than the burst.
  EXPECT_EQ(pacer.delay_for(1, t0), std::chrono::nanoseconds(477));
  // Two hours would refill far more than the burst. The cap shows in the pair of calls: one full
  // burst passes, and a single byte right after it has to wait.
  EXPECT_EQ(pacer.delay_for(2'097'152, t0 + hours(2)), std::nullopt);
  EXPECT_TRUE(pacer.delay_for(1, t0 + hours(2)));
}

// Several waiting signals count as one: the first drain takes all three and reports true, the
// second finds nothing.
TEST(TransportReconnectSignals, DrainTakesWhatWaits) {
  // The context is never run, so sending and draining have to finish within the call.
  boost::asio::io_context io;
  transport::ReconnectSignals signals(io, transport::kUnboundedQueue);
  EXPECT_FALSE(transport::drain_reconnect_signals(signals));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(signals.try_send(boost::system::error_code{}));
  EXPECT_TRUE(transport::drain_reconnect_signals(signals));
  EXPECT_FALSE(transport::drain_reconnect_signals(signals));
  // A closed channel with nothing in it reads like an empty one, so closing is not itself taken
  // for a signal.
  signals.close();
  EXPECT_FALSE(transport::drain_reconnect_signals(signals));
}

// The relay address as it is typed or pasted: blanks around it go, the scheme is compared
// without case and written in lower case; anything that is no ws or wss address is refused
// with the address as it was given.
TEST(RelayAddress, SchemeIsCheckedAfterTrimmingAndWithoutCase) {
  struct Case {
    std::string given;
    std::optional<std::string> used;  // none: refused
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8787", "ws://127.0.0.1:8787"},
      {"wss://relay.example.org/base", "wss://relay.example.org/base"},
      {" ws://127.0.0.1:8787", "ws://127.0.0.1:8787"},
      {"ws://127.0.0.1:8787 ", "ws://127.0.0.1:8787"},
      {"ws://127.0.0.1:8787\n", "ws://127.0.0.1:8787"},
      {"\t WSS://Relay.Example.org/Path?x=Y\r\n", "wss://Relay.Example.org/Path?x=Y"},
      {"WS://127.0.0.1:8787", "ws://127.0.0.1:8787"},
      {"127.0.0.1:8787", std::nullopt},
      {"localhost:8787", std::nullopt},
      {"http://127.0.0.1:8787", std::nullopt},
      {"https://relay.example.org", std::nullopt},
      {"wsx://relay.example.org", std::nullopt},
      {"ws:/relay.example.org", std::nullopt},
      {"ws relay", std::nullopt},
      {"", std::nullopt},
      {"relay.example.org/ws://x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = transport::checked_relay_url(c.given);
    if (c.used) {
      ASSERT_TRUE(r) << r.error().one_line();
      EXPECT_EQ(*r, *c.used);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().one_line(), "relay URL must start with ws:// or wss://: " + c.given);
    }
  }
}

// A port the connection could not use is refused before anything connects, whatever else the
// address holds; a port's digits are read as a whole number, never cut to 16 bits.
TEST(RelayAddress, PortMustBeAWholeNumberFromOneTo65535) {
  struct Case {
    std::string given;
    std::optional<std::string> refused_port;  // none: accepted as given
  };
  // Cut to 16 bits, 99999 and 165535 would both become 34463 and look usable. Only a colon in the
  // host part starts a port: those inside IPv6 brackets, between user and password, or in the path
  // or query do not. A leading zero is allowed, and so is an empty port.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:99999", "99999"},
      {"ws://127.0.0.1:65536", "65536"},
      {"ws://127.0.0.1:165535/ws", "165535"},
      {"wss://relay.example.org:0/", "0"},
      {"ws://127.0.0.1:-1", "-1"},
      {"ws://127.0.0.1:87a7/base", "87a7"},
      {"ws://[::1]:70000", "70000"},
      {"ws://user:pw@127.0.0.1:99999?x=1", "99999"},
      {"ws://127.0.0.1:65535", std::nullopt},
      {"ws://127.0.0.1:1", std::nullopt},
      {"ws://127.0.0.1:08787", std::nullopt},
      {"ws://127.0.0.1:", std::nullopt},
      {"wss://relay.example.org", std::nullopt},
      {"ws://[::1]:8787/ws", std::nullopt},
      {"ws://[::1]/ws", std::nullopt},
      {"ws://user:pw@relay.example.org/a:99999", std::nullopt},
      {"ws://relay.example.org?next=a:99999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto r = transport::checked_relay_url(c.given);
    if (c.refused_port) {
      ASSERT_FALSE(r);
      // The message quotes the port as it was written, so -1 and 87a7 appear in full.
      EXPECT_EQ(r.error().one_line(), "relay URL has an invalid port: " + *c.refused_port);
    } else {
      ASSERT_TRUE(r) << r.error().one_line();
      // An accepted address comes back unchanged: 08787 keeps its zero and an empty port its
      // colon.
      EXPECT_EQ(*r, c.given);
    }
  }
}

}  // namespace
}  // namespace velomink::relay
