// How long a typed line's echo waits behind queued workspace answers. Each run is a fresh live
// session of the given binary (`velomink shell --cmd /bin/sh` against the test relay, the test
// app joined without compression, so the 2 MiB/s pacer is what limits the output), and the app
// applies every snapshot and patch to the terminal-core tests' replica, its screen:
//
// 1. With nothing queued, the app types a line; the time from its send until the replica's
//    screen shows the line's echo (the typed text) and until it shows the line's output.
// 2. The app asks for 150 previews of a text file just below 512 KiB (some 37 s of the pacer)
//    and reads on until the program has made 100 of them (its log counts them), so that they
//    wait to be sent, behind the few that have gone; then it types a second line, timed as the
//    first. The answers that reached the app between the send and the output are counted.
//
// The app reads everything as it comes, so a wait is the program's, not the app's.
//
// Usage: bench_relay_echo_behind_answers [path/to/velomink]; without a path, $VELOMINK_BENCH_BIN,
// or else the binary next to the bench directory (build/release/velomink). VELOMINK_BENCH_RUNS
// sets the number of runs (default 5), VELOMINK_BENCH_PREVIEWS the previews asked for (default
// 150; two thirds of them are made before the line is typed). One line per run, then the
// median, the fastest and the slowest of each wait.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "relay_bench_session.hpp"
#include "terminal_core/support.hpp"

namespace {

using namespace velomink;
using namespace velomink::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

constexpr auto kLimit = 120s;  // a wait longer than this counts as lost

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int previews_from_env() {
  const char* n = std::getenv("VELOMINK_BENCH_PREVIEWS");
  return n != nullptr ? std::max(1, std::atoi(n)) : 150;
}

// Answers the program has made so far: it logs each one as it finishes it.
std::size_t made_answers(const fs::path& project) {
  std::ifstream in(project / ".velomink/cli.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  std::size_t n = 0;
  for (auto at = log.find("workspace_request op="); at != std::string::npos;
       at = log.find("workspace_request op=", at + 1))
    ++n;
  return n;
}

// The app's side of one run: the screen it holds and the answers it has received.
struct Screen {
  terminal_core::test::Replica replica;
  int answers = 0;

  void apply(const PlainMsg& m) {
    if (m.kind() == K::WorkspaceResponse) ++answers;
    if (m.kind() != K::TerminalSnapshotV2 && m.kind() != K::TerminalPatchV2) return;
    replica.apply(m);
    // An app would ask for a snapshot here, and the wait would time that round trip too.
    if (replica.needs_snapshot) fail("a patch did not follow the app's screen");
  }
  bool shows(std::string_view text) const {
    for (const auto& row : replica.screen)
      if (terminal_core::test::row_text(row).find(text) != std::string::npos) return true;
    return false;
  }
  std::string text() const {
    std::string s;
    for (const auto& row : replica.screen) s += terminal_core::test::row_text(row) + "\n";
    return s;
  }
};

struct LineWait {
  double echo_ms = -1;    // until the typed text shows; -1: not within the limit
  double output_ms = -1;  // until the line's output shows
  int answers = 0;        // answers received from the send until the output showed
};

// Types `echo <marker>-$((N))` and waits for the screen to show the line, then `<marker>-N`,
// which only the shell's output holds.
LineWait type_line(LiveSession& s, Screen& screen, std::uint64_t seq, const std::string& marker,
                   int n) {
  const std::string keys = fmt::format("echo {}-$(({}))", marker, n);
  const std::string output = fmt::format("{}-{}", marker, n);
  protocol::InputEventV2 line;
  line.input_seq = seq;
  line.bytes.assign(keys.begin(), keys.end());
  line.bytes.push_back('\r');
  LineWait out;
  const int before = screen.answers;
  const auto typed = Clock::now();
  s.send(PlainMsg{line});
  const bool shown = s.until(
      [&](const PlainMsg&) {
        if (out.echo_ms < 0 && screen.shows(keys)) out.echo_ms = ms_since(typed);
        return screen.shows(output);
      },
      kLimit);
  if (shown) out.output_ms = ms_since(typed);
  out.answers = screen.answers - before;
  return out;
}

struct RunResult {
  LineWait alone;   // nothing queued
  LineWait behind;  // behind the queued answers
  int waiting = 0;  // answers made and not yet received when the second line was typed
};

RunResult run_once(const std::string& binary, const fs::path& dir, int run, int previews) {
  Screen screen;
  LiveSession s(binary, dir, run, [&](const PlainMsg& m) { screen.apply(m); });
  {
    std::ofstream text(s.project() / "big.txt", std::ios::binary);
    for (int i = 0; text.tellp() < 511 * 1024; ++i)
      text << fmt::format("{:06} a line of an ordinary text file, as an editor shows it\n", i);
  }
  if (s.project_id().empty() &&
      !s.until([&](const PlainMsg&) { return !s.project_id().empty(); }, kLimit))
    fail("no cli_metadata");

  RunResult out;
  out.alone = type_line(s, screen, 1, "alone", 1000 + run);
  if (out.alone.output_ms < 0) fail("the first line did not show:\n" + screen.text());

  for (int i = 0; i < previews; ++i) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = "preview-" + std::to_string(i);
    r.project_id = s.project_id();
    r.deadline_unix_ms = unix_ms() + 600'000;
    r.operation.value = protocol::WorkspaceRequest::ReadFile{"big.txt", 524'288};
    s.send(PlainMsg{std::move(r)});
  }
  const std::size_t made_before_typing = std::max(1, previews * 2 / 3);
  if (!s.until([&](const PlainMsg&) { return made_answers(s.project()) >= made_before_typing; },
               kLimit))
    fail("the answers were not made");
  out.waiting = static_cast<int>(made_answers(s.project())) - screen.answers;
  out.behind = type_line(s, screen, 2, "behind", 2000 + run);
  return out;
}

struct Series {
  std::vector<double> ms;
  int lost = 0;
  void add(double v) {
    if (v < 0)
      ++lost;
    else
      ms.push_back(v);
  }
  void print(const char* what) const {
    std::printf("  %-32s median %7.0f ms, range %7.0f .. %7.0f ms, lost %d\n", what, median(ms),
                ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()), worst(ms), lost);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = velomink_binary(argc, argv);
  const int runs = runs_from_env(5);
  const int previews = previews_from_env();
  const fs::path dir = fs::temp_directory_path() / ("vm-bench-echo-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Series alone_echo, alone_output, behind_echo, behind_output;
  try {
    for (int run = 0; run < runs; ++run) {
      const RunResult r = run_once(binary, dir, run, previews);
      alone_echo.add(r.alone.echo_ms);
      alone_output.add(r.alone.output_ms);
      behind_echo.add(r.behind.echo_ms);
      behind_output.add(r.behind.output_ms);
      std::printf(
          "run %2d: nothing queued: echo %5.0f ms, output %5.0f ms; behind answers: echo %7.0f "
          "ms, output %7.0f ms, %d answers before it of %d waiting\n",
          run + 1, r.alone.echo_ms, r.alone.output_ms, r.behind.echo_ms, r.behind.output_ms,
          r.behind.answers, r.waiting);
      std::fflush(stdout);
    }
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  std::printf("%d runs of %s, %d previews of 512 KiB asked, compression off:\n", runs,
              binary.c_str(), previews);
  alone_echo.print("echo, nothing queued:");
  alone_output.print("output, nothing queued:");
  behind_echo.print("echo, behind the answers:");
  behind_output.print("output, behind the answers:");
  std::printf("  (lost: not seen within %lld s)\n", static_cast<long long>(kLimit.count()));
  // A line that never showed leaves nothing measured: the bench itself is broken.
  return alone_output.lost + behind_output.lost == 0 ? 0 : 1;
}
