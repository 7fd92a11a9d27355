#include "relay/session/status_poller.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/utf8.hpp"
#include "pty/process.hpp"
#include "relay/runtime/async.hpp"

namespace velomink::relay::process_stats {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unsigned decimal with an optional leading "+"; nothing for a sign "-", other characters, an
// empty field or overflow.
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A decimal floating-point number in single precision ("12.5", ".5", "1e3", "inf", "nan").
std::optional<float> parse_float(std::string_view text) {
  if (text.empty() || text.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;  // out of range gives ±inf, as the clamp below expects
}

std::uint16_t cpu_tenths(float percent) {
  const float tenths = std::round(percent * 10.0f);  // half away from zero
  if (std::isnan(tenths) || tenths <= 0.0f) return 0;
  if (tenths >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(tenths);
}

std::optional<ProcessEntry> parse_line(std::string_view line) {
  std::string_view fields[4];
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < 4) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields[count++] = line.substr(start, i - start);
  }
  if (count < 4) return std::nullopt;
  const auto pid = parse_unsigned<std::uint32_t>(fields[0]);
  const auto ppid = parse_unsigned<std::uint32_t>(fields[1]);
  const auto cpu = parse_float(fields[2]);
  const auto kib = parse_unsigned<std::uint64_t>(fields[3]);
  if (!pid || !ppid || !cpu || !kib) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ProcessEntry{
      .pid = *pid,
      .ppid = *ppid,
      .cpu_tenths = cpu_tenths(*cpu),
      .memory_bytes = *kib > kMax / 1024 ? kMax : *kib * 1024,
  };
}

}  // namespace

std::vector<ProcessEntry> parse_ps_output(std::string_view output) {
  std::vector<ProcessEntry> entries;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_line(line)) entries.push_back(*entry);
  }
  return entries;
}

ProcessUsage sum_counted_usage(const std::vector<ProcessEntry>& entries, std::uint32_t self_pid,
                               std::optional<std::uint32_t> child_pid) {
  // The parent of the first entry of each process id.
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  parent_of.reserve(entries.size());
  for (const auto& e : entries) parent_of.try_emplace(e.pid, e.ppid);

  const auto descends_from_child = [&](std::uint32_t pid) {
    std::uint32_t current = pid;
    for (std::size_t step = 0; step < entries.size(); ++step) {
      const auto it = parent_of.find(current);
      if (it == parent_of.end()) return false;
      const std::uint32_t parent = it->second;
      if (parent == *child_pid) return true;
      if (parent == 0 || parent == current) return false;
      current = parent;
    }
    return false;
  };

  std::uint32_t cpu = 0;
  std::uint64_t memory = 0;
  for (const auto& e : entries) {
    const bool counted =
        e.pid == self_pid || (child_pid && (e.pid == *child_pid || descends_from_child(e.pid)));
    if (!counted) continue;
    cpu = cpu > std::numeric_limits<std::uint32_t>::max() - e.cpu_tenths
              ? std::numeric_limits<std::uint32_t>::max()
              : cpu + e.cpu_tenths;
    memory = memory > std::numeric_limits<std::uint64_t>::max() - e.memory_bytes
                 ? std::numeric_limits<std::uint64_t>::max()
                 : memory + e.memory_bytes;
  }
  return ProcessUsage{
      .cpu_percent_x10 = static_cast<std::uint16_t>(std::min<std::uint32_t>(cpu, 65535)),
      .memory_bytes = memory,
  };
}

std::optional<std::string> run_ps() {
  pty::CommandBuilder ps("ps");
  ps.args({"-ax", "-o", "pid=", "-o", "ppid=", "-o", "%cpu=", "-o", "rss="});
  pty::ProcessOptions options;  // standard input and error /dev/null, output captured
  options.err = pty::Stream::Null;
  auto ran = pty::run_process(ps, options);
  // The exit status is not looked at: what ps printed is read as far as it goes.
  if (!ran || !base::is_valid_utf8(ran->out)) return std::nullopt;
  return std::move(ran->out);
}

protocol::CliStatus cli_status_from_ps(const std::optional<std::string>& ps_output,
                                       const std::string& program_name, std::uint32_t self_pid,
                                       std::optional<std::uint32_t> child_pid,
                                       std::int64_t unix_ms) {
  ProcessUsage usage;
  if (ps_output) usage = sum_counted_usage(parse_ps_output(*ps_output), self_pid, child_pid);
  return protocol::CliStatus{
      .cpu_percent_x10 = usage.cpu_percent_x10,
      .memory_bytes = usage.memory_bytes,
      .rx_bytes_per_sec = 0,
      .tx_bytes_per_sec = 0,
      .process_name = program_name,
      .collected_at_unix_ms = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms),
  };
}

protocol::CliStatus collect_cli_status(const std::string& program_name,
                                       std::optional<std::uint32_t> child_pid,
                                       const base::Clock& clock) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  return cli_status_from_ps(run_ps(), program_name, self, child_pid, clock.unix_ms());
}

}  // namespace velomink::relay::process_stats

namespace velomink::relay::session {

runtime::Task<void> cli_status_poll_task(std::string program_name,
                                         std::optional<std::uint32_t> child_pid,
                                         std::shared_ptr<CliStatusChannel> samples,
                                         boost::asio::thread_pool& blocking,
                                         CliStatusPollerEnv env) {
  using Collect = decltype(env.collect);
  Collect collect = env.collect ? std::move(env.collect)
                                : Collect([](const std::string& name,
                                             std::optional<std::uint32_t> child) {
                                    return process_stats::collect_cli_status(name, child);
                                  });
  // Ticks at fixed instants from the start: one that fell due while the loop was busy fires
  // at once when it gets back.
  auto next_tick = env.clock->steady_now();
  for (;;) {
    const auto now = env.clock->steady_now();
    if (next_tick > now) {
      const auto wait = std::chrono::ceil<runtime::Millis>(next_tick - now);
      auto sleep = env.sleeper->sleep(wait);
      const bool slept = co_await std::move(sleep);
      if (!slept) co_return;
    }
    next_tick += kCliStatusInterval;

    auto job = runtime::run_blocking(
        blocking, [&collect, &program_name, child_pid]() -> std::optional<protocol::CliStatus> {
          try {
            return collect(program_name, child_pid);
          } catch (...) {
            return std::nullopt;  // a failed sample skips its tick
          }
        });
    std::optional<protocol::CliStatus> sample = co_await std::move(job);
    if (!sample) continue;
    auto send = send_waiting(*samples, std::move(*sample));
    const bool sent = co_await std::move(send);
    if (!sent) co_return;
  }
}

}  // namespace velomink::relay::session
