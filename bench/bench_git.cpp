// git status and the first history page on a repository of 50,000 files and 10,000 commits,
// side by side with the bare git runs the operations make (the same commands, as processes,
// output read and dropped). The difference is what parsing and building the records costs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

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
            {"log", "--skip=0", "-n21", "--date=unix",
             "--pretty=format:%H%x1f%h%x1f%s%x1f%an%x1f%at%x1f%D%x1f%P%x1e"}},
           state);
}

BENCHMARK(BM_GitStatusService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitStatusBareGit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitHistoryService)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GitHistoryBareGit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
