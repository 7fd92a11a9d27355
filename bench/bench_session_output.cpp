// The output task's cost per MB of child output next to the terminal mirror's alone, on the
// same bytes: the mirror fed in 256 KiB batches (the task's byte bound), against the task's
// event handling on 8 KiB reads (the PTY reader's size) with the batching, the gate, and the
// sealing of every message for the app (serialization, ChaCha20-Poly1305, frame encoding).
// No socket: what the relay link adds is measured live, not here. Bytes per second are MB of
// child output; the "sealed_per_MB" counter is the bytes that would go on the WebSocket.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corpus.hpp"
#include "pty/pty.hpp"
#include "relay/session/output_core.hpp"
#include "terminal_core_corpus.hpp"

namespace {

using namespace velomink;
using relay::session::OutputTaskCore;

constexpr std::size_t kCorpusBytes = 4 * 1024 * 1024;
constexpr std::size_t kRead = 8192;

const std::string& corpus(int which) {
  static const std::string plain = bench::corpus::plain_lines(kCorpusBytes);
  static const std::string ls = bench::corpus::ls_lines(kCorpusBytes);
  static const std::string dense = bench::corpus::run_dense_lines(kCorpusBytes);
  return which == 0 ? plain : which == 1 ? ls : dense;
}
const char* corpus_name(int which) {
  return which == 0 ? "plain" : which == 1 ? "ls" : "run-dense";
}

void BM_MirrorAlone(benchmark::State& state) {
  const std::string& bytes = corpus(static_cast<int>(state.range(0)));
  state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    terminal_core::TerminalCore core(terminal_core::TerminalCoreConfig{"RunB", 4096, 80, 24});
    for (std::size_t at = 0; at < bytes.size(); at += relay::session::kOutputFlushBytes) {
      const std::size_t n = std::min(relay::session::kOutputFlushBytes, bytes.size() - at);
      auto fed = core.feed_vt_bytes_transport_batch(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n));
      benchmark::DoNotOptimize(fed);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Drops every close; the benchmark never sends.
class NoTransport final : public relay::session::OutputTransport {
 public:
  relay::runtime::Task<base::Status> send(const relay::transport::RelayWriter&,
                                          base::Bytes) override {
    co_return base::Status{};
  }
  void close(const relay::transport::RelayWriter&) override {}
};

void BM_OutputTaskPath(benchmark::State& state) {
  const std::string& bytes = corpus(static_cast<int>(state.range(0)));
  state.SetLabel(corpus_name(static_cast<int>(state.range(0))));
  crypto::SessionKeys keys;
  keys.keys[0].fill(1);
  keys.keys[1].fill(2);
  std::uint64_t sealed_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = pty::open_pty(pty::WinSize{24, 80, 0, 0});
    auto writer = pair->master.take_writer();
    auto secure = relay::session::make_secure_cells("room", keys);
    secure->resume_gate.with([](relay::session::AppResumeGate& g) { g.resumed = true; });
    auto cells = relay::session::make_pty_cells(
        relay::session::PtyCellsInit{std::move(*writer),
                                     std::move(pair->master),
                                     pty::ChildKiller{},
                                     "shell",
                                     {},
                                     80,
                                     24,
                                     relay::local::chrome::ChromeOutput{}});
    relay::session::OutputCoreConfig config;
    config.terminal_run_id = "RunB";
    OutputTaskCore core(config, secure, cells, std::make_shared<NoTransport>(), std::nullopt);
    state.ResumeTiming();
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += kRead) {
      const std::size_t n = std::min(kRead, bytes.size() - at);
      relay::session::PtyEvent event{relay::session::PtyEvent::Output{
          base::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n))}};
      auto step = core.on_pty_event(std::move(event), now);
      if (!step || !*step) continue;
      auto admitted = core.admit(std::move(**step));
      for (const auto& msg : admitted.passing) {
        auto sealed = core.seal(msg);
        if (sealed) sealed_bytes += sealed->size();
        core.on_sent(msg);
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["sealed_per_MB"] =
      benchmark::Counter(static_cast<double>(sealed_bytes) /
                         (static_cast<double>(state.iterations()) * bytes.size() / 1e6));
}

BENCHMARK(BM_MirrorAlone)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputTaskPath)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
