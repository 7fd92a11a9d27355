// The status poller's readers on arbitrary text: the process table `ps` prints, a /proc stat
// line, and a whole /proc tree (this program, its child and a grandchild) written from the
// input. Entries or nothing, never a crash. The usage summed from `ps` is the sum of the
// entries that count; two samples of an unchanged /proc tree give the same memory and no
// processor use.
//
// Input layout: byte 0 bit 0 whether the child lists its children (else the tree is found
// through the parent links); then, separated by NUL bytes: this program's stat and statm, the
// child's stat, statm and children, the grandchild's stat. All of it is also read as `ps`
// output and as one stat line.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "relay/session/status_poller.hpp"

namespace {

namespace fs = std::filesystem;
namespace ps = velomink::relay::process_stats;
using velomink::fuzz::check;
using velomink::fuzz::fail;

constexpr std::uint32_t kSelf = 100;
constexpr std::uint32_t kChild = 200;
constexpr std::uint32_t kGrandchild = 300;

// A directory standing for /proc, made on first use and removed at exit.
struct FakeProc {
  FakeProc() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz-proc-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    root = pattern;
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;
  ~FakeProc() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

void write_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open a /proc file");
  for (std::size_t off = 0; off < text.size();) {
    const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) fail("write a /proc file");
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

std::vector<std::string_view> split_nul(std::string_view text, std::size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  parts.push_back(text);
  parts.resize(most);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool lists_children = (data[0] & 1) != 0;
  const std::string_view text = velomink::fuzz::as_text(data + 1, size - 1);

  const auto entries = ps::parse_ps_output(text);
  check(entries.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
        "more entries than lines");
  if (!entries.empty()) {
    const std::uint32_t self = entries.front().pid;
    const auto alone = ps::sum_counted_usage(entries, self, std::nullopt);
    std::uint64_t memory = 0;
    for (const auto& e : entries) {
      if (e.pid != self) continue;
      memory = memory > UINT64_MAX - e.memory_bytes ? UINT64_MAX : memory + e.memory_bytes;
    }
    check(alone.memory_bytes == memory, "another memory use than this program's entries");
    (void)ps::sum_counted_usage(entries, self, entries.back().pid);
  }
  const auto status = ps::cli_status_from_ps(std::string(text), "velomink", kSelf, kChild, 7);
  check(status.process_name == "velomink" && status.collected_at_unix_ms == 7,
        "a status of another program or time");
  (void)ps::parse_proc_stat(text);

  static const FakeProc proc;
  std::error_code ec;
  fs::remove_all(proc.root, ec);
  const auto parts = split_nul(text, 6);
  const auto dir = [&](std::uint32_t pid) { return proc.root / std::to_string(pid); };
  write_file(dir(kSelf) / "stat", parts[0]);
  write_file(dir(kSelf) / "statm", parts[1]);
  write_file(dir(kChild) / "stat", parts[2]);
  write_file(dir(kChild) / "statm", parts[3]);
  if (lists_children)
    write_file(dir(kChild) / "task" / std::to_string(kChild) / "children", parts[4]);
  write_file(dir(kGrandchild) / "stat", parts[5]);

  ps::ProcSampler sampler(proc.root);
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const auto first = sampler.sample(kSelf, kChild, now);
  const auto second = sampler.sample(kSelf, kChild, now + std::chrono::seconds(3));
  check(first.cpu_percent_x10 == 0, "processor use at the first sample");
  check(second.cpu_percent_x10 == 0, "processor use of processes that used none");
  check(second.memory_bytes == first.memory_bytes, "another memory use of the same processes");
  return 0;
}
