/*
 * Measures the processor time and resident memory of the relay process, its child and the child's
 * descendants, and feeds the result to the output task at a fixed interval. There are two sources:
 * where /proc can be read, one ProcSampler walks the child's tree and compares tick counts with
 * its previous sample; elsewhere each tick runs ps and sums the rows that belong to the tree. The
 * polling task picks the source once, runs each collection on the blocking pool and waits until a
 * sample is queued before it goes on. ProcSampler keeps state between samples without a lock, so
 * its calls must not overlap; the task ensures that by awaiting each job.
 */
#include "relay/session/status_poller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.hpp"
#include "pty/process.hpp"
#include "relay/runtime/async.hpp"

namespace velomink::relay::process_stats {

namespace {

// A fixed ASCII set: it does not depend on the locale, and a char with a negative value can be
// passed, which std::isspace does not allow.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unsigned decimal with an optional leading "+"; nothing for a sign "-", other characters, an
// empty field or overflow.
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  // from_chars takes no plus sign, so one is removed here. "+5" gives 5, "+" alone is empty and
  // refused, and "++5" fails on the second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Both tests are needed: ec reports overflow or no digits, while ptr short of the end reports
  // trailing characters, as in "12a".
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A decimal floating-point number in single precision ("12.5", ".5", "1e3", "inf", "nan").
std::optional<float> parse_float(std::string_view text) {
  // strtof would read hexadecimal such as "0x1p3", hence the search for x. Empty text has to be
  // refused here, because strtof would consume nothing and the end check below would then accept
  // it as 0.
  if (text.empty() || text.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  // strtof needs a terminated string, and the view is usually a slice from the middle of the ps
  // output.
  const std::string owned(text);
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return value;  // out of range gives ±inf, as the clamp below expects
}

// Percent to tenths of a percent, held within 16 bits: 12.34 gives 123, NaN and negative values
// give 0, 6553.5 and above give 65535. The range is checked before the cast, since converting a
// float that does not fit is undefined.
std::uint16_t cpu_tenths(float percent) {
  const float tenths = std::round(percent * 10.0f);  // half away from zero
  if (std::isnan(tenths) || tenths <= 0.0f) return 0;
  if (tenths >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(tenths);
}

// Reads one row in the column order run_ps asks for: process id, parent id, processor percent,
// resident KiB. Fewer than four fields or one unreadable field rejects the whole row; anything
// after the fourth field is ignored.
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
  // KiB become bytes, 2048 giving 2097152. The comparison with kMax / 1024 comes before the
  // multiplication, so a huge value stops at the maximum and does not wrap.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return ProcessEntry{
      .pid = *pid,
      .ppid = *ppid,
      .cpu_tenths = cpu_tenths(*cpu),
      .memory_bytes = *kib > kMax / 1024 ? kMax : *kib * 1024,
  };
}

}  // namespace

// Rows that do not parse are skipped, so one damaged line does not cost the rest. A last line
// without a newline still counts.
std::vector<ProcessEntry> parse_ps_output(std::string_view output) {
  std::vector<ProcessEntry> entries;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The npos case must be handled apart: npos + 1 wraps to 0, substr would return the whole text
    // again and the loop would not end.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto entry = parse_line(line)) entries.push_back(*entry);
  }
  return entries;
}

// Adds up the rows of self, the child and everything below the child. With self 10, child 20 and
// rows (pid, parent) 10,1 20,10 30,20 40,30 50,1, all but 50 count. Other children of self are
// left out. Each row is tested once, so a process that qualifies in two ways is added once.
ProcessUsage sum_counted_usage(const std::vector<ProcessEntry>& entries, std::uint32_t self_pid,
                               std::optional<std::uint32_t> child_pid) {
  // The parent of the first entry of each process id.
  std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
  parent_of.reserve(entries.size());
  for (const auto& e : entries) parent_of.try_emplace(e.pid, e.ppid);

  // Climbs the parent links until it meets the child. It dereferences child_pid, so it may be
  // called only when that is set; the condition in the loop below tests this first.
  const auto descends_from_child = [&](std::uint32_t pid) {
    std::uint32_t current = pid;
    // No chain of distinct processes is longer than the number of entries, so this bound ends the
    // climb even if the parent links form a loop.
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
    // Tests the room left before adding, since an unsigned sum would wrap silently to a small
    // number.
    cpu = cpu > std::numeric_limits<std::uint32_t>::max() - e.cpu_tenths
              ? std::numeric_limits<std::uint32_t>::max()
              : cpu + e.cpu_tenths;
    memory = memory > std::numeric_limits<std::uint64_t>::max() - e.memory_bytes
                 ? std::numeric_limits<std::uint64_t>::max()
                 : memory + e.memory_bytes;
  }
  // Processor use is summed in 32 bits and cut to 16 only here: 65000 and 1000 tenths make 66000,
  // reported as 65535.
  return ProcessUsage{
      .cpu_percent_x10 = static_cast<std::uint16_t>(std::min<std::uint32_t>(cpu, 65535)),
      .memory_bytes = memory,
  };
}

std::optional<std::string> run_ps() {
  pty::CommandBuilder ps("ps");
  // The "=" after each column name gives it an empty heading, so ps prints no header line. The
  // order of the columns must match the fields in parse_line.
  ps.args({"-ax", "-o", "pid=", "-o", "ppid=", "-o", "%cpu=", "-o", "rss="});
  pty::ProcessOptions options;  // standard input and error /dev/null, output captured
  options.err = pty::Stream::Null;
  auto ran = pty::run_process(ps, options);
  // The exit status is not looked at: what ps printed is read as far as it goes.
  if (!ran || !base::is_valid_utf8(ran->out)) return std::nullopt;
  return std::move(ran->out);
}

// Works only from its arguments, with no process started and no clock read. Without ps output the
// usage stays at its initial value and a status is still returned; a time before 1970 becomes 0.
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

namespace {

// A small file of /proc in one go (they are generated on open: no stream buffering needed).
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may start while the file
  // is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the text just as the end of the file does, so the caller may get a partial
    // or empty text and has to rely on its parser to reject it.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Blank-separated fields of `text`, at most `max`.
std::vector<std::string_view> fields_of(std::string_view text, std::size_t max) {
  // The results are views into `text`, so the caller's string must outlive them.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (fields.size() < max) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Names such as "self" yield nothing. A leading "+" is refused here because parse_unsigned would
// accept it, and such a name is not a process id.
std::optional<std::uint32_t> pid_name(const std::filesystem::path& entry) {
  const std::string name = entry.filename().string();
  if (name.empty() || name.front() == '+') return std::nullopt;
  return parse_unsigned<std::uint32_t>(name);
}

// The numbered entries of a /proc directory (processes, or a process's tasks).
std::vector<std::uint32_t> numbered_entries(const std::filesystem::path& dir) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // The error_code forms keep a directory that vanishes during the walk from throwing; the entries
  // found up to then are returned.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto pid = pid_name(it->path())) out.push_back(*pid);
  }
  return out;
}

template <class U>
U saturating_add(U a, U b) {
  // Written as a subtraction because a + b could already have wrapped by the time it was compared.
  return a > std::numeric_limits<U>::max() - b ? std::numeric_limits<U>::max() : a + b;
}

}  // namespace

// The command name stands in parentheses and may itself hold blanks and parentheses, as in "7 (a)
// b) S 1 ...". Hence the first " (" and the last ")" delimit it, and fields are counted only after
// that.
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto open = text.find(" (");
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  const auto pid = parse_unsigned<std::uint32_t>(text.substr(0, open));
  // From field 3 (the state) on; starttime is field 22.
  const auto fields = fields_of(text.substr(close + 1), 20);
  if (!pid || fields.size() < 20) return std::nullopt;
  // fields[0] is field 3, so index n is field n + 3: 1 is the parent (4), 11 and 12 are user and
  // system time (14, 15), 19 is the start time (22).
  const auto ppid = parse_unsigned<std::uint32_t>(fields[1]);
  const auto utime = parse_unsigned<std::uint64_t>(fields[11]);
  const auto stime = parse_unsigned<std::uint64_t>(fields[12]);
  const auto start = parse_unsigned<std::uint64_t>(fields[19]);
  if (!ppid || !utime || !stime || !start) return std::nullopt;
  return ProcStat{*pid, *ppid, saturating_add(*utime, *stime), *start};
}

// Opening the file is not enough: its text must also parse, so a root with another format falls
// back to ps.
bool proc_available(const std::filesystem::path& root) {
  const auto self = read_small_file(root / "self" / "stat");
  return self && parse_proc_stat(*self).has_value();
}

// sysconf returns -1 on failure. Both values are used as divisors in sample(), so they are raised
// to at least 1.
ProcSampler::ProcSampler(std::filesystem::path root)
    : root_(std::move(root)),
      ticks_per_second_(static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)))),
      page_size_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))) {}

// The child and its descendants, the child first; empty when the child has no stat entry any more.
// Not every kernel offers the "children" files, so the child's own main task is probed, and that
// one test decides the method for the whole walk.
std::vector<std::uint32_t> ProcSampler::tree(std::uint32_t child) {
  const auto child_dir = root_ / std::to_string(child);
  std::error_code ec;
  if (!std::filesystem::exists(child_dir / "stat", ec)) return {};
  if (!std::filesystem::exists(child_dir / "task" / std::to_string(child) / "children", ec))
    return tree_by_parent_links(child);
  // Each task lists the children it started; the seen set ends any loop.
  std::vector<std::uint32_t> out{child};
  std::unordered_set<std::uint32_t> seen{child};
  // `out` is both the result and the work list: processes appended in the body are visited later.
  // The loop uses an index because push_back may move the elements.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto tasks = root_ / std::to_string(out[i]) / "task";
    for (const std::uint32_t tid : numbered_entries(tasks)) {
      const auto list = read_small_file(tasks / std::to_string(tid) / "children");
      // The task may have ended since the directory was listed; the others are still read.
      if (!list) continue;
      for (const auto field : fields_of(*list, std::numeric_limits<std::size_t>::max())) {
        const auto pid = parse_unsigned<std::uint32_t>(field);
        if (pid && seen.insert(*pid).second) out.push_back(*pid);
      }
    }
  }
  return out;
}

std::vector<std::uint32_t> ProcSampler::tree_by_parent_links(std::uint32_t child) {
  // Only the processes not seen before are read: a parent link changes only when the parent
  // ends, and then to a process outside any tree of ours. (An id that ends and is reused
  // between two samples keeps its old link: a risk of one missed process, against reading
  // every process's stat every 3 s.)
  const auto alive = numbered_entries(root_);
  const std::unordered_set<std::uint32_t> alive_set(alive.begin(), alive.end());
  // Forgetting ended processes keeps the map from growing, and makes an id that returns after a
  // sample without it be read afresh.
  std::erase_if(parent_of_, [&](const auto& link) { return !alive_set.contains(link.first); });
  for (const std::uint32_t pid : alive) {
    if (parent_of_.contains(pid)) continue;
    const auto text = read_small_file(root_ / std::to_string(pid) / "stat");
    if (!text) continue;
    // An entry that could not be read or parsed is not stored, so the next sample tries it again.
    if (const auto stat = parse_proc_stat(*text)) parent_of_.emplace(pid, stat->ppid);
  }
  // The links turned round, from parent to children. With 30 under 20 and 40 under 30, a walk from
  // 20 finds 20, 30, 40.
  std::unordered_multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& [pid, ppid] : parent_of_) children.emplace(ppid, pid);
  std::vector<std::uint32_t> out{child};
  std::unordered_set<std::uint32_t> seen{child};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it) {
      if (seen.insert(it->second).second) out.push_back(it->second);
    }
  }
  return out;
}

// Memory is the current total, but processor use is the ticks spent since the previous call, so
// the first call reports 0 for it. Each call replaces the stored baseline, which means an extra
// call shortens the interval the next one measures.
ProcessUsage ProcSampler::sample(std::uint32_t self_pid, std::optional<std::uint32_t> child_pid,
                                 std::chrono::steady_clock::time_point now) {
  std::vector<std::uint32_t> counted{self_pid};
  if (child_pid) {
    for (const std::uint32_t pid : tree(*child_pid)) {
      // Self is in the list already and would be counted twice if it were also in the child's
      // tree.
      if (pid != self_pid) counted.push_back(pid);
    }
  }
  std::unordered_map<std::uint32_t, Seen> seen;
  std::uint64_t used_ticks = 0;
  std::uint64_t memory = 0;
  for (const std::uint32_t pid : counted) {
    const auto dir = root_ / std::to_string(pid);
    const auto text = read_small_file(dir / "stat");
    const auto stat = text ? parse_proc_stat(*text) : std::nullopt;
    if (!stat) continue;  // ended meanwhile
    if (const auto statm = read_small_file(dir / "statm")) {
      const auto fields = fields_of(*statm, 2);
      // The second field of statm is the resident size in pages. If it cannot be read, only this
      // process's memory is missing; its ticks still count.
      const auto pages =
          fields.size() == 2 ? parse_unsigned<std::uint64_t>(fields[1]) : std::nullopt;
      if (pages) {
        const std::uint64_t bytes = *pages > std::numeric_limits<std::uint64_t>::max() / page_size_
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : *pages * page_size_;
        memory = saturating_add(memory, bytes);
      }
    }
    const auto before = previous_.find(pid);
    // An equal start time shows that the id still names the same process and was not reused. A
    // process seen for the first time adds nothing yet, since its ticks may date from long before
    // the interval; the last test keeps the unsigned subtraction from wrapping.
    if (before != previous_.end() && before->second.start_ticks == stat->start_ticks &&
        stat->cpu_ticks >= before->second.cpu_ticks) {
      used_ticks = saturating_add(used_ticks, stat->cpu_ticks - before->second.cpu_ticks);
    }
    seen[pid] = Seen{stat->start_ticks, stat->cpu_ticks};
  }
  std::uint16_t tenths = 0;
  if (previous_at_ && now > *previous_at_) {
    const double seconds = std::chrono::duration<double>(now - *previous_at_).count();
    // Ticks to seconds, then to a share of the interval in tenths of a percent: 150 ticks at 100
    // per second over 3 s are 1.5 / 3 = 0.5, so 500, or 50.0 %. Several busy cores can exceed
    // 1000.
    const double share = static_cast<double>(used_ticks) / ticks_per_second_ / seconds * 1000.0;
    tenths =
        share >= 65535.0 ? std::uint16_t{65535} : static_cast<std::uint16_t>(std::llround(share));
  }
  // Replaced only after the loop, which still compares against the old values. Processes that were
  // not seen this time drop out with the old map.
  previous_ = std::move(seen);
  previous_at_ = now;
  return ProcessUsage{.cpu_percent_x10 = tenths, .memory_bytes = memory};
}

// The interval is measured on the steady clock, so a change of the wall clock does not distort the
// processor share; the wall clock only stamps the sample.
protocol::CliStatus ProcSampler::collect(const std::string& program_name,
                                         std::optional<std::uint32_t> child_pid,
                                         const base::Clock& clock) {
  const auto usage = sample(static_cast<std::uint32_t>(::getpid()), child_pid, clock.steady_now());
  const std::int64_t unix_ms = clock.unix_ms();
  return protocol::CliStatus{
      .cpu_percent_x10 = usage.cpu_percent_x10,
      .memory_bytes = usage.memory_bytes,
      .rx_bytes_per_sec = 0,
      .tx_bytes_per_sec = 0,
      .process_name = program_name,
      .collected_at_unix_ms = unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms),
  };
}

}  // namespace velomink::relay::process_stats

namespace velomink::relay::session {

// Runs until the sleeper reports that the sleep was cut short or the sample queue is closed. The
// first sample is taken at once, without a sleep. The child's id is fixed for the life of the
// task.
runtime::Task<void> cli_status_poll_task(std::string program_name,
                                         std::optional<std::uint32_t> child_pid,
                                         std::shared_ptr<CliStatusChannel> samples,
                                         boost::asio::thread_pool& blocking,
                                         CliStatusPollerEnv env) {
  using Collect = decltype(env.collect);
  // Chosen once, in this order: a collector supplied by the environment, /proc, then ps. Changing
  // the source between ticks would lose the sampler's baseline.
  Collect collect;
  if (env.collect) {
    collect = std::move(env.collect);
  } else if (process_stats::proc_available()) {
    // One sampler for the poller's life: processor use is measured between its samples.
    auto sampler = std::make_shared<process_stats::ProcSampler>();
    collect = [sampler, clock = env.clock](const std::string& name,
                                           std::optional<std::uint32_t> child) {
      return sampler->collect(name, child, *clock);
    };
  } else {
    // ps computes the percentage itself, so nothing has to be kept between ticks here.
    collect = [](const std::string& name, std::optional<std::uint32_t> child) {
      return process_stats::collect_cli_status(name, child);
    };
  }
  // Ticks at fixed instants from the start: one that fell due while the loop was busy fires
  // at once when it gets back.
  auto next_tick = env.clock->steady_now();
  for (;;) {
    const auto now = env.clock->steady_now();
    if (next_tick > now) {
      // Rounded up, because rounding down would turn a short remainder into a wait of zero and
      // fire before the tick is due.
      const auto wait = std::chrono::ceil<runtime::Millis>(next_tick - now);
      auto sleep = env.sleeper->sleep(wait);
      const bool slept = co_await std::move(sleep);
      if (!slept) co_return;
    }
    // Advanced from the due instant and not from now, so delays do not add up. After a long delay
    // each missed tick fires in turn without a sleep until the schedule is caught up.
    next_tick += kCliStatusInterval;

    // The lambda borrows `collect` and `program_name` from this coroutine's frame, so the job must
    // be awaited before either goes away. The pool is used because reading /proc or running ps
    // blocks.
    auto job = runtime::run_blocking(
        blocking, [&collect, &program_name, child_pid]() -> std::optional<protocol::CliStatus> {
          try {
            return collect(program_name, child_pid);
          } catch (...) {
            return std::nullopt;  // a failed sample skips its tick
          }
        });
    std::optional<protocol::CliStatus> sample = co_await std::move(job);
    // Nothing is sent for this tick, and the loop goes on to the next one.
    if (!sample) continue;
    // Waits for room when the output task is behind, so no new sample is collected meanwhile and
    // samples do not pile up.
    auto send = send_waiting(*samples, std::move(*sample));
    const bool sent = co_await std::move(send);
    if (!sent) co_return;
  }
}

}  // namespace velomink::relay::session
