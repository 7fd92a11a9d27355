/*
 * Runs a program on a pseudo-terminal and plays the app side of a relay session against it. A
 * background thread collects the terminal output, from which the session constructor reads the
 * pairing link; it then joins the relay room and exchanges messages until the first snapshot
 * arrives. Setup errors end in an exception, so a constructed session is ready for measuring.
 */
#include "relay_bench_session.hpp"

#include <algorithm>
#include <cstdlib>

#include "relay/transport/ws_url.hpp"

namespace velomink::bench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

// Doesn't return: callers dereference a result right after checking it with this.
void fail(const std::string& what) {
  throw BenchFailure(what);
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Sorts its own copy, so the caller keeps the sample order. An even count gives the upper middle
// value: 1, 2, 3, 4 yields 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double worst(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// The first argument wins, then a non-empty environment variable, then a path beside the
// benchmark's directory: build/bench/x gives build/velomink.
std::string velomink_binary(int argc, char** argv) {
  if (argc > 1) return argv[1];
  if (const char* bin = std::getenv("VELOMINK_BENCH_BIN"); bin != nullptr && *bin != '\0')
    return bin;
  return (fs::path(argv[0]).parent_path().parent_path() / "velomink").string();
}

// Text that is not a number parses as 0 and is raised to 1; the fallback is returned unclamped.
int runs_from_env(int fallback) {
  const char* runs = std::getenv("VELOMINK_BENCH_RUNS");
  return runs != nullptr ? std::max(1, std::atoi(runs)) : fallback;
}

Terminal::Terminal(const std::string& program, const std::vector<std::string>& args,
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
  // While the parent holds the slave open, the master cannot report the end of output after the
  // child exits.
  pair->slave.close();
  auto reader = pair->master.clone_reader();
  if (!reader) fail("PTY reader");
  master_.emplace(std::move(pair->master));
  child_.emplace(std::move(*child));
  reader_.emplace(std::move(*reader));
  // Started last, because drain() reads through reader_ and a throw above must not leave a running
  // thread.
  thread_ = std::thread([this] { drain(); });
}

Terminal::~Terminal() {
  if (child_) [[maybe_unused]]
    auto r = child_->killer().kill_process_group();
  // The 50 ms read timeout in drain() bounds how long the join waits for this flag to be noticed.
  stop_ = true;
  thread_.join();
}

std::string Terminal::head() {
  std::lock_guard lock(mutex_);
  return head_;
}

// Searches everything kept so far on each poll, so text printed before the call or split across
// two reads is still found.
bool Terminal::wait_for(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (head().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void Terminal::drain() {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (!stop_) {
    auto r = reader_->read(buf, nullptr, 50ms);
    if (!r || r->kind == base::ReadOutcome::Kind::End) break;
    if (r->kind != base::ReadOutcome::Kind::Data) continue;
    std::lock_guard lock(mutex_);
    // Past the cap, output is still read but dropped, so the child doesn't block on a full
    // terminal. The size is tested before appending, so head_ can exceed 256 KiB by almost one 64
    // KiB buffer.
    if (head_.size() < 256 * 1024) head_.append(reinterpret_cast<const char*>(buf.data()), r->size);
  }
}

LiveSession::LiveSession(const std::string& binary, const fs::path& dir, int run, Observer observe)
    : project_(dir / ("project" + std::to_string(run))), observe_(std::move(observe)) {
  const fs::path home = dir / ("home" + std::to_string(run));
  fs::create_directories(home);
  fs::create_directories(project_);
  // Each run gets its own home and config directories. LC_ALL is removed because it would override
  // LANG.
  cli_.emplace(binary,
               std::vector<std::string>{"shell", "--cmd", "/bin/sh", "--relay", relay_.url(),
                                        "--project", project_.string()},
               std::map<std::string, std::optional<std::string>>{
                   {"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"TERM", "xterm-256color"},
                   {"LANG", "C.UTF-8"},
                   {"LC_ALL", std::nullopt},
                   {"ENV", std::nullopt},
                   {"PS1", "$ "}});
  if (!cli_->wait_for("Pairing URL:", 20s) || !cli_->wait_for("\u2584", 10s))
    fail("no pairing code:\n" + cli_->head());
  auto link = test_support::parse_link_from_terminal_text(cli_->head());
  if (!link) fail("pairing link: " + link.error().one_line());
  // Copied now, since link is moved into the app before the URL is built.
  const std::string room = link->room_id;
  test_support::TestAppOptions options;
  options.io_timeout = 10s;
  app_.emplace(std::move(*link), options);
  if (auto st = app_->connect(relay::transport::build_ws_url(relay_.url(), room, "app")); !st)
    fail("app connect: " + st.error().one_line());
  if (auto st = app_->wait_for_cli(); !st) fail("app join: " + st.error().one_line());

  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  for (std::size_t i = 0; i < protocol::kCapabilityCount; ++i) {
    const auto c = static_cast<protocol::Capability>(i);
    if (c != protocol::Capability::Compression) hello.capabilities.push_back(c);
  }
  send(PlainMsg{hello});
  send(PlainMsg{protocol::ResumeV2{}});
  if (!until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }, 20s))
    fail("no snapshot after resume");
}

void LiveSession::send(const PlainMsg& m) {
  if (auto st = app_->send_plain(m); !st) fail("app send: " + st.error().one_line());
}

// The observer sees each message before the predicate does, including the one that ends the wait.
// A receive error throws; false means the limit passed between messages without a match.
bool LiveSession::until(const std::function<bool(const PlainMsg&)>& done,
                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto m = app_->recv_plain();
    if (!m) fail("app receive: " + m.error().one_line());
    ++messages_;
    if (const auto* x = m->get_if<protocol::CliMetadata>(); x != nullptr && x->project_id)
      project_id_ = *x->project_id;
    if (observe_) observe_(*m);
    if (done(*m)) return true;
  }
  return false;
}

}  // namespace velomink::bench
