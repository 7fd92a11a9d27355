// The workspace shell's output path next to the main terminal's, on the same bytes (the plain
// corpus, as `cat` of it would produce) in the same run:
//
// - main: the output task's handling of 8 KiB PTY reads (batching, mirror, gate, sealing);
// - shell: 32 KiB shell chunks (the shell reader's size) as PtyEvent::Shell through the output
//   task with terminal streams on: the workspace mirror, the terminal_stream_v2 wrapping, the
//   gate and the sealing, plus each chunk encoded as the GUI link's `Output` line (base64).
//
// Bytes per second are MB of shell or child output. No socket: the relay and the GUI host's
// connection are measured live, not here.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "corpus.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"
#include "pty/pty.hpp"
#include "relay/session/output_core.hpp"

namespace {

using namespace velomink;
using relay::session::OutputTaskCore;
using relay::session::PtyEvent;

constexpr std::size_t kCorpusBytes = 4 * 1024 * 1024;
constexpr std::size_t kMainRead = 8192;
constexpr std::size_t kShellChunk = 32768;

const std::string& plain() {
  static const std::string bytes = bench::corpus::plain_lines(kCorpusBytes);
  return bytes;
}

class NoTransport final : public relay::session::OutputTransport {
 public:
  relay::runtime::Task<base::Status> send(const relay::transport::RelayWriter&,
                                          base::Bytes) override {
    co_return base::Status{};
  }
  void close(const relay::transport::RelayWriter&) override {}
};

// One session's output task core with the app resumed and using terminal streams.
struct Session {
  explicit Session(relay::session::GuiShellEventSink gui) {
    crypto::SessionKeys keys;
    keys.keys[0].fill(1);
    keys.keys[1].fill(2);
    auto pair = pty::open_pty(pty::WinSize{24, 80, 0, 0});
    auto writer = pair->master.take_writer();
    secure = relay::session::make_secure_cells("room", keys);
    secure->resume_gate.with([](relay::session::AppResumeGate& g) { g.resumed = true; });
    secure->terminal_streams_enabled.store(true);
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
    config.gui_shell_events = std::move(gui);
    core = std::make_unique<OutputTaskCore>(config, secure, cells, std::make_shared<NoTransport>(),
                                            std::nullopt);
  }
  // The event handled, its batch admitted and sealed; the sealed bytes.
  std::uint64_t handle(PtyEvent event) {
    auto step = core->on_pty_event(std::move(event), std::chrono::steady_clock::now());
    if (!step || !*step) return 0;
    std::uint64_t sealed_bytes = 0;
    auto admitted = core->admit(std::move(**step));
    for (const auto& msg : admitted.passing) {
      auto sealed = core->seal(msg);
      if (sealed) sealed_bytes += sealed->size();
      core->on_sent(msg);
    }
    return sealed_bytes;
  }
  std::shared_ptr<relay::session::SecureCells> secure;
  std::unique_ptr<OutputTaskCore> core;
};

base::Bytes slice(const std::string& bytes, std::size_t at, std::size_t n) {
  return base::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

void BM_MainTerminalPath(benchmark::State& state) {
  const std::string& bytes = plain();
  for (auto _ : state) {
    state.PauseTiming();
    Session session(nullptr);
    state.ResumeTiming();
    for (std::size_t at = 0; at < bytes.size(); at += kMainRead) {
      const std::size_t n = std::min(kMainRead, bytes.size() - at);
      benchmark::DoNotOptimize(session.handle(PtyEvent{PtyEvent::Output{slice(bytes, at, n)}}));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_WorkspaceShellPath(benchmark::State& state) {
  using workspace::ShellTransportEvent;
  const std::string& bytes = plain();
  std::uint64_t gui_bytes = 0;
  auto gui = [&gui_bytes](gui_bridge::GuiWorkspaceTerminalEvent event) {
    auto line = gui_bridge::encode_gui_workspace_terminal_line(
        "0123456789abcdef0123456789abcdef",
        gui_bridge::GuiWorkspaceTerminalMessage{std::move(event)});
    if (line) gui_bytes += line->size();
  };
  for (auto _ : state) {
    state.PauseTiming();
    Session session(gui);
    protocol::ShellDescriptor shell;
    shell.shell_id = "shell-1";
    shell.cols = 80;
    shell.rows = 24;
    session.handle(
        PtyEvent{PtyEvent::Shell{ShellTransportEvent{ShellTransportEvent::Started{shell}}}});
    state.ResumeTiming();
    for (std::size_t at = 0; at < bytes.size(); at += kShellChunk) {
      const std::size_t n = std::min(kShellChunk, bytes.size() - at);
      ShellTransportEvent out{ShellTransportEvent::Output{"shell-1", slice(bytes, at, n)}};
      benchmark::DoNotOptimize(session.handle(PtyEvent{PtyEvent::Shell{std::move(out)}}));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["gui_line_bytes_per_MB"] =
      benchmark::Counter(static_cast<double>(gui_bytes) /
                         (static_cast<double>(state.iterations()) * bytes.size() / 1e6));
}

BENCHMARK(BM_MainTerminalPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkspaceShellPath)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
