#pragma once
// The built velomink binary running inside a pseudo-terminal owned by the test: the test
// types on the master side, reads what velomink shows, and inspects the terminal's modes.

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pty/process_probe.hpp"
#include "pty/pty.hpp"

namespace velomink::e2e {

// The program under test: the build's own, or the one VELOMINK_E2E_BIN names.
std::string velomink_program();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct Run {
  std::string output;  // with the terminal's "\r\n" turned back into "\n"
  std::optional<int> code;
};

// Safe to share between threads: each call takes the lock of what it touches (what was read,
// the child, the writer), and one read at a time goes into the record, so pieces keep their
// order whichever thread reads them.
class VelominkInPty {
 public:
  // `env` entries override the inherited environment; nullopt removes a variable. HOME and
  // XDG_CONFIG_HOME point into a temporary directory unless given. `modes`, when given, are the
  // terminal's modes before velomink starts (else the kernel's defaults). `launch_through`, when
  // given, is a program (and its first arguments) that the terminal runs instead, with
  // velomink's path and `args` after them.
  VelominkInPty(std::vector<std::string> args,
                std::map<std::string, std::optional<std::string>> env = {},
                pty::WinSize size = {24, 80, 0, 0}, std::optional<termios> modes = {},
                std::vector<std::string> launch_through = {});
  ~VelominkInPty();

  void type(std::string_view keys);
  // Resizes velomink's terminal (it gets a SIGWINCH, as from a resized window).
  void resize(pty::WinSize size);
  // Reads until `needle` appears in what was read from offset `from` on, at most `limit`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::size_t from = 0);
  // Reads everything until velomink exits (at most `limit`); its exit status.
  std::optional<pty::ExitStatus> wait_exit(
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The modes of velomink's terminal (the slave side, read through the master).
  termios modes() const;
  // Its modes as they were before velomink started: read after the program has started, they
  // may already be the ones it switched to.
  const termios& initial_modes() const { return initial_modes_; }
  // A copy: another thread may be reading into the record meanwhile.
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // What was read so far, leaving the record empty: for runs that print more than a test keeps.
  std::string take_output() {
    std::lock_guard lock(mutex_);
    answered_up_to_ = 0;
    return std::exchange(output_, {});
  }
  // velomink's process id (its pseudo-terminal's session leader).
  [[nodiscard]] pid_t pid() const {
    std::lock_guard lock(mutex_);
    return child_ ? static_cast<pid_t>(child_->process_id()) : -1;
  }
  const std::filesystem::path& home() const { return home_.path(); }
  // From now on each `query` the program writes is answered with `reply`, as a terminal that
  // knows it would answer (a query split across reads is still seen).
  void answer(std::string query, std::string reply) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(std::move(query), std::move(reply));
  }

 private:
  // One read of what the terminal holds (waiting up to `wait`); false when there was nothing.
  bool read_available(std::chrono::milliseconds wait);
  bool output_has(std::string_view needle, std::size_t from) const {
    std::lock_guard lock(mutex_);
    return output_.find(needle, from) != std::string::npos;
  }
  base::Status write(std::string_view bytes);
  // Lock order: reading_, then mutex_ or writing_, never both of those at once.
  std::mutex reading_;        // one read into the record at a time
  mutable std::mutex mutex_;  // output_, answers_, answered_up_to_, child_
  std::mutex writing_;        // one write to the terminal at a time: keys and answers stay whole
  TempDir home_;
  std::optional<pty::PtyPair> pair_;
  std::optional<pty::Child> child_;
  std::optional<pty::PtyReader> reader_;
  std::optional<pty::PtyWriter> writer_;
  std::string output_;
  termios initial_modes_{};
  std::vector<std::pair<std::string, std::string>> answers_;
  std::size_t answered_up_to_ = 0;  // queries that end before this offset were answered
};

// Runs velomink to its end and returns what it printed and its exit code.
Run run_velomink(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {});

// A full-screen program's screen as drawn by `output` (the launcher redraws changed cells only),
// through the screen model.
std::string drawn_screen(const std::string& output);
// Whether the screen drawn from `from` on shows `text` within `limit`.
bool draws(VelominkInPty& cli, std::string_view text, std::size_t from,
           std::chrono::milliseconds limit);

using pty::testing::process_gone;

// Polls `done` every `step` until it holds or `limit` has passed (the limit only bounds a hang).
template <class Done>
bool eventually(const Done& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The job's process id, from the job shell's first line ("JOB <pid>"); -1 before it shows.
inline pid_t job_of(const std::string& output) {
  const auto at = output.find("JOB ");
  return at == std::string::npos ? -1 : std::stoi(output.substr(at + 4));
}

// Milliseconds since the Unix epoch, the clock of a workspace request's deadline.
std::uint64_t now_unix_ms();

// A field of /proc/PID/status in KiB (VmRSS, VmHWM); 0 once the process is gone.
std::size_t status_kib(pid_t pid, const std::string& field);

// Samples the resident memory of `pid` every 20 ms and kills it (SIGKILL) once it reaches
// `kill_kib`, so that a test of a memory bound fails without taking the machine's memory with
// it.
class RssKiller {
 public:
  RssKiller(pid_t pid, std::size_t kill_kib);
  ~RssKiller() { stop(); }
  RssKiller(const RssKiller&) = delete;
  RssKiller& operator=(const RssKiller&) = delete;
  // Stops the sampling; the resident memory (KiB) at which the process was killed, 0 when it
  // was not.
  std::size_t stop();

 private:
  std::atomic<bool> sampling_{true};
  std::atomic<std::size_t> killed_at_kib_{0};
  std::thread sampler_;
};

}  // namespace velomink::e2e
