// The status sample read from /proc: the child's process tree (from the children files, or
// from one scan of every process's stat where those are missing), resident memory from statm,
// and processor use as the share of one processor since the previous sample, on a /proc of
// the test's own making.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "cli/test_support.hpp"
#include "relay/session/status_poller.hpp"

namespace velomink::relay {
namespace {

using process_stats::parse_proc_stat;
using process_stats::ProcSampler;
using process_stats::ProcStat;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A /proc of our own making.
struct FakeProc {
  cli::testing::TempDir dir;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);

  // `comm` as the kernel writes it between the parentheses.
  void process(std::uint32_t pid, std::string_view comm, std::uint32_t ppid, std::uint64_t utime,
               std::uint64_t stime, std::uint64_t start, std::uint64_t resident_pages) {
    const auto p = dir.path() / std::to_string(pid);
    std::filesystem::create_directories(p / "task" / std::to_string(pid));
    std::ofstream(p / "stat") << pid << " (" << comm << ") S " << ppid << " " << pid << " " << pid
                              << " 0 -1 4194304 96 0 0 0 " << utime << " " << stime
                              << " 7 9 20 0 1 0 " << start << " 3133440 " << resident_pages
                              << " 18446744073709551615 0 0 0\n";
    std::ofstream(p / "statm") << 900 << " " << resident_pages << " 100 5 0 123 0\n";
  }
  void children(std::uint32_t pid, std::uint32_t tid, std::string_view list) {
    const auto t = dir.path() / std::to_string(pid) / "task" / std::to_string(tid);
    std::filesystem::create_directories(t);
    std::ofstream(t / "children") << list;
  }
  std::uint64_t bytes(std::uint64_t pages) const {
    return pages * static_cast<std::uint64_t>(page);
  }
  // Tenths of a percent of one processor for `ticks_used` over `over`.
  std::uint16_t tenths(std::uint64_t ticks_used, std::chrono::milliseconds over) const {
    return static_cast<std::uint16_t>(
        std::llround(static_cast<double>(ticks_used) * 1000.0 / static_cast<double>(ticks) /
                     (static_cast<double>(over.count()) / 1000.0)));
  }
};

TEST(ProcStatLine, FieldsAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<ProcStat> expected;
  };
  const std::vector<Case> cases = {
      {"14966 (cat) R 14962 14962 4071 0 -1 4194304 96 0 0 0 7 3 0 0 20 0 1 0 73750 3133440 379 0",
       ProcStat{14966, 14962, 10, 73750}},
      // A command may hold blanks and parentheses of its own.
      {"5 (a) b (c)) S 1 5 5 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 99 0 0 0", ProcStat{5, 1, 3, 99}},
      {"5 (sh) S 1 5 5 0 -1 0 0 0 0 0 1 2", std::nullopt},  // cut short before starttime
      {"5 sh S 1 5 5 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 99 0 0 0", std::nullopt},
      {"x (sh) S 1 5 5 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 99 0 0 0", std::nullopt},
      {"5 (sh) S -1 5 5 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 99 0 0 0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_proc_stat(c.line), c.expected) << c.line;
  }
}

// self 10; child 200 -> 201 (forked by a second thread of 200) -> 202; 300 is not ours.
void tree(FakeProc& proc, bool with_children_files) {
  proc.process(10, "velomink", 1, 50, 50, 1000, 100);
  proc.process(200, "sh", 10, 0, 0, 2000, 10);
  proc.process(201, "codex (main)", 200, 0, 0, 2100, 20);
  proc.process(202, "rg", 201, 0, 0, 2200, 40);
  proc.process(300, "other", 1, 500, 500, 500, 1000);
  if (with_children_files) {
    proc.children(10, 10, "200 ");
    proc.children(200, 200, "");
    proc.children(200, 205, "201 ");
    proc.children(201, 201, "202 ");
    proc.children(202, 202, "");
    proc.children(300, 300, "");
  }
}

TEST(ProcSampler, CountsTheTreeAndItsUseSinceThePreviousSample) {
  for (const bool children_files : {true, false}) {
    SCOPED_TRACE(children_files ? "children files" : "scan of every stat");
    FakeProc proc;
    tree(proc, children_files);
    ProcSampler sampler(proc.dir.path());
    const auto t0 = Steady::now();

    // The first sample of every process shows no processor use.
    auto usage = sampler.sample(10, 200, t0);
    EXPECT_EQ(usage.cpu_percent_x10, 0);
    EXPECT_EQ(usage.memory_bytes, proc.bytes(100 + 10 + 20 + 40));

    // 2 s later: self used 20 ticks, 201 used 150, the unrelated 300 a lot; 202 was replaced
    // by a new process of the same id, whose first sample shows nothing.
    proc.process(10, "velomink", 1, 60, 60, 1000, 100);
    proc.process(201, "codex (main)", 200, 100, 50, 2100, 20);
    proc.process(202, "rg", 201, 900, 900, 2900, 40);
    proc.process(300, "other", 1, 5000, 5000, 500, 1000);
    usage = sampler.sample(10, 200, t0 + 2000ms);
    EXPECT_EQ(usage.cpu_percent_x10, proc.tenths(20 + 150, 2000ms));
    EXPECT_EQ(usage.memory_bytes, proc.bytes(170));

    // Without a child only this program counts.
    proc.process(10, "velomink", 1, 70, 70, 1000, 100);
    usage = sampler.sample(10, std::nullopt, t0 + 3000ms);
    EXPECT_EQ(usage.cpu_percent_x10, proc.tenths(20, 1000ms));
    EXPECT_EQ(usage.memory_bytes, proc.bytes(100));
  }
}

TEST(ProcSampler, ParentLoopsAndAGoneChildEndTheWalk) {
  FakeProc proc;
  proc.process(10, "velomink", 1, 0, 0, 1, 1);
  proc.process(400, "a", 401, 0, 0, 1, 2);  // 400 and 401 are each other's parent
  proc.process(401, "b", 400, 0, 0, 1, 4);
  ProcSampler sampler(proc.dir.path());
  EXPECT_EQ(sampler.sample(10, 400, Steady::now()).memory_bytes, proc.bytes(1 + 2 + 4));
  // A child that is gone counts nothing; this program still does.
  EXPECT_EQ(sampler.sample(10, 999, Steady::now()).memory_bytes, proc.bytes(1));
}

}  // namespace
}  // namespace velomink::relay
