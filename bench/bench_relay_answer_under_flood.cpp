// How long a workspace answer waits while the terminal floods. Each run is a fresh live session
// of the given binary (`velomink shell --cmd /bin/sh` against the test relay, the test app joined
// without compression, so the 2 MiB/s pacer is what limits the output): the shell runs `yes`
// without end, and once the flood has run for a while the app asks for a directory listing (a few
// hundred bytes), three times one after the other, then for a preview of a text file just below
// 512 KiB; each answer is timed from the app's send to its arrival, and the terminal patches that
// reached the app meanwhile are counted. The app reads everything as it comes and applies
// nothing, so a wait is the program's, not the app's.
//
// Usage: bench_relay_answer_under_flood [path/to/velomink]; without a path, $VELOMINK_BENCH_BIN,
// or else the binary next to the bench directory (build/release/velomink). VELOMINK_BENCH_RUNS
// sets the number of runs (default 5). One line per run, then the median, the fastest and the
// slowest wait of each answer.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "relay_bench_session.hpp"

namespace {

using namespace velomink;
using namespace velomink::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

constexpr auto kWarmup = 3s;         // the flood fills the pacer's bucket and its queues first
constexpr int kListings = 3;         // per run, each once the previous one is answered
constexpr auto kRequestGap = 300ms;  // between an answer and the next request
constexpr auto kAnswerLimit = 40s;   // an answer later than this counts as lost

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Wait {
  double ms = -1;   // -1: not answered within the limit
  int patches = 0;  // terminal patches received meanwhile
};

template <class Operation>
Wait ask(LiveSession& s, const std::string& id, Operation operation) {
  protocol::WorkspaceRequestEnvelope r;
  r.request_id = id;
  r.project_id = s.project_id();
  r.deadline_unix_ms = unix_ms() + 600'000;
  r.operation.value = std::move(operation);
  Wait out;
  const auto sent = Clock::now();
  s.send(PlainMsg{std::move(r)});
  const bool answered = s.until(
      [&](const PlainMsg& m) {
        if (m.kind() == K::TerminalPatchV2) ++out.patches;
        const auto* answer = m.get_if<protocol::WorkspaceResponseEnvelope>();
        return answer != nullptr && answer->request_id == id;
      },
      kAnswerLimit);
  if (answered) out.ms = ms_since(sent);
  return out;
}

void pause(LiveSession& s, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  s.until([&](const PlainMsg&) { return Clock::now() >= until; }, d + 10s);
}

struct RunResult {
  std::vector<Wait> listings;
  Wait preview;
};

RunResult run_once(const std::string& binary, const fs::path& dir, int run) {
  LiveSession s(binary, dir, run);
  {
    std::ofstream text(s.project() / "big.txt", std::ios::binary);
    for (int i = 0; text.tellp() < 511 * 1024; ++i)
      text << fmt::format("{:06} a line of an ordinary text file, as an editor shows it\n", i);
  }
  if (s.project_id().empty() &&
      !s.until([&](const PlainMsg&) { return !s.project_id().empty(); }, kAnswerLimit))
    fail("no cli_metadata");

  protocol::InputEventV2 flood;
  flood.input_seq = 1;
  const std::string_view keys = "yes\r";
  flood.bytes.assign(keys.begin(), keys.end());
  s.send(PlainMsg{flood});
  pause(s, kWarmup);

  RunResult out;
  for (int i = 0; i < kListings; ++i) {
    out.listings.push_back(
        ask(s, "list-" + std::to_string(i), protocol::WorkspaceRequest::ListDirectory{"", 0, 50}));
    pause(s, kRequestGap);
  }
  out.preview = ask(s, "preview", protocol::WorkspaceRequest::ReadFile{"big.txt", 524'288});
  return out;
}

struct Series {
  std::vector<double> ms;
  int lost = 0;
  void add(const Wait& w) {
    if (w.ms < 0)
      ++lost;
    else
      ms.push_back(w.ms);
  }
  void print(const char* what) const {
    std::printf("  %-22s median %7.0f ms, range %7.0f .. %7.0f ms, lost %d\n", what, median(ms),
                ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end()), worst(ms), lost);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = velomink_binary(argc, argv);
  const int runs = runs_from_env(5);
  const fs::path dir = fs::temp_directory_path() / ("vm-bench-flood-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Series listings, previews;
  try {
    for (int run = 0; run < runs; ++run) {
      const RunResult r = run_once(binary, dir, run);
      std::printf("run %2d: listings", run + 1);
      for (const Wait& w : r.listings) {
        listings.add(w);
        std::printf(" %6.0f ms (%d patches)", w.ms, w.patches);
      }
      previews.add(r.preview);
      std::printf("; preview %6.0f ms (%d patches)\n", r.preview.ms, r.preview.patches);
      std::fflush(stdout);
    }
  } catch (const BenchFailure& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  std::printf("%d runs of %s under `yes`, compression off:\n", runs, binary.c_str());
  listings.print("directory listing:");
  previews.print("preview of 511 KiB:");
  std::printf("  (lost: not answered within %lld s)\n",
              static_cast<long long>(kAnswerLimit.count()));
  return 0;
}
