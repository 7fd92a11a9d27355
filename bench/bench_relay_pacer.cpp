// The pacer-limited send path: a 64 MiB stream of 1,048,576-byte messages through the test relay
// on loopback, over ws and wss, paced as the session paces (2 MiB burst, then 2,097,152 B/s) and
// unpaced, next to the machine's own ChaCha20-Poly1305 speed (`openssl speed`).
//
// Counters: rate_MBps (achieved), allowed_MBps (what the pacer's arithmetic allows for this
// stream: the burst at once, the rest at the rate) and rate_vs_allowed (1.0 = exactly the pacer).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/runtime/async.hpp"
#include "relay/transport/connection.hpp"
#include "relay/transport/pacer.hpp"
#include "support/test_pki.hpp"
#include "support/test_relay.hpp"

namespace {

using namespace velomink;
using namespace std::chrono_literals;
using relay::runtime::Task;

constexpr std::size_t kMessageBytes = 1'048'576;
constexpr std::size_t kStreamBytes = 64u * 1024 * 1024;
constexpr std::size_t kMessages = kStreamBytes / kMessageBytes;

Task<bool> send_stream(const relay::transport::RelayWriter& writer, bool paced) {
  relay::transport::RelayOutboundBytePacer pacer(std::chrono::steady_clock::now());
  for (std::size_t i = 0; i < kMessages; ++i) {
    if (paced) {
      while (auto wait = pacer.delay_for(kMessageBytes, std::chrono::steady_clock::now())) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *wait);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
    }
    auto send = relay::transport::send_with_timeout(writer, base::Bytes(kMessageBytes, 0x5a));
    auto sent = co_await std::move(send);
    if (!sent) co_return false;
  }
  co_return true;
}

void BM_RelayStream(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool paced = state.range(1) != 0;
  auto pki = test_support::make_test_pki(test_support::ServerCert::Valid);
  for (auto _ : state) {
    test_support::TestRelay relay(tls ? test_support::TestRelayOptions{pki.cert_pem, pki.key_pem}
                                      : test_support::TestRelayOptions{});
    relay::runtime::Runtime rt;
    relay::transport::TransportConfig config;
    if (tls) config.roots = relay::transport::TlsRoots::from_pem(pki.ca_pem);
    auto handshake = std::make_shared<const relay::secure::CliSecureHandshake>(
        "room-bench", base::Bytes(16, 7), crypto::KeyPair::generate(), crypto::Bytes32{1});
    relay::transport::RelayTransportReconnect transport(
        relay.url() + "/ws?room_id=room-bench&role=cli", handshake, config);
    auto connection = rt.block_on(relay::transport::connect_relay(transport));
    if (!connection) {
      state.SkipWithError(connection.error().one_line().c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool ok = rt.block_on(send_stream(connection->writer, paced));
    if (!ok || !relay.wait_for_cli_messages(kMessages, 120s)) {
      state.SkipWithError("stream did not arrive");
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    const double mb = static_cast<double>(kStreamBytes) / 1e6;
    state.counters["rate_MBps"] = mb / seconds;
    if (paced) {
      const double allowed_seconds = (static_cast<double>(kStreamBytes) -
                                      relay::transport::RelayOutboundBytePacer::kBurstBytes) /
                                     relay::transport::RelayOutboundBytePacer::kRateBytesPerSecond;
      state.counters["allowed_MBps"] = mb / allowed_seconds;
      state.counters["rate_vs_allowed"] = allowed_seconds / seconds;
    }
    connection->writer.close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_RelayStream)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"tls", "paced"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The AEAD's own speed on this machine, for scale: the 16 KiB line of `openssl speed`.
void BM_OpensslChacha20Poly1305(benchmark::State& state) {
  for (auto _ : state) {
    FILE* p =
        ::popen("openssl speed -seconds 1 -bytes 16384 -evp chacha20-poly1305 2>/dev/null", "r");
    if (!p) {
      state.SkipWithError("openssl not runnable");
      return;
    }
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    // The last line: "ChaCha20-Poly1305   <n>k", in thousands of bytes per second.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    const auto at = out.find_last_of(" \t");
    double kbps = 0;
    if (at == std::string::npos || !out.ends_with("k") ||
        std::sscanf(out.c_str() + at + 1, "%lfk", &kbps) != 1) {
      state.SkipWithError("no openssl speed line");
      return;
    }
    state.counters["openssl_MBps"] = kbps / 1000.0;
  }
}
BENCHMARK(BM_OpensslChacha20Poly1305)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
