// How long a control answer waits behind paced output. Each run is a fresh live session of the
// given binary (`velomink shell --cmd /bin/sh` against the test relay, the test app joined
// without compression, so the 2 MiB/s pacer is what limits the output): the shell floods with
// scrolling `yes` lines, and once the flood runs the app sends a resize (answered by
// resize_ack_v2) and then snapshot requests one after the other (each answered by the next
// terminal_snapshot_v2), every answer timed from the app's send to its arrival. The app reads
// everything as it comes and applies nothing, so a wait is the program's, not the app's.
//
// Usage: bench_relay_answer_wait [path/to/velomink]; without a path the binary next to the
// bench directory (build/release/velomink) is used. VELOMINK_BENCH_RUNS sets the number of
// runs (default 20). One line per run, then the worst and the median wait of each answer.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

constexpr auto kWarmup = 1500ms;      // the flood fills the pacer's bucket and queues first
constexpr int kSnapshotRequests = 4;  // per run, each once the previous one is answered
constexpr auto kRequestGap = 300ms;   // between an answer and the next request
constexpr auto kAnswerLimit = 60s;    // an answer later than this counts as lost

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string& what) {
  throw BenchFailure(what);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The program in a pseudo-terminal of the bench, read all the time (a full buffer would stop
// it), keeping only the start of its output, where the pairing link is.
class Terminal {
 public:
  Terminal(const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env) {
    auto pair = pty::open_pty(pty::WinSize{24, 80, 0, 0});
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

struct RunResult {
  double resize_ms = -1;            // -1: not answered in time
  std::vector<double> snapshot_ms;  // -1 for one not answered in time
  std::uint64_t received = 0;       // messages the app received meanwhile
};

class App {
 public:
  App(test_support::PairingMaterial link, const std::string& url)
      : app_(std::move(link), options()) {
    if (auto st = app_.connect(url); !st) fail("app connect: " + st.error().one_line());
    if (auto st = app_.wait_for_cli(); !st) fail("app join: " + st.error().one_line());
  }
  static test_support::TestAppOptions options() {
    test_support::TestAppOptions o;
    o.io_timeout = 10s;
    return o;
  }
  void send(const PlainMsg& m) {
    if (auto st = app_.send_plain(m); !st) fail("app send: " + st.error().one_line());
  }
  // Receives until `done` holds for a message (true) or `limit` passes (false).
  bool until(const std::function<bool(const PlainMsg&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto m = app_.recv_plain();
      if (!m) fail("app receive: " + m.error().one_line());
      ++messages_;
      if (done(*m)) return true;
    }
    return false;
  }
  [[nodiscard]] std::uint64_t messages() const { return messages_; }

 private:
  test_support::TestApp app_;
  std::uint64_t messages_ = 0;
};

RunResult run_once(const std::string& binary, const fs::path& dir, int run) {
  test_support::TestRelay relay;
  const fs::path home = dir / ("home" + std::to_string(run));
  const fs::path project = dir / ("project" + std::to_string(run));
  fs::create_directories(home);
  fs::create_directories(project);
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
  const std::string room = link->room_id;
  App app(std::move(*link), relay::transport::build_ws_url(relay.url(), room, "app"));

  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  for (std::size_t i = 0; i < protocol::kCapabilityCount; ++i) {
    const auto c = static_cast<protocol::Capability>(i);
    if (c != protocol::Capability::Compression) hello.capabilities.push_back(c);
  }
  app.send(PlainMsg{hello});
  app.send(PlainMsg{protocol::ResumeV2{}});
  if (!app.until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }, 20s))
    fail("no snapshot after resume");

  protocol::InputEventV2 flood;
  flood.input_seq = 1;
  const std::string_view keys =
      "yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ\r";
  flood.bytes.assign(keys.begin(), keys.end());
  app.send(PlainMsg{flood});
  const auto warm = Clock::now() + kWarmup;
  app.until([&](const PlainMsg&) { return Clock::now() >= warm; }, kWarmup + 10s);

  RunResult out;
  const std::uint64_t before = app.messages();
  protocol::ResizeEventV2 resize{1, 100, 30, "default", 0};
  auto sent = Clock::now();
  app.send(PlainMsg{resize});
  if (app.until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }, kAnswerLimit))
    out.resize_ms = ms_since(sent);
  // The resize's own snapshot follows its acknowledgement; it is not an answer to a request.
  app.until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }, kAnswerLimit);
  for (int r = 0; r < kSnapshotRequests; ++r) {
    const auto next = Clock::now() + kRequestGap;
    app.until([&](const PlainMsg&) { return Clock::now() >= next; }, kRequestGap + 10s);
    sent = Clock::now();
    app.send(PlainMsg{protocol::RequestSnapshotV2{}});
    const bool answered = app.until(
        [](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }, kAnswerLimit);
    out.snapshot_ms.push_back(answered ? ms_since(sent) : -1);
  }
  out.received = app.messages() - before;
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
                       : 20;
  const fs::path dir =
      fs::temp_directory_path() / ("vm-bench-answer-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> resizes, snapshots;
  int lost = 0;
  try {
    for (int run = 0; run < runs; ++run) {
      const RunResult r = run_once(binary, dir, run);
      double worst_snapshot = 0;
      for (double ms : r.snapshot_ms) {
        if (ms < 0)
          ++lost;
        else
          snapshots.push_back(ms);
        worst_snapshot = std::max(worst_snapshot, ms);
      }
      if (r.resize_ms < 0)
        ++lost;
      else
        resizes.push_back(r.resize_ms);
      std::printf("run %2d: resize ack %7.0f ms, snapshot answers worst %7.0f ms (", run + 1,
                  r.resize_ms, worst_snapshot);
      for (std::size_t i = 0; i < r.snapshot_ms.size(); ++i)
        std::printf("%s%.0f", i == 0 ? "" : " ", r.snapshot_ms[i]);
      std::printf("), %llu messages received meanwhile\n",
                  static_cast<unsigned long long>(r.received));
      std::fflush(stdout);
    }
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  const auto worst = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf("%d runs of %s, compression off:\n", runs, binary.c_str());
  std::printf("  resize ack:      worst %7.0f ms, median %7.0f ms\n", worst(resizes),
              median(resizes));
  std::printf("  snapshot answer: worst %7.0f ms, median %7.0f ms\n", worst(snapshots),
              median(snapshots));
  std::printf("  answers not seen within %lld s: %d\n",
              static_cast<long long>(kAnswerLimit.count()), lost);
  return 0;
}
