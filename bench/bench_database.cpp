// The memory of database listings: 16 listings at once of a small file of views that double at
// every level (each runs into the listings' shared memory bound), as the peak resident size of
// the process past what it held before, the first wave and a second one after it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "workspace/database/schema.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// Made with the sqlite3 program, so that SQLite in this process starts with the listing's rules.
struct NestedViews {
  fs::path dir;
  fs::path db;
  NestedViews() {
    std::string t = (fs::temp_directory_path() / "velomink-bench-db-XXXXXX").string();
    dir = fs::canonical(::mkdtemp(t.data()));
    db = dir / "views.db";
    std::string sql = "CREATE TABLE t(a, b, c);CREATE VIEW v0 AS SELECT * FROM t;";
    for (int i = 1; i <= 40; ++i) {
      const std::string prev = "v" + std::to_string(i - 1);
      sql += "CREATE VIEW v" + std::to_string(i) + " AS SELECT * FROM " + prev +
             " UNION ALL SELECT * FROM " + prev + ";";
    }
    std::ofstream(dir / "make.sql") << sql;
    const std::string cmd = "sqlite3 '" + db.string() + "' < '" + (dir / "make.sql").string() + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make the database\n");
  }
  ~NestedViews() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_SixteenListingsOfNestedViews(benchmark::State& state) {
  static NestedViews views;
  const auto size = fs::file_size(views.db);
  const std::size_t before = status_kib("VmRSS");
  std::size_t growth = 0;
  std::size_t wave = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        benchmark::DoNotOptimize(
            velomink::workspace::files::list_database(views.db.string(), "views.db", size));
      });
    for (auto& t : threads) t.join();
    growth = status_kib("VmHWM") - before;
    state.counters[wave == 0 ? "first_wave_peak_growth_kib" : "second_wave_peak_growth_kib"] =
        static_cast<double>(growth);
    ++wave;
  }
  state.counters["after_growth_kib"] = static_cast<double>(status_kib("VmRSS") - before);
  state.counters["file_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_SixteenListingsOfNestedViews)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
