// The launcher's project list with many recent sessions: building the list from 1,000, 3,000
// and 10,000 records of distinct projects, one pass of the screens' refresh with 10,000
// records (recent.json read back and the list rebuilt only when the file changed), and an
// idle launcher's whole pass (refresh, draw, diff) with its share of a core at four passes a
// second as a counter. Targets: a refresh after a change costs no more than a few
// milliseconds of list building; an idle launcher with 10,000 records uses under 2 % of a
// core.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/config.hpp"
#include "cli/recent_store.hpp"
#include "launcher/choices.hpp"
#include "launcher/render.hpp"
#include "launcher/select.hpp"
#include "launcher/tui/renderer.hpp"

namespace {

using namespace velomink;
using namespace velomink::tui;
namespace fs = std::filesystem;

std::vector<cli::recent_store::RecentRecord> distinct_records(std::size_t n) {
  std::vector<cli::recent_store::RecentRecord> recent(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = recent[i];
    r.id = "shell-project-" + std::to_string(i);
    r.kind = "shell";
    r.program = "sh";
    r.project = "/home/user/projects/group-" + std::to_string(i % 97) + "/some-project-" +
                std::to_string(i);
    r.relay = "wss://relay.example.com";
    r.last_used_at = 1'700'000'000 + n - i;
  }
  return recent;
}

const std::vector<fs::path> kFavorites = {"/home/user/projects/group-1/some-project-1",
                                          "/home/user/fav"};

void BM_ProjectChoices(benchmark::State& state) {
  const auto recent = distinct_records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto list = project_choices(recent, kFavorites, CliLanguage::English, fs::path("/home/user"));
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProjectChoices)->Arg(1000)->Arg(3000)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The launcher's screens over a recent.json of 10,000 distinct records in a directory of its
// own, removed at the end; no screens when the file could not be written.
struct TenThousandRecords {
  fs::path dir;
  fs::path recent_file;
  cli::config::Config config;
  std::optional<select::LauncherScreens> screens;

  TenThousandRecords() {
    std::string tmpl = (fs::temp_directory_path() / "vm-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    recent_file = dir / "recent.json";
    if (!cli::recent_store::RecentStore::from_records(distinct_records(10'000)).save(recent_file))
      return;
    config.favorites = kFavorites;
    const Places places{
        .current_dir = [] { return std::optional<fs::path>("/home/user"); },
        .recent_file = [file = recent_file]() -> base::Result<fs::path> { return file; }};
    screens.emplace(config, std::nullopt, CliLanguage::English, std::nullopt, places);
  }
  ~TenThousandRecords() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  TenThousandRecords(const TenThousandRecords&) = delete;
  TenThousandRecords& operator=(const TenThousandRecords&) = delete;
};

// One pass of the screens after recent.json changed (its time moved on): the file read back
// and the list rebuilt.
void BM_ScreensPassTenThousandRecords(benchmark::State& state) {
  TenThousandRecords launcher;
  if (!launcher.screens) {
    state.SkipWithError("could not write recent.json");
    return;
  }
  select::LauncherScreens& screens = *launcher.screens;
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  for (auto _ : state) {
    ++times[1].tv_sec;
    ::utimensat(AT_FDCWD, launcher.recent_file.c_str(), times, 0);
    screens.refresh();
    benchmark::DoNotOptimize(screens.projects().data());
  }
}
BENCHMARK(BM_ScreensPassTenThousandRecords)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What the launcher does four times a second while nobody types, on the project screen at
// 100x30: the notice check aside, a refresh, a draw and the diff against the last frame.
void BM_IdlePassTenThousandRecords(benchmark::State& state) {
  TenThousandRecords launcher;
  if (!launcher.screens) {
    state.SkipWithError("could not write recent.json");
    return;
  }
  select::LauncherScreens& screens = *launcher.screens;
  screens.handle(KeyEvent{.key = Key::Enter});  // the project screen
  Renderer renderer;
  Buffer frame;
  std::string out;
  const Rect area{0, 0, 100, 30};
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    screens.refresh();
    screens.draw(frame, area, std::nullopt);
    out.clear();
    renderer.render(frame, out);
    benchmark::DoNotOptimize(out.data());
  }
  const double per_pass =
      (process_cpu_seconds() - cpu_start) / static_cast<double>(state.iterations());
  state.counters["idle_core_percent"] = per_pass * 4 * 100;
}
BENCHMARK(BM_IdlePassTenThousandRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
