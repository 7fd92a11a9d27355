// How long a control answer waits behind paced output. Each run is a fresh live session of the
// given binary (`velomink shell --cmd /bin/sh` against the test relay, the test app joined
// without compression, so the 2 MiB/s pacer is what limits the output): the shell floods with
// scrolling `yes` lines, and once the flood runs the app sends a resize (answered by
// resize_ack_v2) and then snapshot requests one after the other (each answered by the next
// terminal_snapshot_v2), every answer timed from the app's send to its arrival. The app reads
// everything as it comes and applies nothing, so a wait is the program's, not the app's.
//
// Usage: bench_relay_answer_wait [path/to/velomink]; without a path, $VELOMINK_BENCH_BIN, or
// else the binary next to the bench directory (build/release/velomink). VELOMINK_BENCH_RUNS
// sets the number of runs (default 20). One line per run, then the worst and the median wait of
// each answer.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "relay_bench_session.hpp"

namespace {

using namespace velomink;
using namespace velomink::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

constexpr auto kWarmup = 1500ms;      // the flood fills the pacer's bucket and queues first
constexpr int kSnapshotRequests = 4;  // per run, each once the previous one is answered
constexpr auto kRequestGap = 300ms;   // between an answer and the next request
constexpr auto kAnswerLimit = 60s;    // an answer later than this counts as lost

struct RunResult {
  double resize_ms = -1;            // -1: not answered in time
  std::vector<double> snapshot_ms;  // -1 for one not answered in time
  std::uint64_t received = 0;       // messages the app received meanwhile
};

RunResult run_once(const std::string& binary, const fs::path& dir, int run) {
  LiveSession app(binary, dir, run);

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

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string binary = velomink_binary(argc, argv);
  const int runs = runs_from_env(20);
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
  std::printf("%d runs of %s, compression off:\n", runs, binary.c_str());
  std::printf("  resize ack:      worst %7.0f ms, median %7.0f ms\n", worst(resizes),
              median(resizes));
  std::printf("  snapshot answer: worst %7.0f ms, median %7.0f ms\n", worst(snapshots),
              median(snapshots));
  std::printf("  answers not seen within %lld s: %d\n",
              static_cast<long long>(kAnswerLimit.count()), lost);
  return 0;
}
