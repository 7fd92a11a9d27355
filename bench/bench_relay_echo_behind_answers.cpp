// How long a typed line's echo waits behind queued workspace answers. Each run is a fresh live
// session of the given binary (`velomink shell --cmd /bin/sh` against the test relay, the test
// app joined without compression, so the 2 MiB/s pacer is what limits the output): the app asks
// for 150 previews of a text file just below 512 KiB, lets the program make them (its log counts
// them), then types a line; the wait is timed from the line's send to the first message that
// shows its output, and the answers that arrived meanwhile are counted. The app reads everything
// as it comes, so a wait is the program's.
//
// Usage: bench_relay_echo_behind_answers [path/to/velomink]; without a path the binary next to
// the bench directory (build/release/velomink) is used. VELOMINK_BENCH_RUNS sets the number of
// runs (default 5). One line per run, then the worst and the median wait.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "pty/pty.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace {

using namespace velomink;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

constexpr int kPreviews = 150;
// Answers the program has made before the line is typed; the rest wait for room in the memory
// that finished answers may hold.
constexpr int kMadeBeforeTyping = 100;
constexpr auto kLimit = 120s;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) {
  throw BenchFailure(what);
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The program in a pseudo-terminal of the bench, read all the time (a full buffer would stop
// it), keeping only the start of its output, where the pairing link is.
class Terminal {
 public:
  Terminal(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env) {
    auto pair = pty::open_pty(pty::WinSize{30, 100, 0, 0});
    if (!pair) fail("open_pty: " + pair.error().one_line());
    pty::CommandBuilder cmd(program);
    cmd.args(args);
    for (const auto& [k, v] : env) {
      if (v)
        cmd.env(k, *v);
      else
        cmd.env_remove(k);
    }
    auto child = pair->slave.spawn(cmd);
    if (!child) fail("spawn " + program + ": " + child.error().one_line());
    pair->slave.close();
    auto reader = pair->master.clone_reader();
    if (!reader) fail("PTY reader");
    master_.emplace(std::move(pair->master));
    child_.emplace(std::move(*child));
    reader_.emplace(std::move(*reader));
    thread_ = std::thread([this] { drain(); });
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (child_) [[maybe_unused]]
      auto r = child_->killer().kill_process_group();
    stop_ = true;
    thread_.join();
  }

  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (head().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  void drain() {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (!stop_) {
      auto r = reader_->read(buf, nullptr, 50ms);
      if (!r || r->kind == base::ReadOutcome::Kind::End) break;
      if (r->kind != base::ReadOutcome::Kind::Data) continue;
      std::lock_guard lock(mutex_);
      if (head_.size() < 256 * 1024)
        head_.append(reinterpret_cast<const char*>(buf.data()), r->size);
    }
  }

  std::optional<pty::PtyMaster> master_;
  std::optional<pty::Child> child_;
  std::optional<pty::PtyReader> reader_;
  std::mutex mutex_;
  std::string head_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::size_t made_answers(const fs::path& project) {
  std::ifstream in(project / ".velomink/cli.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  std::size_t n = 0;
  for (auto at = log.find("workspace_request op="); at != std::string::npos;
       at = log.find("workspace_request op=", at + 1))
    ++n;
  return n;
}

// Whether a screen update carries `text` (a run of cells holds it whole).
bool shows(const PlainMsg& m, std::string_view text) {
  if (m.kind() != K::TerminalPatchV2 && m.kind() != K::TerminalSnapshotV2) return false;
  auto bytes = protocol::serialize(m);
  if (!bytes) return false;
  return std::search(bytes->begin(), bytes->end(), text.begin(), text.end()) != bytes->end();
}

struct RunResult {
  double echo_ms = -1;  // -1: not seen in time
  int answers_before = 0;
  int answers_waiting = 0;  // of those made before the line was typed
};

RunResult run_once(const std::string& binary, const fs::path& dir, int run) {
  test_support::TestRelay relay;
  const fs::path home = dir / ("home" + std::to_string(run));
  const fs::path project = dir / ("project" + std::to_string(run));
  fs::create_directories(home);
  fs::create_directories(project);
  {
    std::ofstream text(project / "big.txt", std::ios::binary);
    for (int i = 0; text.tellp() < 511 * 1024; ++i)
      text << fmt::format("{:06} a line of an ordinary text file, as an editor shows it\n", i);
  }
  Terminal cli(binary,
               {"shell", "--cmd", "/bin/sh", "--relay", relay.url(), "--project", project.string()},
               {{"HOME", home.string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"TERM", "xterm-256color"},
                {"LANG", "C.UTF-8"},
                {"LC_ALL", std::nullopt},
                {"ENV", std::nullopt},
                {"PS1", "$ "}});
  if (!cli.wait_for("Pairing URL:", 20s) || !cli.wait_for("\u2584", 10s))
    fail("no pairing code:\n" + cli.head());
  auto link = test_support::parse_link_from_terminal_text(cli.head());
  if (!link) fail("pairing link: " + link.error().one_line());
  test_support::TestAppOptions options;
  options.io_timeout = 10s;
  const std::string room = link->room_id;
  test_support::TestApp app(std::move(*link), options);
  if (auto st = app.connect(relay::transport::build_ws_url(relay.url(), room, "app")); !st)
    fail("app connect: " + st.error().one_line());
  if (auto st = app.wait_for_cli(); !st) fail("app join: " + st.error().one_line());
  const auto send = [&](const PlainMsg& m) {
    if (auto st = app.send_plain(m); !st) fail("app send: " + st.error().one_line());
  };
  int answers = 0;
  // Receives until `done` holds for a message (true) or the limit passes (false).
  const auto until = [&](const std::function<bool(const PlainMsg&)>& done) {
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
      auto m = app.recv_plain();
      if (!m) fail("app receive: " + m.error().one_line());
      if (m->kind() == K::WorkspaceResponse) ++answers;
      if (done(*m)) return true;
    }
    return false;
  };

  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  for (std::size_t i = 0; i < protocol::kCapabilityCount; ++i) {
    const auto c = static_cast<protocol::Capability>(i);
    if (c != protocol::Capability::Compression) hello.capabilities.push_back(c);
  }
  send(PlainMsg{hello});
  send(PlainMsg{protocol::ResumeV2{}});
  std::string project_id;
  if (!until([&](const PlainMsg& m) {
        if (const auto* x = m.get_if<protocol::CliMetadata>())
          project_id = x->project_id.value_or("");
        return !project_id.empty();
      }))
    fail("no cli_metadata");

  for (int i = 0; i < kPreviews; ++i) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = "preview-" + std::to_string(i);
    r.project_id = project_id;
    r.deadline_unix_ms = unix_ms() + 600'000;
    r.operation.value = protocol::WorkspaceRequest::ReadFile{"big.txt", 524'288};
    send(PlainMsg{std::move(r)});
  }
  if (!until([&](const PlainMsg&) { return made_answers(project) >= kMadeBeforeTyping; }))
    fail("the answers were not made");

  RunResult out;
  out.answers_waiting = static_cast<int>(made_answers(project)) - answers;
  const int before = answers;
  const std::string marker = fmt::format("echo-{}", 1000 + run);
  protocol::InputEventV2 line;
  line.input_seq = 1;
  const std::string keys = fmt::format("echo echo-$((1000+{}))\r", run);
  line.bytes.assign(keys.begin(), keys.end());
  const auto typed = Clock::now();
  send(PlainMsg{line});
  if (until([&](const PlainMsg& m) { return shows(m, marker); }))
    out.echo_ms = std::chrono::duration<double, std::milli>(Clock::now() - typed).count();
  out.answers_before = answers - before;
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary =
      argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path().parent_path() / "velomink").string();
  const int runs = std::getenv("VELOMINK_BENCH_RUNS")
                       ? std::max(1, std::atoi(std::getenv("VELOMINK_BENCH_RUNS")))
                       : 5;
  const fs::path dir = fs::temp_directory_path() / ("vm-bench-echo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> waits;
  int lost = 0;
  try {
    for (int run = 0; run < runs; ++run) {
      const RunResult r = run_once(binary, dir, run);
      if (r.echo_ms < 0)
        ++lost;
      else
        waits.push_back(r.echo_ms);
      std::printf("run %2d: echo after %7.0f ms, %d answers before it of %d waiting\n", run + 1,
                  r.echo_ms, r.answers_before, r.answers_waiting);
      std::fflush(stdout);
    }
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  std::printf("%d runs of %s, %d previews of 512 KiB asked, compression off:\n", runs,
              binary.c_str(), kPreviews);
  std::printf("  echo: worst %7.0f ms, median %7.0f ms\n",
              waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()), median(waits));
  std::printf("  echoes not seen within %lld s: %d\n", static_cast<long long>(kLimit.count()),
              lost);
  return 0;
}
