#pragma once
// The CLI status the app shows: every 3 s the processor and memory use of this program and of
// the child's whole process tree, sent to the output task as a CliStatus sample. Where /proc
// shows the processes (Linux) the sample is read from it, with processor use as the share of
// one processor since the previous sample; elsewhere from the process table that `ps` prints,
// whose %cpu is that platform's recent use. (Linux's `ps` gives the average over a process's
// whole life instead, and starting it every 3 s costs more than the rest of an idle session.)
// Sampling runs on the blocking pool, never on a runtime worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "protocol/session.hpp"
#include "relay/runtime/task.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::process_stats {

// One line of `ps -ax -o pid= -o ppid= -o %cpu= -o rss=`.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint16_t cpu_tenths = 0;  // processor use in tenths of a percent, 0..65535
  std::uint64_t memory_bytes = 0;
  bool operator==(const ProcessEntry&) const = default;
};

// The entries of the output in line order; lines that do not parse are skipped.
std::vector<ProcessEntry> parse_ps_output(std::string_view output);

struct ProcessUsage {
  std::uint16_t cpu_percent_x10 = 0;
  std::uint64_t memory_bytes = 0;
  bool operator==(const ProcessUsage&) const = default;
};

// The sum over the entries that count: this program's own, and with a child the child's and
// those of every process the child is an ancestor of (found through the entries' parent links;
// a walk gives up after as many steps as there are entries, which also ends any loop).
ProcessUsage sum_counted_usage(const std::vector<ProcessEntry>& entries, std::uint32_t self_pid,
                               std::optional<std::uint32_t> child_pid);

// The standard output of `ps` with the four columns, or nothing when it could not be run or
// its output is not UTF-8.
std::optional<std::string> run_ps();

// One sample: blocking (it runs `ps`), never fails; zero use when `ps` gave nothing.
protocol::CliStatus collect_cli_status(const std::string& program_name,
                                       std::optional<std::uint32_t> child_pid,
                                       const base::Clock& clock = base::SystemClock::instance());
// The same from a given `ps` output (nothing: no process counted).
protocol::CliStatus cli_status_from_ps(const std::optional<std::string>& ps_output,
                                       const std::string& program_name, std::uint32_t self_pid,
                                       std::optional<std::uint32_t> child_pid,
                                       std::int64_t unix_ms);

// What /proc/PID/stat tells of a process: the fields after the command's last ")" (the
// command may hold blanks and parentheses of its own).
struct ProcStat {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint64_t cpu_ticks = 0;    // utime + stime, in clock ticks
  std::uint64_t start_ticks = 0;  // start after boot in clock ticks: tells a reused id apart
  bool operator==(const ProcStat&) const = default;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// True when `root` shows this process as /proc does.
bool proc_available(const std::filesystem::path& root = "/proc");

// Samples from /proc: this program, and with a child the child and every process below it,
// found through the tasks' children files or, where the kernel has none, through the parent
// links of every process (each process's stat is read once, when it is first seen, since a
// process never moves into another's tree later). Resident memory from statm; processor use
// as tenths of a percent of one processor over the time since the previous sample, 0 for a
// process at its first sample. Not for use from two threads at once.
class ProcSampler {
 public:
  explicit ProcSampler(std::filesystem::path root = "/proc");

  ProcessUsage sample(std::uint32_t self_pid, std::optional<std::uint32_t> child_pid,
                      std::chrono::steady_clock::time_point now);
  // One sample as the poller sends it.
  protocol::CliStatus collect(const std::string& program_name,
                              std::optional<std::uint32_t> child_pid, const base::Clock& clock);

 private:
  std::vector<std::uint32_t> tree(std::uint32_t child);
  std::vector<std::uint32_t> tree_by_parent_links(std::uint32_t child);

  struct Seen {
    std::uint64_t start_ticks = 0;
    std::uint64_t cpu_ticks = 0;
  };
  std::filesystem::path root_;
  double ticks_per_second_;
  std::uint64_t page_size_;
  std::unordered_map<std::uint32_t, Seen> previous_;  // the counted processes of the last sample
  std::optional<std::chrono::steady_clock::time_point> previous_at_;
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of_;  // every process seen, for the scan
};

}  // namespace velomink::relay::process_stats

namespace velomink::relay::session {

inline constexpr std::chrono::milliseconds kCliStatusInterval{3000};

// What the poller waits with and how it samples; tests replace all three.
struct CliStatusPollerEnv {
  const runtime::Sleeper* sleeper = &runtime::real_sleeper();
  const base::Clock* clock = &base::SystemClock::instance();
  // Runs on the blocking pool; an exception skips the tick.
  std::function<protocol::CliStatus(const std::string& program,
                                    std::optional<std::uint32_t> child_pid)>
      collect;  // empty: a ProcSampler of the poller's own, or collect_cli_status without /proc
};

// Samples at once, then on every 3 s tick (a tick missed while sampling or waiting for the
// output task to take the previous sample fires as soon as the loop gets back to it), and
// sends each sample on `samples`, waiting while the previous one has not been taken. Ends when
// `samples` is closed, or when the task is cancelled.
runtime::Task<void> cli_status_poll_task(std::string program_name,
                                         std::optional<std::uint32_t> child_pid,
                                         std::shared_ptr<CliStatusChannel> samples,
                                         boost::asio::thread_pool& blocking,
                                         CliStatusPollerEnv env = {});

}  // namespace velomink::relay::session
