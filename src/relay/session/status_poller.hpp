#pragma once
// The CLI status the app shows: every 3 s the processor and memory use of this program and of
// the child's whole process tree, read from the process table with `ps`, sent to the output
// task as a CliStatus sample. `ps` runs on the blocking pool, never on a runtime worker.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
      collect;  // empty: process_stats::collect_cli_status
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
