// A live relay session of the release binary, whole processes, in one run, next to Debian's
// mosh on the same bytes:
//
// (a) `cat` of each corpus (plain lines, `ls -l` colours, run-dense SGR lines) in a shell of
//     `velomink shell --cmd /bin/sh --relay ws://127.0.0.1:PORT` at 80x24, with the test app
//     joined (hello listing every capability, resume, snapshots and patches applied to the
//     terminal-core tests' replica, a render acknowledgement after each of them, heartbeats).
//     The CPU seconds of the velomink process itself (utime + stime of /proc/PID/stat, so the
//     shell and `cat` are not counted) per MB of child output, and the bytes the relay received
//     from it per MB, beside the terminal core alone on the same bytes in this process (the
//     mirror as bench_terminal_core drives it: 256 KiB feeds, serialization of every message,
//     render acknowledgement per feed), in thread CPU time, best of three; and the same with
//     every message sealed and compressed as the output task does for an app that asked for
//     compression, the wire work any session has to do on top of the mirror. The cost is split
//     into the core, compression of its serialized messages alone (core + compression is the
//     floor: the frame format fixes the level and threshold), the rest of sealing, and what
//     velomink spends beyond core and sealing.
// (b) 200 keystrokes from the app, a letter and its erasure in turn, each sent once the previous
//     echo is in the replica: the time from the send until the replica shows it. Each echo
//     reaches an output task with nothing pending, so it opens its own batch and waits the whole
//     250 ms flush window; the extra latency is the measured time minus those 250 ms. Two
//     series: at a typist's rhythm (120 ms after the previous echo) and right after it. The
//     echo's arrival on velomink's own terminal splits the way in from the way out; the slowest
//     keys are shown with the nearest cli_status (the poller runs `ps` just before each).
// (c) the idle session's CPU over 10 s with the app still joined and the shell waiting: the
//     velomink process alone (the children it started and reaped apart, reported beside it, and
//     the two together), in ms of CPU per second, from the ticks of /proc/PID/stat and, finer, from
//     the threads' schedstat run times; per thread its CPU and how often it was switched in
//     (wake-ups per second).
// (e) a control request under a flood: the child writes without end while the app sends
//     request_snapshot_v2 every 500 ms, each once the previous one is answered; the time from
//     the send until the terminal_snapshot_v2 that answers it (the first snapshot after the
//     send) arrives. The flood is then interrupted and drained. By default the flood redraws
//     the whole screen from its home position (perl, as fast as the PTY takes it): velomink
//     parses every byte, but the mirror has little to send, so the app keeps up and the wait
//     is velomink's own. VELOMINK_BENCH_FLOOD=yes floods with scrolling `yes` lines instead,
//     whose transcript rows this process's app cannot apply as fast as velomink sends them:
//     there the wait is mostly the app's backlog. VELOMINK_BENCH_FLOOD_ACKS=N sends N render
//     acknowledgements back to back before each request.
// (d) `mosh-server new` with `mosh-client` attached on 127.0.0.1 in its own 80x24 terminal,
//     the same files `cat`-ed: mosh-server's CPU seconds per MB, measured as for velomink.
//
// Usage: bench_relay_live_session [path/to/velomink]; without a path the binary next to the
// bench directory (build/release/velomink) is used. VELOMINK_BENCH_MB sets the corpus size in
// MB (default 16); VELOMINK_BENCH_CAT_RUNS cats each corpus that many times in velomink and
// keeps the best (default 2); VELOMINK_BENCH_SKIP leaves out "keys", "idle", "flood" or "mosh". The
// tables go to standard output with the load average at start and end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/compression.hpp"
#include "pty/pty.hpp"
#include "relay/secure/secure_session.hpp"
#include "relay/session/output_pipeline.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"
#include "terminal_core/support.hpp"
#include "terminal_core_bench.hpp"

extern char** environ;

namespace {

using namespace velomink;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;
// The output task's flush window: an echo waits this long before it is fed to the mirror.
constexpr double kFlushWindowMs =
    std::chrono::duration<double, std::milli>(relay::session::kOutputFlushDelay).count();
constexpr int kKeystrokes = 200;
constexpr auto kIdle = 10s;
constexpr int kFloodRequests = 24;
// VELOMINK_BENCH_FLOOD_ACKS: render acknowledgements sent back to back before each snapshot
// request of the flood (default 0), as a burst an app's renderer may send.
int flood_acks() {
  const char* n = std::getenv("VELOMINK_BENCH_FLOOD_ACKS");
  return n != nullptr ? std::atoi(n) : 0;
}
constexpr auto kFloodRequestGap = 500ms;
constexpr auto kFloodWarmup = 1500ms;

struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) {
  throw BenchFailure(what);
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct ProcessCpu {
  double user = 0;
  double system = 0;
  [[nodiscard]] double total() const { return user + system; }
};

// The fields of /proc/PID/stat from field 3 (the state) on, after the command in parentheses;
// fields[0] is field 3.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(s.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(std::move(field));
  if (fields.size() < 15) fail("short /proc/" + std::to_string(pid) + "/stat");
  return fields;
}

// Field n of /proc/PID/stat (counted from 1, as proc(5) does) in seconds of clock ticks.
double stat_ticks_seconds(const std::vector<std::string>& fields, int n) {
  return std::stod(fields.at(static_cast<std::size_t>(n - 3))) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the process itself (all its threads, no children), in user and kernel mode:
// utime (field 14) and stime (15).
ProcessCpu process_cpu(pid_t pid) {
  const auto fields = stat_fields(pid);
  return {stat_ticks_seconds(fields, 14), stat_ticks_seconds(fields, 15)};
}

double process_cpu_seconds(pid_t pid) {
  return process_cpu(pid).total();
}

// Per thread of a process: name, run time in ns (schedstat, finer than the ticks of stat) and
// context switches (voluntary + involuntary), by thread id.
struct ThreadSample {
  std::string name;
  double run_ns = 0;
  unsigned long long switches = 0;
};
std::map<pid_t, ThreadSample> thread_samples_of(pid_t pid) {
  std::map<pid_t, ThreadSample> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ThreadSample t;
    std::ifstream sched(entry.path() / "schedstat");
    if (!(sched >> t.run_ns)) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) {
        t.name = line.substr(5);
        t.name.erase(0, t.name.find_first_not_of(" \t"));
      } else if (line.starts_with("voluntary_ctxt_switches:") ||
                 line.starts_with("nonvoluntary_ctxt_switches:")) {
        t.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    out[static_cast<pid_t>(std::stol(entry.path().filename().string()))] = t;
  }
  return out;
}

double run_ns_total(const std::map<pid_t, ThreadSample>& s) {
  double n = 0;
  for (const auto& [tid, t] : s) n += t.run_ns;
  return n;
}

// Per thread between two samples: "name/tid 0.12 ms/s 3.1 wake/s", busiest first; threads
// that ended in between are missing (the ticks of stat still count them).
std::string thread_sample_delta(const std::map<pid_t, ThreadSample>& before,
                                const std::map<pid_t, ThreadSample>& after, double wall_s) {
  struct Row {
    double ms_per_s;
    double wakes_per_s;
    std::string name;
  };
  std::vector<Row> rows;
  for (const auto& [tid, now] : after) {
    const auto was = before.find(tid);
    const double ns = now.run_ns - (was == before.end() ? 0.0 : was->second.run_ns);
    const auto sw = now.switches - (was == before.end() ? 0ULL : was->second.switches);
    if (ns <= 0 && sw == 0) continue;
    rows.push_back({ns / 1e6 / wall_s, static_cast<double>(sw) / wall_s,
                    now.name + "/" + std::to_string(tid) + (was == before.end() ? " (new)" : "")});
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.ms_per_s > b.ms_per_s; });
  std::string text;
  for (const auto& r : rows) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "\n      %-28s %7.3f ms/s %6.1f wake/s", r.name.c_str(),
                  r.ms_per_s, r.wakes_per_s);
    text += buf;
  }
  return text.empty() ? " none" : text;
}

// CPU seconds of the reaped children of a process (cutime + cstime, fields 16 and 17).
double children_cpu_seconds(pid_t pid) {
  const auto fields = stat_fields(pid);
  return stat_ticks_seconds(fields, 16) + stat_ticks_seconds(fields, 17);
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void progress(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A program in a pseudo-terminal owned by the bench, read all the time as a real terminal
// would be (a full buffer would stop the program); the newest output is kept for searching.
class PtyProgram {
 public:
  PtyProgram(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
    auto pair = pty::open_pty(pty::WinSize{kRows, kCols, 0, 0});
    if (!pair) fail("open_pty: " + pair.error().one_line());
    pty::CommandBuilder cmd(program);
    cmd.args(args);
    for (const auto& [k, v] : env) {
      if (v) {
        cmd.env(k, *v);
      } else {
        cmd.env_remove(k);
      }
    }
    auto child = pair->slave.spawn(cmd);
    if (!child) fail("spawn " + program + ": " + child.error().one_line());
    pair->slave.close();
    auto reader = pair->master.clone_reader();
    auto writer = pair->master.take_writer();
    if (!reader || !writer) fail("PTY reader or writer");
    master_.emplace(std::move(pair->master));
    child_.emplace(std::move(*child));
    reader_.emplace(std::move(*reader));
    writer_.emplace(std::move(*writer));
    thread_ = std::thread([this] { drain(); });
  }
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;
  ~PtyProgram() {
    stop_ = true;
    thread_.join();
    // A child still running is killed with its process group by its destructor.
  }

  [[nodiscard]] pid_t pid() const { return static_cast<pid_t>(child_->process_id()); }

  void type(std::string_view keys) {
    if (!writer_->write_all(base::as_bytes(keys))) fail("typing into the terminal failed");
  }

  // How many bytes the program has written so far.
  [[nodiscard]] std::size_t mark() const {
    std::lock_guard lock(mutex_);
    return base_ + kept_.size();
  }

  // Whether `needle` appears in the output written after `from`, within `limit`.
  bool wait_for(std::string_view needle, std::size_t from, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::size_t start = from > base_ ? from - base_ : 0;
      if (start < kept_.size() && kept_.find(needle, start) != std::string::npos) return true;
      if (ended_ || Clock::now() >= deadline) return false;
      grew_.wait_for(lock, 20ms);
    }
  }

  [[nodiscard]] std::string kept_output() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

  // When `text` first arrived, as a read of its own, after offset `from` (e.g. the echo of a
  // keystroke on the program's local terminal); nothing if no recent small read holds it.
  [[nodiscard]] std::optional<Clock::time_point> small_read_after(std::size_t from,
                                                                  std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : small_reads_) {
      if (r.end > from && r.bytes.find(text) != std::string::npos && !r.bytes.starts_with("\x1b]"))
        return r.at;
    }
    return std::nullopt;
  }

  std::optional<pty::ExitStatus> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto done = child_->try_wait();
      if (done && *done) return **done;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  void drain() {
    std::vector<std::uint8_t> buf(64 * 1024);
    while (!stop_) {
      auto r = reader_->read(buf, nullptr, 50ms);
      if (!r) break;
      if (r->kind == base::ReadOutcome::Kind::End) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        grew_.notify_all();
        break;
      }
      if (r->kind != base::ReadOutcome::Kind::Data) continue;
      const auto at = Clock::now();
      std::lock_guard lock(mutex_);
      kept_.append(reinterpret_cast<const char*>(buf.data()), r->size);
      if (r->size <= 64) {
        small_reads_.push_back(
            {base_ + kept_.size(), at,
             std::string(kept_.end() - static_cast<std::ptrdiff_t>(r->size), kept_.end())});
        if (small_reads_.size() > 64) small_reads_.pop_front();
      }
      if (kept_.size() > kKeepMax) {
        // Markers are searched for in recent output only; the pairing text is long read.
        const std::size_t drop = kept_.size() - kKeepMax / 2;
        kept_.erase(0, drop);
        base_ += drop;
      }
      grew_.notify_all();
    }
  }

  struct SmallRead {
    std::size_t end;  // offset after the read
    Clock::time_point at;
    std::string bytes;
  };
  static constexpr std::size_t kKeepMax = 2 * 1024 * 1024;
  std::deque<SmallRead> small_reads_;
  std::optional<pty::PtyMaster> master_;
  std::optional<pty::Child> child_;
  std::optional<pty::PtyReader> reader_;
  std::optional<pty::PtyWriter> writer_;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string kept_;
  std::size_t base_ = 0;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The app of the benchmark: one thread sends and receives (the test app's socket is not
// shared between threads), applies what arrives to a replica and acknowledges each render.
class SessionApp {
 public:
  SessionApp(test_support::PairingMaterial link, const std::string& ws_url)
      : app_(std::move(link), app_options()) {
    if (auto st = app_.connect(ws_url); !st) fail("app connect: " + st.error().one_line());
    if (auto st = app_.wait_for_cli(); !st) fail("app join: " + st.error().one_line());
  }

  static test_support::TestAppOptions app_options() {
    test_support::TestAppOptions options;
    options.io_timeout = 30s;  // the CLI status every 3 s keeps a receive from waiting longer
    return options;
  }

  void send(const PlainMsg& msg) {
    if (auto st = app_.send_plain(msg); !st) fail("app send: " + st.error().one_line());
    last_sent_ = Clock::now();
  }

  void hello_and_resume() {
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    for (std::size_t i = 0; i < protocol::kCapabilityCount; ++i)
      hello.capabilities.push_back(static_cast<protocol::Capability>(i));
    if (std::getenv("VELOMINK_BENCH_NO_COMPRESSION") != nullptr)
      std::erase(hello.capabilities, protocol::Capability::Compression);
    send(PlainMsg{hello});
    send(PlainMsg{protocol::ResumeV2{}});
    if (!pump_until([this] { return replica_.has_snapshot; }, 20s))
      fail("no snapshot after resume");
  }

  void type(std::string_view keys) {
    protocol::InputEventV2 e;
    e.input_seq = ++input_seq_;
    e.bytes = base::Bytes(keys.begin(), keys.end());
    send(PlainMsg{e});
  }

  // Receives until `done` holds (true) or `limit` has passed (false). A receive waits for the
  // next message, at most the CLI status period of 3 s, so `limit` may be overshot by that.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      if (Clock::now() - last_sent_ > 5s) send(PlainMsg{PlainMsg::Heartbeat{}});
      auto m = app_.recv_plain();
      if (!m) fail("app receive: " + m.error().one_line());
      handle(*m);
    }
  }

  [[nodiscard]] std::string screen() const {
    std::string s;
    for (const auto& row : replica_.screen) s += terminal_core::test::row_text(row) + "\n";
    return s;
  }
  [[nodiscard]] bool shows(std::string_view text) const {
    return screen().find(text) != std::string::npos;
  }

  // The text of the cell at (row, col); a cell past the row's end is blank.
  [[nodiscard]] std::string cell(std::uint16_t row, std::uint16_t col) const {
    if (row >= replica_.screen.size()) return " ";
    std::uint16_t at = 0;
    for (const auto& run : replica_.screen[row].cells) {
      for (const auto& c : run.cells) {
        if (at == col) return c.text.empty() ? " " : c.text;
        at = static_cast<std::uint16_t>(at + std::max<std::uint8_t>(c.width, 1));
        if (at > col) return " ";
      }
    }
    return " ";
  }
  [[nodiscard]] const protocol::CursorState& cursor() const { return replica_.cursor; }
  [[nodiscard]] std::optional<PlainMsg::ProcessExit> exit() const { return exit_; }
  // How many terminal_snapshot_v2 have arrived so far.
  [[nodiscard]] std::size_t snapshots() const { return snapshots_; }
  // Asks for a new snapshot as an app whose renderer was reset would.
  void request_snapshot() {
    send(PlainMsg{
        protocol::RequestSnapshotV2{.terminal_run_id = replica_.run_id,
                                    .reason = protocol::SnapshotRequestReason::RendererReset,
                                    .cols = kCols,
                                    .rows = kRows}});
  }
  // `n` render acknowledgements back to back, as an app that renders every patch it gets.
  void render_acks(int n) {
    for (int i = 0; i < n; ++i)
      send(PlainMsg{
          protocol::RenderAckV2{replica_.run_id, replica_.snapshot_id, replica_.state_seq}});
  }
  // When each cli_status arrived: the poller runs `ps` just before it sends one.
  [[nodiscard]] const std::vector<Clock::time_point>& status_arrivals() const { return status_at_; }

 private:
  void handle(const PlainMsg& m) {
    if (m.kind() == K::ProcessExit) exit_ = *m.get_if<PlainMsg::ProcessExit>();
    if (m.kind() == K::CliStatus) status_at_.push_back(Clock::now());
    if (m.kind() != K::TerminalSnapshotV2 && m.kind() != K::TerminalPatchV2) return;
    if (m.kind() == K::TerminalSnapshotV2) ++snapshots_;
    replica_.apply(m);
    // A phone keeps a bounded scrollback; so does this replica.
    while (replica_.scrollback.size() > kScrollbackRows) replica_.scrollback.pop_front();
    if (replica_.needs_snapshot) {
      if (!snapshot_asked_)
        send(PlainMsg{protocol::RequestSnapshotV2{.terminal_run_id = replica_.run_id}});
      snapshot_asked_ = true;
      return;
    }
    snapshot_asked_ = false;
    send(
        PlainMsg{protocol::RenderAckV2{replica_.run_id, replica_.snapshot_id, replica_.state_seq}});
  }

  static constexpr std::size_t kScrollbackRows = 10000;
  test_support::TestApp app_;
  terminal_core::test::Replica replica_;
  std::uint64_t input_seq_ = 0;
  Clock::time_point last_sent_ = Clock::now();
  bool snapshot_asked_ = false;
  std::size_t snapshots_ = 0;
  std::optional<PlainMsg::ProcessExit> exit_;
  std::vector<Clock::time_point> status_at_;
};

struct CorpusFile {
  std::string name;
  fs::path path;
  std::string data;
};

struct CoreResult {
  double cpu_per_mb = 0;  // the mirror: feeds, patches, every message serialized
  double msg_bytes_per_mb = 0;
  // Raw DEFLATE at the frame's level of the same serialized messages, alone: with the core,
  // the floor of any session that speaks the frame format to an app that asked for it.
  double compress_cpu_per_mb = 0;
  double sealed_cpu_per_mb = 0;  // the mirror again, every message sealed for the app
  double sealed_bytes_per_mb = 0;
  [[nodiscard]] double floor_cpu_per_mb() const { return cpu_per_mb + compress_cpu_per_mb; }
};

struct CatResult {
  double cpu_per_mb = 0;
  double system_share = 0;  // of that CPU, the part spent in the kernel
  double ws_bytes_per_mb = 0;
  double wall_s = 0;
};

double mb_of(const std::string& data) {
  return static_cast<double>(data.size()) / 1e6;
}

CoreResult core_alone(const std::string& data) {
  CoreResult out;
  double best = 1e30;
  std::vector<base::Bytes> messages;  // the serialized messages of the last run
  for (int run = 0; run < 3; ++run) {
    std::size_t bytes = 0;
    messages.clear();
    const double t0 = thread_cpu_seconds();
    bench::run_mirror(
        data, kCols, kRows, relay::session::kOutputFlushBytes,
        [&](std::span<const std::uint8_t> m) { bytes += m.size(); }, [](std::size_t) {});
    best = std::min(best, thread_cpu_seconds() - t0);
    out.msg_bytes_per_mb = static_cast<double>(bytes) / mb_of(data);
  }
  out.cpu_per_mb = best / mb_of(data);
  // The same messages once more, kept (outside any timing) for the compression run.
  bench::run_mirror(
      data, kCols, kRows, relay::session::kOutputFlushBytes,
      [&](std::span<const std::uint8_t> m) { messages.emplace_back(m.begin(), m.end()); },
      [](std::size_t) {});

  // Compression alone: each message framed as the sealing step frames it for an app that asked
  // for compression (raw DEFLATE at the frame's level above the frame's threshold).
  best = 1e30;
  base::Bytes framed;
  for (int run = 0; run < 3; ++run) {
    std::size_t framed_bytes = 0;
    const double t0 = thread_cpu_seconds();
    for (const base::Bytes& m : messages) {
      protocol::compression::frame_payload_into(m, true, framed);
      framed_bytes += framed.size();
    }
    best = std::min(best, thread_cpu_seconds() - t0);
    if (framed_bytes == 0) fail("compression produced nothing");
  }
  out.compress_cpu_per_mb = best / mb_of(data);

  // What any session must add on top: each message sealed as the output task seals it, with
  // the compression the app asked for (serialization, raw DEFLATE, ChaCha20-Poly1305, frame).
  crypto::SessionKeys keys;
  keys.keys[0].fill(1);
  keys.keys[1].fill(2);
  best = 1e30;
  for (int run = 0; run < 3; ++run) {
    relay::secure::SecureSession session("room", keys, protocol::Role::Cli);
    session.set_compress(true);
    terminal_core::TerminalCore core(terminal_core::TerminalCoreConfig{"bnch", 4096, kCols, kRows});
    core.incremental_attrs->store(true);
    std::size_t bytes = 0;
    const double t0 = thread_cpu_seconds();
    bench::feed_chunks(
        data, relay::session::kOutputFlushBytes, [&](const std::uint8_t* p, std::size_t n) {
          auto batch = core.feed_vt_bytes_transport_batch({p, n});
          if (!batch) fail("feed failed: " + batch.error().message);
          for (const PlainMsg& m : std::move(*batch).into_messages()) {
            auto sealed = session.encode_wire(protocol::Direction::CliToApp, m,
                                              relay::session::kMaxSealedFrameBytes);
            if (!sealed) fail("sealing failed: " + sealed.error().one_line());
            bytes += sealed->size();
          }
          core.ack_render(protocol::RenderAckV2{"bnch", core.snapshot_id(), core.state_seq()});
        });
    best = std::min(best, thread_cpu_seconds() - t0);
    out.sealed_bytes_per_mb = static_cast<double>(bytes) / mb_of(data);
  }
  out.sealed_cpu_per_mb = best / mb_of(data);
  return out;
}

std::size_t relay_bytes(const test_support::TestRelay& relay) {
  std::size_t n = 0;
  for (const auto& m : relay.cli_messages()) n += m.size();
  return n;
}

// The command that cats a file and then prints a marker the command line itself does not show.
std::string cat_command(const fs::path& file, int marker) {
  return "cat " + file.string() + "; echo XQ''Z" + std::to_string(marker) + "\r";
}
std::string marker_text(int marker) {
  return "XQZ" + std::to_string(marker);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Keystrokes typed `gap` after the previous one's echo reached the replica.
struct KeySeries {
  std::string name;
  std::chrono::milliseconds gap;
  std::vector<double> replica_ms;  // send to visible in the replica
  std::vector<double> local_ms;    // send to the echo on velomink's own terminal
  std::vector<Clock::time_point> sent_at;
  // Per key, ms from its send to the nearest cli_status arrival (negative: before the send).
  std::vector<double> status_offset_ms;
};

struct VelominkResults {
  std::vector<CatResult> cats;
  std::vector<KeySeries> keys;
  std::string idle_threads;
  double idle_cpu_s = 0;       // ticks of /proc/PID/stat, every thread, 10 ms resolution
  double idle_run_ns = 0;      // schedstat run time of the threads alive at the end
  double idle_children_s = 0;  // reaped children (the `ps` runs)
  std::size_t idle_statuses = 0;
  double idle_wall_s = 0;
  // The flood: send to answer of each request, in ms; those never answered.
  std::vector<double> flood_ms;
  std::string flood_order;  // every request in order, "-" for one not answered in time
  int flood_unanswered = 0;
  std::size_t flood_unrequested_snapshots = 0;
  double flood_wall_s = 0;   // from the flood's start to the end of the requests
  double flood_cpu_s = 0;    // velomink over that time
  double flood_mb = 0;       // child output velomink wrote to its own terminal meanwhile
  double flood_drain_s = 0;  // from the interrupt until the prompt showed in the replica
};

// What a run measures: VELOMINK_BENCH_SKIP may name "keys", "idle" and "mosh" (comma separated)
// to leave those parts out; VELOMINK_BENCH_CAT_RUNS (default 2) cats each corpus that many
// times in velomink and keeps the best, as the core alone keeps the best of three: the first
// cat of a fresh session also pays for growing the mirror's retained rows to their bound, a
// one-time cost the core's repeated runs in one process do not see.
struct Options {
  bool keys = true;
  bool idle = true;
  bool flood = true;
  bool mosh = true;
  int cat_runs = 2;
  static Options from_env() {
    Options o;
    if (const char* skip = std::getenv("VELOMINK_BENCH_SKIP")) {
      const std::string_view s(skip);
      o.keys = s.find("keys") == std::string_view::npos;
      o.idle = s.find("idle") == std::string_view::npos;
      o.flood = s.find("flood") == std::string_view::npos;
      o.mosh = s.find("mosh") == std::string_view::npos;
    }
    if (const char* runs = std::getenv("VELOMINK_BENCH_CAT_RUNS"))
      o.cat_runs = std::max(1, std::atoi(runs));
    return o;
  }
};
const Options options = Options::from_env();

VelominkResults run_velomink(const std::string& binary, const std::vector<CorpusFile>& corpora,
                             const fs::path& dir) {
  test_support::TestRelay relay;
  const fs::path home = dir / "home";
  const fs::path project = dir / "project";
  fs::create_directories(home);
  fs::create_directories(project);
  PtyProgram cli(
      binary, {"shell", "--cmd", "/bin/sh", "--relay", relay.url(), "--project", project.string()},
      {{"HOME", home.string()},
       {"XDG_CONFIG_HOME", (home / "config").string()},
       {"TERM", "xterm-256color"},
       {"LANG", "C.UTF-8"},
       {"LC_ALL", std::nullopt},
       {"ENV", std::nullopt},
       {"PS1", "$ "},
       {"VELOMINK_TERMINAL_DEBUG", std::nullopt}});
  if (!cli.wait_for("Pairing URL:", 0, 20s) || !cli.wait_for("\u2584", 0, 10s))
    fail("velomink showed no pairing code:\n" + cli.kept_output());
  auto link = test_support::parse_link_from_terminal_text(cli.kept_output());
  if (!link) fail("pairing link: " + link.error().one_line());
  const std::string room = link->room_id;
  SessionApp app(std::move(*link), relay::transport::build_ws_url(relay.url(), room, "app"));
  app.hello_and_resume();
  if (!app.pump_until([&] { return app.shows("$"); }, 20s))
    fail("no prompt in the replica:\n" + app.screen());

  VelominkResults out;
  // A typist's rhythm (about eight keys a second), and each key right after the previous echo,
  // which meets the delayed acknowledgements of the doubles' TCP sockets (none sets
  // TCP_NODELAY) head on: the small render acknowledgement the app has just sent is still
  // unacknowledged, so the keystroke's segment waits for it.
  out.keys.push_back({"typed 120 ms after the previous echo", 120ms, {}, {}, {}, {}});
  out.keys.push_back({"typed right after the previous echo", 0ms, {}, {}, {}, {}});
  const pid_t pid = cli.pid();
  for (std::size_t i = 0; i < corpora.size(); ++i) {
    std::optional<CatResult> best;
    for (int run = 0; run < options.cat_runs; ++run) {
      // Markers of one length, so that none is the start of a later one.
      const int marker = 100 + static_cast<int>(i) * 10 + run;
      progress("velomink: cat " + corpora[i].name);
      const std::size_t ws0 = relay_bytes(relay);
      const ProcessCpu cpu0 = process_cpu(pid);
      const auto t0 = Clock::now();
      app.type(cat_command(corpora[i].path, marker));
      if (!app.pump_until([&] { return app.shows(marker_text(marker)); }, 600s))
        fail("velomink: the end of " + corpora[i].name + " never reached the replica:\n" +
             app.screen());
      const ProcessCpu cpu1 = process_cpu(pid);
      const double cpu = cpu1.total() - cpu0.total();
      const double wall = ms_since(t0) / 1000.0;
      const double ws = static_cast<double>(relay_bytes(relay) - ws0);
      const CatResult r{cpu / mb_of(corpora[i].data),
                        cpu > 0 ? (cpu1.system - cpu0.system) / cpu : 0.0,
                        ws / mb_of(corpora[i].data), wall};
      if (!best || r.cpu_per_mb < best->cpu_per_mb) best = r;
    }
    out.cats.push_back(*best);
  }

  // Let the prompt after the last marker settle, then type at it.
  app.pump_until([] { return false; }, 700ms);
  const protocol::CursorState home_pos = app.cursor();
  if (!options.keys) out.keys.clear();
  for (KeySeries& series : out.keys) {
    progress("velomink: " + std::to_string(kKeystrokes) + " keystrokes, " + series.name);
    for (int k = 0; k < kKeystrokes; ++k) {
      const bool letter = k % 2 == 0;
      const std::string ch(1, static_cast<char>('a' + (k / 2) % 26));
      // Nothing is received meanwhile; nothing is on its way either (the echo is in).
      std::this_thread::sleep_for(series.gap);
      const std::size_t local_mark = cli.mark();
      const auto sent = Clock::now();
      app.type(letter ? ch : std::string("\x7f"));
      const bool seen = app.pump_until(
          [&] {
            const auto& c = app.cursor();
            if (c.row != home_pos.row) return false;
            if (letter)
              return c.col == home_pos.col + 1 && app.cell(home_pos.row, home_pos.col) == ch;
            return c.col == home_pos.col && app.cell(home_pos.row, home_pos.col) == " ";
          },
          10s);
      if (!seen)
        fail("keystroke " + std::to_string(k) + " never showed in the replica:\n" + app.screen());
      series.replica_ms.push_back(ms_since(sent));
      series.sent_at.push_back(sent);
      if (const auto local = cli.small_read_after(local_mark, letter ? ch : std::string("\b \b")))
        series.local_ms.push_back(std::chrono::duration<double, std::milli>(*local - sent).count());
    }
  }

  for (KeySeries& series : out.keys) {
    for (const auto sent : series.sent_at) {
      double nearest = 1e9;
      for (const auto at : app.status_arrivals()) {
        const double d = std::chrono::duration<double, std::milli>(at - sent).count();
        if (std::abs(d) < std::abs(nearest)) nearest = d;
      }
      series.status_offset_ms.push_back(nearest);
    }
  }

  // Idle: the app stays joined and keeps reading (CLI status every 3 s).
  if (options.idle) {
    app.pump_until([] { return false; }, 500ms);
    progress("velomink: idle, pid " + std::to_string(pid));
    const auto threads0 = thread_samples_of(pid);
    const double idle0 = process_cpu_seconds(pid);
    const double children0 = children_cpu_seconds(pid);
    const std::size_t statuses0 = app.status_arrivals().size();
    const auto idle_start = Clock::now();
    app.pump_until([] { return false; }, kIdle);
    out.idle_wall_s = ms_since(idle_start) / 1000.0;
    out.idle_cpu_s = process_cpu_seconds(pid) - idle0;
    out.idle_children_s = children_cpu_seconds(pid) - children0;
    out.idle_statuses = app.status_arrivals().size() - statuses0;
    const auto threads1 = thread_samples_of(pid);
    out.idle_run_ns = run_ns_total(threads1) - run_ns_total(threads0);
    out.idle_threads = thread_sample_delta(threads0, threads1, out.idle_wall_s);
  }

  // A control request under a flood: the shell writes without end, the app keeps reading and
  // acknowledging, and every kFloodRequestGap asks for a snapshot and waits for it.
  if (options.flood) {
    progress("velomink: flood, " + std::to_string(kFloodRequests) + " snapshot requests");
    const std::size_t local0 = cli.mark();
    const double cpu0 = process_cpu_seconds(pid);
    const auto t0 = Clock::now();
    const char* kind = std::getenv("VELOMINK_BENCH_FLOOD");
    if (kind != nullptr && std::string_view(kind) == "yes") {
      app.type("yes 0123456789abcdefghijklmnopqrstuvwxyz\r");
    } else {
      app.type(
          "perl -e '$s=\"\\e[H\".(\"0123456789abcdefghijklmnopqrstuvwxyz\" x 2 . \"\\r\\n\") x 23; "
          "print $s while 1'\r");
    }
    std::size_t answered_snapshots = 0;
    const std::size_t snapshots0 = app.snapshots();
    for (int r = 0; r < kFloodRequests; ++r) {
      const auto slot = t0 + kFloodWarmup + r * kFloodRequestGap;
      app.pump_until([&] { return Clock::now() >= slot; }, 60s);
      const std::size_t n0 = app.snapshots();
      app.render_acks(flood_acks());
      const auto sent = Clock::now();
      app.request_snapshot();
      if (app.pump_until([&] { return app.snapshots() > n0; }, 30s)) {
        out.flood_ms.push_back(ms_since(sent));
        out.flood_order += " " + std::to_string(std::lround(out.flood_ms.back()));
        ++answered_snapshots;
      } else {
        // The request stays in flight: the next one is dropped by the session until it is
        // answered, and that late answer is counted for the next.
        out.flood_order += " -";
        ++out.flood_unanswered;
      }
    }
    out.flood_wall_s = ms_since(t0) / 1000.0;
    out.flood_cpu_s = process_cpu_seconds(pid) - cpu0;
    out.flood_mb = static_cast<double>(cli.mark() - local0) / 1e6;
    out.flood_unrequested_snapshots = app.snapshots() - snapshots0 - answered_snapshots;
    const auto stop = Clock::now();
    app.type("\x03");
    app.pump_until([] { return false; }, 300ms);
    app.type("echo XQ''Z900\r");
    if (!app.pump_until([&] { return app.shows(marker_text(900)); }, 300s))
      fail("velomink: the prompt after the flood never reached the replica:\n" + app.screen());
    out.flood_drain_s = ms_since(stop) / 1000.0;
  }

  progress("velomink: idle done");
  app.type("exit\r");
  if (!app.pump_until([&] { return app.exit().has_value(); }, 20s))
    fail("no process_exit after exit");
  if (!cli.wait_exit(15s)) fail("velomink did not end after its shell exited");
  return out;
}

// `mosh-server new`: its port, key and the detached server's process id.
struct MoshServer {
  std::string port;
  std::string key;
  pid_t pid = -1;
};

MoshServer start_mosh_server(const fs::path& dir) {
  const std::string out_path = (dir / "mosh-server.out").string();
  const std::string err_path = (dir / "mosh-server.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("LANG=") || v.starts_with("LC_") || v.starts_with("PS1=") ||
        v.starts_with("ENV="))
      continue;
    env.emplace_back(v);
  }
  env.emplace_back("LANG=C.UTF-8");
  env.emplace_back("PS1=$ ");
  std::vector<std::string> args = {"mosh-server", "new", "-i",           "127.0.0.1", "-c",
                                   "256",         "-l",  "LANG=C.UTF-8", "--",        "/bin/sh"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t launcher = -1;
  const int rc =
      ::posix_spawnp(&launcher, "mosh-server", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) fail("cannot start mosh-server (is the mosh package installed?)");
  int status = 0;
  ::waitpid(launcher, &status, 0);
  std::ifstream out_file(out_path);
  std::ifstream err_file(err_path);
  const std::string out((std::istreambuf_iterator<char>(out_file)),
                        std::istreambuf_iterator<char>());
  const std::string err((std::istreambuf_iterator<char>(err_file)),
                        std::istreambuf_iterator<char>());
  MoshServer server;
  const auto connect = out.find("MOSH CONNECT ");
  const auto detached = err.find("detached, pid = ");
  if (connect == std::string::npos || detached == std::string::npos)
    fail("mosh-server new said:\n" + out + err);
  std::istringstream line(out.substr(connect + 13));
  line >> server.port >> server.key;
  server.pid = static_cast<pid_t>(std::stol(err.substr(detached + 16)));
  return server;
}

std::vector<double> run_mosh(const std::vector<CorpusFile>& corpora, const fs::path& dir) {
  const MoshServer server = start_mosh_server(dir);
  std::vector<double> out;
  {
    PtyProgram client("mosh-client", {"127.0.0.1", server.port},
                      {{"MOSH_KEY", server.key},
                       {"LANG", "C.UTF-8"},
                       {"LC_ALL", std::nullopt},
                       {"TERM", "xterm-256color"}});
    if (!client.wait_for("$", 0, 20s)) {
      ::kill(server.pid, SIGTERM);
      fail("mosh-client showed no prompt:\n" + client.kept_output());
    }
    for (std::size_t i = 0; i < corpora.size(); ++i) {
      const int marker = static_cast<int>(i) + 1;
      progress("mosh: cat " + corpora[i].name);
      const std::size_t from = client.mark();
      const double cpu0 = process_cpu_seconds(server.pid);
      client.type(cat_command(corpora[i].path, marker));
      if (!client.wait_for(marker_text(marker), from, 600s)) {
        ::kill(server.pid, SIGTERM);
        fail("mosh: the end of " + corpora[i].name + " never showed in mosh-client");
      }
      out.push_back((process_cpu_seconds(server.pid) - cpu0) / mb_of(corpora[i].data));
    }
    client.type("exit\r");
    client.wait_exit(10s);
  }
  // The server ends with its shell; one that is still there is stopped (it is ours).
  if (::kill(server.pid, 0) == 0) ::kill(server.pid, SIGTERM);
  return out;
}

std::string find_velomink(int argc, char** argv) {
  if (argc > 1) return argv[1];
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path next = self.parent_path().parent_path() / "velomink";
  if (ec || !fs::exists(next)) fail("velomink binary not found next to the bench; pass its path");
  return next.string();
}

int run(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = find_velomink(argc, argv);
  std::size_t bytes = 16'000'000;
  if (const char* mb = std::getenv("VELOMINK_BENCH_MB"))
    bytes = std::strtoull(mb, nullptr, 10) * 1'000'000;
  const std::string load_start = load_average();

  std::string tmpl = (fs::temp_directory_path() / "vm-live-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::vector<CorpusFile> corpora;
  corpora.push_back({"plain lines", dir / "plain.txt", bench::corpus::plain_lines(bytes)});
  corpora.push_back({"ls -l colours", dir / "ls.txt", bench::corpus::ls_lines(bytes)});
  corpora.push_back({"run-dense SGR", dir / "dense.txt", bench::corpus::run_dense_lines(bytes)});
  for (const auto& c : corpora) std::ofstream(c.path, std::ios::binary) << c.data;

  std::vector<CoreResult> core;
  progress("terminal core alone");
  for (const auto& c : corpora) core.push_back(core_alone(c.data));
  const VelominkResults vm = run_velomink(binary, corpora, dir);
  const std::vector<double> mosh =
      options.mosh ? run_mosh(corpora, dir) : std::vector<double>(corpora.size(), 0.0);

  std::printf("live session at %ux%u, %.1f MB per corpus; CPU in seconds per MB of child output\n",
              kCols, kRows, static_cast<double>(bytes) / 1e6);
  std::printf("load average at start: %s\n\n", load_start.c_str());
  // CPU split: the core, compression of its messages (core + compression is the floor no
  // conforming session escapes), the rest of sealing (encryption, frame), and what velomink
  // spends beyond core and sealing (PTY read, filter, local write, batching, WebSocket, kernel).
  std::printf("%-14s %8s %8s %8s %8s %8s %8s %8s %9s %9s %9s %6s\n", "corpus", "core", "compress",
              "seal", "floor", "core+seal", "velo", "remain", "vs core", "vs floor", "vs c+seal",
              "sys");
  bool overhead_ok = true;
  bool mosh_ok = true;
  for (std::size_t i = 0; i < corpora.size(); ++i) {
    const CoreResult& c = core[i];
    const double velo = vm.cats[i].cpu_per_mb;
    const double overhead = velo / c.cpu_per_mb - 1.0;
    overhead_ok = overhead_ok && overhead <= 0.25;
    mosh_ok = mosh_ok && options.mosh && velo < mosh[i];
    std::printf(
        "%-14s %8.4f %8.4f %8.4f %8.4f %9.4f %8.4f %8.4f %+8.0f%% %+8.0f%% %+8.0f%% %5.0f%%\n",
        corpora[i].name.c_str(), c.cpu_per_mb, c.compress_cpu_per_mb,
        c.sealed_cpu_per_mb - c.floor_cpu_per_mb(), c.floor_cpu_per_mb(), c.sealed_cpu_per_mb, velo,
        velo - c.sealed_cpu_per_mb, overhead * 100.0, (velo / c.floor_cpu_per_mb() - 1.0) * 100.0,
        (velo / c.sealed_cpu_per_mb - 1.0) * 100.0, vm.cats[i].system_share * 100.0);
  }
  std::printf(
      "CPU seconds per MB of child output. core: the mirror alone in this process (256 KiB feeds,\n"
      "messages serialized); compress: raw DEFLATE (level %d, %zu-byte threshold) of those "
      "messages\n"
      "alone; floor = core + compress; seal: the rest of sealing (core+seal - floor); core+seal: "
      "the\n"
      "mirror with every message sealed for the app; velo: the velomink process; remain = velo -\n"
      "core+seal; sys: velomink's share in the kernel\n\n",
      protocol::compression::kCompressionLevel, protocol::compression::kCompressionThreshold);
  std::printf("%-14s %11s %10s %10s %9s %9s %10s %9s\n", "corpus", "core msgB/MB", "sealed B",
              "WS B/MB", "mosh s/MB", "velo/mosh", "floor/mosh", "velo wall");
  for (std::size_t i = 0; i < corpora.size(); ++i) {
    const CoreResult& c = core[i];
    std::printf("%-14s %12.0f %10.0f %10.0f %9.4f %9.2f %10.2f %8.1fs\n", corpora[i].name.c_str(),
                c.msg_bytes_per_mb, c.sealed_bytes_per_mb, vm.cats[i].ws_bytes_per_mb, mosh[i],
                mosh[i] > 0 ? vm.cats[i].cpu_per_mb / mosh[i] : 0.0,
                mosh[i] > 0 ? c.floor_cpu_per_mb() / mosh[i] : 0.0, vm.cats[i].wall_s);
  }
  std::printf(
      "bytes per MB of child output: the core's serialized messages, the same sealed, and what the "
      "relay\n"
      "received from velomink; wall: the cat until its end showed in the replica\n");
  std::printf("(a) session overhead over the core at most 25%%: %s\n",
              overhead_ok ? "met" : "MISSED");
  for (std::size_t i = 0; i < corpora.size(); ++i) {
    const CoreResult& c = core[i];
    std::printf(
        "    %s: 25%% over the core is %.4f s/MB; compression alone is %.0f%% of the core, so the "
        "floor is"
        " %+.0f%% over it\n",
        corpora[i].name.c_str(), 1.25 * c.cpu_per_mb, c.compress_cpu_per_mb / c.cpu_per_mb * 100.0,
        (c.floor_cpu_per_mb() / c.cpu_per_mb - 1.0) * 100.0);
  }
  if (!options.mosh) {
    std::printf("(d) not measured: mosh was skipped\n");
  } else {
    std::printf("(d) velomink below mosh-server on every corpus: %s\n", mosh_ok ? "met" : "MISSED");
  }
  for (std::size_t i = 0; options.mosh && i < corpora.size(); ++i) {
    const CoreResult& c = core[i];
    std::printf(
        "    %s: the floor leaves %.4f s/MB under mosh for everything else (negative: the floor "
        "alone is"
        " above mosh)\n",
        corpora[i].name.c_str(), mosh[i] - c.floor_cpu_per_mb());
  }
  std::printf("\n");

  bool latency_ok = true;
  for (const KeySeries& series : vm.keys) {
    const double p50 = percentile(series.replica_ms, 0.50);
    const double p99 = percentile(series.replica_ms, 0.99);
    const double lo = *std::min_element(series.replica_ms.begin(), series.replica_ms.end());
    const double hi = *std::max_element(series.replica_ms.begin(), series.replica_ms.end());
    std::printf("(b) keystroke to replica, %d keys %s:\n", kKeystrokes, series.name.c_str());
    std::printf(
        "    measured p50 %.1f ms, p99 %.1f ms (min %.1f, max %.1f); minus the %.0f ms flush window"
        " each echo opens: p50 %.1f ms, p99 %.1f ms\n",
        p50, p99, lo, hi, kFlushWindowMs, p50 - kFlushWindowMs, p99 - kFlushWindowMs);
    if (!series.local_ms.empty()) {
      std::printf(
          "    of which the echo on velomink's own terminal (%zu keys): p50 %.1f ms, p99 %.1f ms\n",
          series.local_ms.size(), percentile(series.local_ms, 0.50),
          percentile(series.local_ms, 0.99));
    }
    // The slowest keys with the nearest status sample: a cluster near one points at the poller.
    std::vector<std::size_t> order(series.replica_ms.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
      return series.replica_ms[x] > series.replica_ms[y];
    });
    std::string slowest;
    for (std::size_t k = 0; k < std::min<std::size_t>(4, order.size()); ++k) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s%.1f ms (status %+.0f ms)", k == 0 ? "" : ", ",
                    series.replica_ms[order[k]] - kFlushWindowMs,
                    series.status_offset_ms[order[k]]);
      slowest += buf;
    }
    std::printf("    slowest extra: %s\n", slowest.c_str());
    if (series.gap > 0ms) latency_ok = latency_ok && p99 - kFlushWindowMs <= 5.0;
  }
  if (options.keys)
    std::printf("    p99 extra at most 5 ms (at a typist's rhythm): %s\n",
                latency_ok ? "met" : "MISSED");
  const double idle_pct = vm.idle_cpu_s / vm.idle_wall_s * 100.0;
  if (options.idle) {
    const double ms_per_s = vm.idle_run_ns / 1e6 / vm.idle_wall_s;
    std::printf("(c) idle session: %.2f s CPU over %.1f s = %.2f%% of one core; under 1%%: %s\n",
                vm.idle_cpu_s, vm.idle_wall_s, idle_pct, idle_pct < 1.0 ? "met" : "MISSED");
    std::printf(
        "    velomink alone: %.2f ms CPU per second (schedstat of its threads), %.1f ms/s by the "
        "ticks of stat;"
        " at most 1 ms/s: %s\n",
        ms_per_s, vm.idle_cpu_s * 1000.0 / vm.idle_wall_s, ms_per_s <= 1.0 ? "met" : "MISSED");
    std::printf("    its reaped children (the ps runs) apart: %.1f ms/s; %zu cli_status received\n",
                vm.idle_children_s * 1000.0 / vm.idle_wall_s, vm.idle_statuses);
    // What the idle session costs the machine: velomink's threads and whatever it starts.
    const double together = ms_per_s + vm.idle_children_s * 1000.0 / vm.idle_wall_s;
    std::printf(
        "    velomink and its children together: %.2f ms CPU per second; at most 1.2 ms/s: %s\n",
        together, together <= 1.2 ? "met" : "MISSED");
    std::printf("    by thread:%s\n\n", vm.idle_threads.c_str());
  }
  if (options.flood) {
    const char* kind = std::getenv("VELOMINK_BENCH_FLOOD");
    std::printf(
        "(e) snapshot request under a %s flood, %d render acks before each: %zu answered, %d "
        "unanswered in 30 s, %zu snapshots unasked\n",
        kind != nullptr && std::string_view(kind) == "yes" ? "yes (scrolling)" : "redraw",
        flood_acks(), vm.flood_ms.size(), vm.flood_unanswered, vm.flood_unrequested_snapshots);
    if (!vm.flood_ms.empty()) {
      std::printf("    send to answer: p50 %.1f ms, p99 %.1f ms, min %.1f, max %.1f\n",
                  percentile(vm.flood_ms, 0.50), percentile(vm.flood_ms, 0.99),
                  *std::min_element(vm.flood_ms.begin(), vm.flood_ms.end()),
                  *std::max_element(vm.flood_ms.begin(), vm.flood_ms.end()));
      std::printf("    in order (ms, - unanswered in 30 s):%s\n", vm.flood_order.c_str());
    }
    std::printf(
        "    flood: %.1f MB of child output in %.1f s (%.1f MB/s), velomink %.3f s CPU per MB, "
        "%.0f%% of a core;"
        " drained %.1f s after the interrupt\n\n",
        vm.flood_mb, vm.flood_wall_s, vm.flood_mb / vm.flood_wall_s,
        vm.flood_mb > 0 ? vm.flood_cpu_s / vm.flood_mb : 0.0,
        vm.flood_cpu_s / vm.flood_wall_s * 100.0, vm.flood_drain_s);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "bench_relay_live_session: %s\n", e.what());
    return 1;
  }
}
