// Throughput of the whole terminal mirror against libvterm, in one process: four corpora of
// 20 MB (plain lines, `ls -l` colours, run-dense SGR lines, full-screen redraws), fed in pieces
// of 8 KiB and of 256 KiB (the session's batch limit) to screens of 80x24, 120x40 and 200x60.
// The velomink side is the output task's work per flush: parse, screen model, row sync,
// patches within the relay budget with their exact sizes, the serialization of every message,
// and the acknowledgement the app gives after rendering each batch (it lists incremental
// attributes). libvterm only parses into its screen, with a scrollback callback that counts
// rows. The two sides take turns, best of five each.
//
// A counting allocator (this binary only) gives the heap allocations per MB of input and per
// feed in the steady state: the first eight feeds of a pass are not counted.
//
// VELOMINK_BENCH_MB sets the corpus size in MB (default 20), VELOMINK_BENCH_RUNS the runs per
// side (default 5; 0 runs only the counting pass, for a profiler), VELOMINK_BENCH_ONLY a text
// the row's "corpus screen feed" label must contain (e.g. "run-dense SGR 80x24 8K").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string_view>

#include "terminal_core_bench.hpp"

#ifdef VELOMINK_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

std::size_t g_allocations = 0;
bool g_counting = false;

void* counted_alloc(std::size_t n, std::size_t align) {
  if (g_counting) ++g_allocations;
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) {
  return counted_alloc(n, 0);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

namespace bench = velomink::bench;

constexpr std::size_t kWarmupFeeds = 8;

template <class Run>
double seconds_of(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[gnu::noinline]] void run_velomink(const std::string& data, std::uint16_t cols, std::uint16_t rows,
                                    std::size_t chunk) {
  std::size_t bytes = 0;
  bench::run_mirror(
      data, cols, rows, chunk, [&](std::span<const std::uint8_t> m) { bytes += m.size(); },
      [](std::size_t) {});
  benchmark::DoNotOptimize(bytes);
}

struct Counted {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::size_t allocations = 0;
  std::size_t counted_feeds = 0;
  std::size_t counted_input = 0;
};

// An untimed pass that counts messages, their bytes and the allocations after the warm-up.
[[gnu::noinline]] Counted count_velomink(const std::string& data, std::uint16_t cols,
                                         std::uint16_t rows, std::size_t chunk) {
  Counted c;
  g_allocations = 0;
  const std::size_t feeds = (data.size() + chunk - 1) / chunk;
  const std::size_t warmup = std::min(kWarmupFeeds, feeds / 4);
  bench::run_mirror(
      data, cols, rows, chunk,
      [&](std::span<const std::uint8_t> m) {
        ++c.messages;
        c.bytes += m.size();
      },
      [&](std::size_t index) {
        if (index == warmup) g_counting = true;
        if (index >= warmup) ++c.counted_feeds;
      });
  g_counting = false;
  c.allocations = g_allocations;
  c.counted_input = data.size() - std::min(data.size(), warmup * chunk);
  return c;
}

#ifdef VELOMINK_HAVE_LIBVTERM
int count_pushline(int /*cols*/, const VTermScreenCell* /*cells*/, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 1;
}

[[gnu::noinline]] void run_libvterm(const std::string& data, std::uint16_t cols, std::uint16_t rows,
                                    std::size_t chunk) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = count_pushline;
  std::size_t pushed = 0;
  vterm_screen_set_callbacks(screen, &callbacks, &pushed);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  bench::feed_chunks(data, chunk, [&](const std::uint8_t* p, std::size_t n) {
    vterm_input_write(vt, reinterpret_cast<const char*>(p), n);
  });
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
  benchmark::DoNotOptimize(pos);
  benchmark::DoNotOptimize(pushed);
  vterm_free(vt);
}
#endif

}  // namespace

int main() {
  std::size_t corpus_bytes = 20'000'000;
  if (const char* mb = std::getenv("VELOMINK_BENCH_MB"))
    corpus_bytes = std::strtoull(mb, nullptr, 10) * 1'000'000;
  const struct { std::uint16_t cols, rows; } screens[] = {{80, 24}, {120, 40}, {200, 60}};
  int runs = 5;
  if (const char* r = std::getenv("VELOMINK_BENCH_RUNS")) runs = std::atoi(r);
  const std::string only =
      std::getenv("VELOMINK_BENCH_ONLY") ? std::getenv("VELOMINK_BENCH_ONLY") : "";
  const std::size_t feeds[] = {8192, 262144};

  std::printf("%-14s %7s %6s %9s %9s %6s %8s %10s %9s %8s\n", "corpus", "screen", "feed",
              "ours MB/s", "vterm MB/s", "ratio", "messages", "msgB/MB", "allocs/MB", "allocs/f");
  for (const auto& screen : screens) {
    for (const auto& corpus : bench::terminal_corpora(corpus_bytes, screen.cols, screen.rows)) {
      for (const std::size_t chunk : feeds) {
        char label[64];
        std::snprintf(label, sizeof label, "%s %ux%u %zuK", corpus.name, screen.cols, screen.rows,
                      chunk / 1024);
        if (std::string_view(label).find(only) == std::string_view::npos) continue;
        double ours = 1e30;
        double theirs = 1e30;
        for (int i = 0; i < runs; ++i) {
          ours = std::min(ours, seconds_of([&] {
                            run_velomink(corpus.data, screen.cols, screen.rows, chunk);
                          }));
#ifdef VELOMINK_HAVE_LIBVTERM
          theirs = std::min(theirs, seconds_of([&] {
                              run_libvterm(corpus.data, screen.cols, screen.rows, chunk);
                            }));
#endif
        }
        const Counted c = count_velomink(corpus.data, screen.cols, screen.rows, chunk);
        const double mb = static_cast<double>(corpus.data.size()) / 1e6;
        const double counted_mb = static_cast<double>(c.counted_input) / 1e6;
        char shape[16];
        std::snprintf(shape, sizeof shape, "%ux%u", screen.cols, screen.rows);
        std::printf("%-14s %7s %5zuK %9.1f %9.1f %5.2fx %8zu %10.0f %9.0f %8.1f\n", corpus.name,
                    shape, chunk / 1024, ours < 1e29 ? mb / ours : 0.0,
                    theirs < 1e29 ? mb / theirs : 0.0, theirs < 1e29 ? theirs / ours : 0.0,
                    c.messages, static_cast<double>(c.bytes) / mb,
                    counted_mb > 0 ? static_cast<double>(c.allocations) / counted_mb : 0.0,
                    c.counted_feeds > 0
                        ? static_cast<double>(c.allocations) / static_cast<double>(c.counted_feeds)
                        : 0.0);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
