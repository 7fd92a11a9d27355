// git status and the first history page on a repository of 50,000 files and 10,000 commits,
// side by side with the bare git runs the operations make (the same commands, as processes,
// output read and dropped). The difference is what parsing and building the records costs.
// Then the memory one page of a 400 MB diff costs (one rewritten data file): the peak resident
// size of the process past what it held before, for the first page and one far into the diff.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "workspace/git/git_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velomink::workspace;

constexpr int kFiles = 50'000;
constexpr int kCommits = 10'000;

// Made once per process with git fast-import; removed at exit.
struct BigRepo {
  fs::path dir;
  BigRepo() {
    std::string t = (fs::temp_directory_path() / "velomink-bench-git-XXXXXX").string();
    dir = fs::canonical(::mkdtemp(t.data()));
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::path stream = dir.parent_path() / (dir.filename().string() + ".stream");
    {
      std::ofstream s(stream, std::ios::binary);
      auto commit_header = [&](int n) {
        std::string msg = "commit " + std::to_string(n) + "\n";
        s << "commit refs/heads/main\nauthor Ada <ada@example.test> " << 1'700'000'000 + n
          << " +0000\ncommitter Ada <ada@example.test> " << 1'700'000'000 + n << " +0000\ndata "
          << msg.size() << "\n"
          << msg;
      };
      commit_header(0);
      for (int f = 0; f < kFiles; ++f) {
        std::string content = "file " + std::to_string(f) + "\n";
        s << "M 100644 inline d" << f / 100 << "/f" << f << "\ndata " << content.size() << "\n"
          << content << "\n";
      }
      for (int c = 1; c < kCommits; ++c) {
        commit_header(c);
        int f = (c * 7919) % kFiles;
        std::string content = "file " + std::to_string(f) + " v" + std::to_string(c) + "\n";
        s << "M 100644 inline d" << f / 100 << "/f" << f << "\ndata " << content.size() << "\n"
          << content << "\n";
      }
    }
    std::string q = "'" + dir.string() + "'";
    std::string cmd = "git init -q -b main " + q + " && git -C " + q + " fast-import --quiet < '" +
                      stream.string() + "' && git -C " + q + " reset -q --hard";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not build the repository\n");
    fs::remove(stream);
    // Some work in progress: 100 modified, 100 untracked.
    for (int i = 0; i < 100; ++i) {
      std::ofstream(dir / ("d" + std::to_string(i)) / ("f" + std::to_string(i * 100)))
          << "changed\n";
      std::ofstream(dir / ("new" + std::to_string(i))) << "new\n";
    }
    std::system(("git -C " + q + " status -s >/dev/null").c_str());  // warm the index
  }
  ~BigRepo() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BigRepo& repo() {
  static BigRepo r;
  return r;
}

git::GitService service() {
  return git::GitService(ProjectRoot(repo().dir, "bench"), {});
}

void run_bare(const std::vector<std::vector<std::string>>& commands, benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& args : commands) {
      auto r = git::run_git(repo().dir, args, git::GitAccess::Read);
      if (!r || !r->success()) state.SkipWithError("git failed");
      benchmark::DoNotOptimize(r);
    }
  }
}

void BM_GitStatusService(benchmark::State& state) {
  auto svc = service();
  std::size_t changes = 0;
  for (auto _ : state) {
    auto st = svc.git_status();
    if (!st) state.SkipWithError("status failed");
    changes = st->changes.size();
  }
  state.counters["changes"] = static_cast<double>(changes);
}

void BM_GitStatusBareGit(benchmark::State& state) {
  run_bare({{"rev-parse", "--git-dir"},
            {"branch", "--show-current"},
            {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."},
            {"rev-parse", "--show-toplevel"}},
           state);
}

void BM_GitHistoryService(benchmark::State& state) {
  auto svc = service();
  for (auto _ : state) {
    auto page = svc.git_history({"", "", "", std::nullopt, 20});
    if (!page || page->items.size() != 20) state.SkipWithError("history failed");
  }
}

void BM_GitHistoryBareGit(benchmark::State& state) {
  run_bare({{"rev-parse", "--git-dir"},
            {"log", "--skip=0", "-n21", "--date=unix", "-z",
             "--pretty=tformat:%H%x00%h%x00%s%x00%an%x00%at%x00%D%x00%P"}},
           state);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// A 200 MB file of lines, committed and then rewritten: its diff removes and adds every line.
struct BigDiffRepo {
  fs::path dir;
  BigDiffRepo() {
    std::string t = (fs::temp_directory_path() / "velomink-bench-diff-XXXXXX").string();
    dir = fs::canonical(::mkdtemp(t.data()));
    const std::string q = "'" + dir.string() + "'";
    const std::string cmd =
        "cd " + q +
        " && git init -q -b main && seq -f 'a%019.0f' 1 10000000 > data.txt && git add data.txt"
        " && git -c user.name=A -c user.email=a@x commit -q -m data"
        " && seq -f 'b%019.0f' 1 10000000 > data.txt";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not build the repository\n");
  }
  ~BigDiffRepo() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_GitDiffPageOf400MBDiff(benchmark::State& state) {
  static BigDiffRepo big;
  git::GitService svc(ProjectRoot(big.dir, "bench"), {});
  const std::uint64_t offset = static_cast<std::uint64_t>(state.range(0)) << 20;
  std::size_t growth = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::size_t before = status_kib("VmRSS");
    auto page = svc.git_diff(
        {velomink::protocol::GitDiffTarget{velomink::protocol::GitDiffTarget::WorkingTree{}},
         std::to_string(offset), 786'432});
    growth = std::max(growth, status_kib("VmHWM") - before);
    if (!page || page->bytes.size() != 786'432) state.SkipWithError("no full page");
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth);
}

BENCHMARK(BM_GitStatusService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusBareGit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitHistoryService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitHistoryBareGit)->Unit(benchmark::kMillisecond);
// Pages at 0 and at 380 MiB of a diff of 440 MB.
BENCHMARK(BM_GitDiffPageOf400MBDiff)
    ->Arg(0)
    ->Arg(380)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
