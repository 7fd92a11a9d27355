// Listing a 10,000-entry directory and searching a 20,000-entry tree, side by side with the
// system tools reading the same metadata from the same trees: `ls -la` for the listing and
// `find -printf '%s %T@ %p\n'` for the search, each run as a process with its output sent to
// /dev/null and timed by the same loop (wall clock).
//
// Targets: the listing within 2x `ls -la`, the search at most the time of `find`.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/files/file_service.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velomink::workspace::FileService;
using velomink::workspace::ProjectRoot;

void make_files(const fs::path& dir, int count, const std::string& prefix) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    auto p = dir / (prefix + std::to_string(i) + ".txt");
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, "data", 4);
      ::close(fd);
    }
  }
}

struct Trees {
  fs::path base;
  fs::path list_root;    // holds big/ with 10,000 files
  fs::path search_root;  // 100 directories of 199 files: 20,000 entries in all

  Trees() {
    std::string templ = (fs::temp_directory_path() / "velomink-bench-XXXXXX").string();
    base = fs::canonical(::mkdtemp(templ.data()));
    list_root = base / "list";
    search_root = base / "search";
    make_files(list_root / "big", 10'000, "entry-");
    for (int d = 0; d < 100; ++d) make_files(search_root / ("dir" + std::to_string(d)), 199, "f");
  }
  ~Trees() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

// Runs a command with stdout to /dev/null and waits for it.
void run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_ListDirectory10k(benchmark::State& state) {
  FileService files(ProjectRoot(trees().list_root, "bench"));
  for (auto _ : state) {
    auto page = files.list("big", 0, 100);
    if (!page || !page->capped) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListDirectory10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LsLa10k(benchmark::State& state) {
  const std::string dir = (trees().list_root / "big").string();
  for (auto _ : state) run_process({"ls", "-la", dir});
}
BENCHMARK(BM_LsLa10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SearchFiles20k(benchmark::State& state) {
  FileService files(ProjectRoot(trees().search_root, "bench"));
  for (auto _ : state) {
    // A query nothing matches walks every entry.
    auto page = files.search("no-such-entry", 100);
    if (!page || page->capped) state.SkipWithError("search failed or was cut short");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SearchFiles20k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindPrintf20k(benchmark::State& state) {
  const std::string dir = trees().search_root.string();
  for (auto _ : state) run_process({"find", dir, "-printf", "%s %T@ %p\n"});
}
BENCHMARK(BM_FindPrintf20k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
