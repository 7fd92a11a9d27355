// Throughput of the parser and screen model against libvterm on the same corpora: 20 MB each,
// fed in 8 KiB pieces to an 80x24 screen. After each piece the velomink side hands over the
// rows that scrolled off, as the terminal core does after every feed; libvterm gets a
// scrollback callback that only counts rows.
//
// Prints MB/s (10^6 bytes per second, best of several runs) and the ratio per corpus.
//
// VELOMINK_BENCH_MB sets the corpus size in MB (default 20), VELOMINK_BENCH_RUNS the runs per
// side (default 5).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "corpus.hpp"
#include "termplane/parser.hpp"

#ifdef VELOMINK_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

constexpr std::size_t kChunk = 8192;
constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}
const std::size_t kCorpusBytes = env_or("VELOMINK_BENCH_MB", 20) * 1'000'000;
const int kRuns = static_cast<int>(std::max<std::size_t>(1, env_or("VELOMINK_BENCH_RUNS", 5)));

template <class Feed>
void feed_chunks(const std::string& data, Feed&& feed) {
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - pos);
    feed(reinterpret_cast<const std::uint8_t*>(data.data()) + pos, n);
  }
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of kRuns for each side, the runs of the two sides taking turns, so that a burst of load
// from elsewhere on the machine does not fall on one side only.
std::pair<double, double> best_mb_per_s(const std::string& data, const std::function<void()>& a,
                                        const std::function<void()>& b) {
  double best_a = 1e30;
  double best_b = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    best_a = std::min(best_a, seconds_of(a));
    if (b) best_b = std::min(best_b, seconds_of(b));
  }
  const double mb = static_cast<double>(data.size()) / 1e6;
  return {mb / best_a, mb / best_b};
}

std::size_t g_sink = 0;

void run_velomink(const std::string& data) {
  using velomink::termplane::Parser;
  Parser parser({kRows, kCols}, 2048);
  std::size_t captured = 0;
  feed_chunks(data, [&](const std::uint8_t* p, std::size_t n) {
    parser.process({p, n});
    captured += parser.screen().take_captured_rows().size();
    (void)parser.screen().take_reset_pending();
  });
  benchmark::DoNotOptimize(parser.screen().shown_grid().cursor());
  g_sink += captured;
}

#ifdef VELOMINK_HAVE_LIBVTERM
int count_pushline(int /*cols*/, const VTermScreenCell* /*cells*/, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 1;
}

void run_libvterm(const std::string& data) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = count_pushline;
  std::size_t pushed = 0;
  vterm_screen_set_callbacks(screen, &callbacks, &pushed);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  feed_chunks(data, [&](const std::uint8_t* p, std::size_t n) {
    vterm_input_write(vt, reinterpret_cast<const char*>(p), n);
  });
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
  benchmark::DoNotOptimize(pos);
  g_sink += pushed;
  vterm_free(vt);
}
#endif

}  // namespace

int main() {
  namespace corpus = velomink::bench::corpus;
  const struct {
    const char* name;
    std::string data;
  } corpora[] = {
      {"plain lines (scrolling)", corpus::plain_lines(kCorpusBytes)},
      {"ls -l with SGR colours", corpus::ls_lines(kCorpusBytes)},
      {"full-screen redraws", corpus::redraws(kCorpusBytes, kCols, kRows)},
  };
  std::printf("%-26s %10s %16s %16s %8s\n", "corpus (80x24, 8 KiB feeds)", "MB", "velomink MB/s",
              "libvterm MB/s", "ratio");
  for (const auto& c : corpora) {
#ifdef VELOMINK_HAVE_LIBVTERM
    const auto [ours, theirs] = best_mb_per_s(
        c.data, [&] { run_velomink(c.data); }, [&] { run_libvterm(c.data); });
    std::printf("%-26s %10.1f %16.1f %16.1f %7.2fx\n", c.name,
                static_cast<double>(c.data.size()) / 1e6, ours, theirs, ours / theirs);
#else
    const double ours = best_mb_per_s(
                            c.data, [&] { run_velomink(c.data); }, nullptr)
                            .first;
    std::printf("%-26s %10.1f %16.1f %16s %8s\n", c.name, static_cast<double>(c.data.size()) / 1e6,
                ours, "n/a", "n/a");
#endif
  }
  benchmark::DoNotOptimize(g_sink);
  return 0;
}
