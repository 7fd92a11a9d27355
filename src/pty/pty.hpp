#pragma once
// Pseudo-terminals and the programs started in them.
//
// open_pty() makes a master/slave pair of a given size. PtySlave::spawn() starts a program as
// the leader of a new session whose controlling terminal is the slave (setsid, TIOCSCTTY), so
// the child's process id is also its process group id and killing the group ends everything
// it left running. The master hands out a reader (any number, each its own descriptor) and
// one writer; all of them can be stopped through a StopPipe while they wait. The caller drops
// its slave after spawning: the master then reports the end of output (EIO on Linux) once
// every process holding the slave has closed it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "pty/command.hpp"

namespace velomink::pty {

struct PtyPair;
struct WinSize;
base::Result<PtyPair> open_pty(WinSize size);

struct WinSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  bool operator==(const WinSize&) const = default;
};

// How a child ended. A child killed by a signal has no exit code.
struct ExitStatus {
  std::optional<int> code;
  std::optional<std::string> signal;  // e.g. "SIGKILL"
  [[nodiscard]] bool success() const { return code == 0 && !signal; }
  // "Success", "Terminated by SIGKILL" or "Exited with code 3".
  [[nodiscard]] std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

namespace detail {
struct ChildState {
  pid_t pid = -1;
  // The process group the child leads from its spawn on. It outlives its leader: jobs the
  // child left behind are still in it after the child has been reaped.
  pid_t pgid = -1;
  std::mutex mutex;
  bool reaped = false;  // under mutex; once true the pid may belong to someone else
};
}  // namespace detail

// Kills a child from another thread. kill() and signal_process_group() do nothing once the
// child has been reaped, so a recycled process id is never signalled.
class ChildKiller {
 public:
  ChildKiller() = default;
  // SIGKILL to the child itself.
  base::Status kill() const;
  // `sig` to the child's process group (the group it leads).
  base::Status signal_process_group(int sig) const;
  // SIGKILL to the process group the child led at its spawn, whether or not the child has been
  // reaped, so that what it left running ends too. While anything is left in the group its id
  // cannot be given to another process; once nothing is, it can be: call this once, right
  // after the child's exit. An error (ESRCH) when the group is empty.
  base::Status kill_process_group() const;

 private:
  friend class Child;
  explicit ChildKiller(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChildState> state_;
};

enum class ExitCleanup {
  None,
  // Once the child has exited, SIGKILL its process group before reaping it, so background jobs
  // it left in the group end with it and the group id cannot have been reused yet.
  KillProcessGroup,
};

class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  // A child that was never waited for is killed (its whole group) and reaped here.
  ~Child();

  [[nodiscard]] std::uint32_t process_id() const { return static_cast<std::uint32_t>(state_->pid); }
  [[nodiscard]] ChildKiller killer() const { return ChildKiller(state_); }
  // Blocks until the child exits.
  base::Result<ExitStatus> wait(ExitCleanup cleanup = ExitCleanup::None);
  // The status when the child has exited, nothing while it runs.
  base::Result<std::optional<ExitStatus>> try_wait(ExitCleanup cleanup = ExitCleanup::None);

 private:
  friend class PtySlave;
  explicit Child(pid_t pid);
  base::Result<std::optional<ExitStatus>> wait_impl(bool block, ExitCleanup cleanup);
  std::shared_ptr<detail::ChildState> state_;
};

class PtyReader {
 public:
  // One read of at most buf.size() bytes: Data, End (the child side is closed), Stopped or
  // TimedOut. Interrupted reads are retried.
  base::Result<base::ReadOutcome> read(std::span<std::uint8_t> buf,
                                       const base::StopPipe* stop = nullptr,
                                       std::optional<std::chrono::milliseconds> timeout = {});
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  friend class PtyMaster;
  explicit PtyReader(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// How long a writer that found no room waits for the master's readiness before it simply tries
// again: the line discipline can consume input without waking a writer (erase characters in
// canonical mode), and a wait on readiness alone could then last for ever.
inline constexpr std::chrono::milliseconds kWriteRecheck{100};

class PtyWriter {
 public:
  // Every byte, waiting for room as long as it takes (re-checking every kWriteRecheck); fails
  // when the child's side has closed or `stop` fires.
  base::Status write_all(base::ByteView data, const base::StopPipe* stop = nullptr);
  // One write without waiting: how many bytes went in (0 when there was no room).
  base::Result<std::size_t> write_some(base::ByteView data);
  // Waits until there may be room, at most kWriteRecheck: Ready or TimedOut mean "try again",
  // HungUp that the child's side has closed, Stopped that `stop` fired.
  [[nodiscard]] base::Result<base::WaitOutcome> wait_for_room(
      const base::StopPipe* stop = nullptr) const;
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  friend class PtyMaster;
  explicit PtyWriter(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

class PtyMaster {
 public:
  [[nodiscard]] base::Result<PtyReader> clone_reader() const;
  // The writer, obtainable once: fails with "PTY writer already taken" afterwards.
  base::Result<PtyWriter> take_writer();
  base::Status resize(WinSize size) const;
  [[nodiscard]] base::Result<WinSize> size() const;
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  friend base::Result<PtyPair> open_pty(WinSize);
  explicit PtyMaster(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
  bool writer_taken_ = false;
};

class PtySlave {
 public:
  // Starts the command on this slave as described at the top of this file. Errors: the
  // program cannot be found, the working directory cannot be entered, exec fails.
  [[nodiscard]] base::Result<Child> spawn(const CommandBuilder& cmd) const;
  void close() { fd_.reset(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  friend base::Result<PtyPair> open_pty(WinSize);
  explicit PtySlave(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// A new pair at `size`. Every descriptor is close-on-exec; the master is non-blocking and all
// I/O on it waits with poll.
base::Result<PtyPair> open_pty(WinSize size);

// "SIG" and the signal's abbreviation ("SIGTERM"), or "signal N" for an unnamed one.
std::string signal_name(int sig);

}  // namespace velomink::pty
