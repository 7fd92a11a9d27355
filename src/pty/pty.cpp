/*
 * Opens pseudo-terminal pairs, starts programs on the slave end and follows each child until it is
 * reaped. spawn() forks, and the new process reports a failed setup step over a close-on-exec
 * pipe, so a pipe that ends without a message means that exec succeeded. A Child and the killers
 * made from it share one ChildState, whose mutex orders the killers' signals against the reap in
 * wait_impl. The reader and the writer each hold a duplicate of the master's non-blocking
 * descriptor and wait for data or room as a separate step.
 */
#include "pty/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/program_path.hpp"

namespace velomink::pty {

std::string ExitStatus::describe() const {
  if (signal) return "Terminated by " + *signal;
  if (code.value_or(0) == 0) return "Success";
  return fmt::format("Exited with code {}", *code);
}

std::string signal_name(int sig) {
  if (const char* abbrev = sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return fmt::format("signal {}", sig);
}

// --- children ---

base::Status ChildKiller::kill() const {
  if (!state_) return base::fail("no child");
  std::lock_guard lock(state_->mutex);
  // wait_impl reaps and sets this flag under the same mutex, so the pid cannot change hands
  // between the test and the kill. A reaped child counts as success.
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) != 0) return std::unexpected(base::last_os_error());
  return {};
}

base::Status ChildKiller::signal_process_group(int sig) const {
  if (!state_) return base::fail("no child");
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return {};
  if (::kill(-state_->pid, sig) != 0) return std::unexpected(base::last_os_error());
  return {};
}

base::Status ChildKiller::kill_process_group() const {
  if (!state_) return base::fail("no child");
  // Under the lock the child is either not reaped yet (its zombie holds the group's id) or
  // reaped for good; either way the id is the one from the spawn.
  std::lock_guard lock(state_->mutex);
  // Negating an unset pgid of -1 would signal process 1, and 0 would mean the caller's own group.
  if (state_->pgid <= 0) return base::fail("no process group");
  if (::kill(-state_->pgid, SIGKILL) != 0) return std::unexpected(base::last_os_error());
  return {};
}

Child::Child(pid_t pid) : state_(std::make_shared<detail::ChildState>()) {
  state_->pid = pid;
  state_->pgid = pid;  // spawned as a new session's leader
}

Child::~Child() {
  if (!state_) return;  // moved from
  bool reaped;
  {
    std::lock_guard lock(state_->mutex);
    reaped = state_->reaped;
  }
  if (reaped) return;
  ::kill(-state_->pid, SIGKILL);
  ::kill(state_->pid, SIGKILL);
  [[maybe_unused]] auto r = wait_impl(true, ExitCleanup::None);
}

base::Result<ExitStatus> Child::wait(ExitCleanup cleanup) {
  auto r = wait_impl(true, cleanup);
  if (!r) return std::unexpected(std::move(r).error());
  // With `block` set, waitid comes back without an error only for an exited child, so the optional
  // holds a status and both dereferences are valid.
  return std::move(**r);
}

base::Result<std::optional<ExitStatus>> Child::try_wait(ExitCleanup cleanup) {
  return wait_impl(false, cleanup);
}

base::Result<std::optional<ExitStatus>> Child::wait_impl(bool block, ExitCleanup cleanup) {
  {
    // The lock is released before the wait below, so that a killer can still signal the child
    // while another thread blocks here.
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return base::fail("child was already waited for");
  }
  // Wait without reaping first: while the zombie exists its pid (and group id) stays ours.
  siginfo_t info{};
  for (;;) {
    // With WNOHANG, waitid also returns 0 while the child still runs; a si_pid left at 0 is what
    // tells the two cases apart.
    info.si_pid = 0;
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, options) == 0) break;
    if (errno == EINTR) continue;
    return std::unexpected(base::last_os_error());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};  // still running

  // Held from here until `reaped` is set, so a killer sees either the zombie, whose pid is still
  // taken, or the flag.
  std::lock_guard lock(state_->mutex);
  if (cleanup == ExitCleanup::KillProcessGroup) ::kill(-state_->pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(state_->pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  state_->reaped = true;
  ExitStatus st;
  if (WIFSIGNALED(wstatus)) {
    st.signal = signal_name(WTERMSIG(wstatus));
  } else {
    st.code = WEXITSTATUS(wstatus);
  }
  return std::optional<ExitStatus>(std::move(st));
}

// --- master side ---

base::Result<PtyReader> PtyMaster::clone_reader() const {
  auto d = fd_.duplicate();
  if (!d) return std::unexpected(std::move(d).error());
  return PtyReader(std::move(*d));
}

base::Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return base::fail("PTY writer already taken");
  auto d = fd_.duplicate();
  if (!d) return std::unexpected(std::move(d).error());
  writer_taken_ = true;
  return PtyWriter(std::move(*d));
}

namespace {

winsize to_winsize(WinSize s) {
  winsize w{};
  w.ws_row = s.rows;
  w.ws_col = s.cols;
  w.ws_xpixel = s.pixel_width;
  w.ws_ypixel = s.pixel_height;
  return w;
}

}  // namespace

base::Status PtyMaster::resize(WinSize size) const {
  winsize w = to_winsize(size);
  if (::ioctl(fd_.get(), TIOCSWINSZ, &w) != 0) return std::unexpected(base::last_os_error());
  return {};
}

base::Result<WinSize> PtyMaster::size() const {
  winsize w{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &w) != 0) return std::unexpected(base::last_os_error());
  return WinSize{w.ws_row, w.ws_col, w.ws_xpixel, w.ws_ypixel};
}

base::Result<base::ReadOutcome> PtyReader::read(std::span<std::uint8_t> buf,
                                                const base::StopPipe* stop,
                                                std::optional<std::chrono::milliseconds> timeout) {
  // Linux fails a master read with EIO once no process holds the slave; the last argument turns
  // that into End.
  return base::read_some(fd_.get(), buf, stop, timeout, /*eio_is_end=*/true);
}

base::Result<std::size_t> PtyWriter::write_some(base::ByteView data) {
  for (;;) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The master is non-blocking, so a full buffer shows up as EAGAIN; the 0 sends write_all to
    // wait_for_room.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return std::unexpected(base::last_os_error());
  }
}

base::Result<base::WaitOutcome> PtyWriter::wait_for_room(const base::StopPipe* stop) const {
  return base::wait_fd(fd_.get(), /*for_write=*/true, stop, kWriteRecheck);
}

base::Status PtyWriter::write_all(base::ByteView data, const base::StopPipe* stop) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = write_some(data.subspan(done));
    if (!n) return std::unexpected(std::move(n).error());
    done += *n;
    // Progress leads straight to another write; only a write that took nothing waits. Of 10 bytes,
    // 6 may go in, then 0, then the last 4 after a wait. Ready and TimedOut both loop back.
    if (done == data.size() || *n > 0) continue;
    auto w = wait_for_room(stop);
    if (!w) return std::unexpected(std::move(w).error());
    if (*w == base::WaitOutcome::Stopped) return base::fail("write stopped");
    if (*w == base::WaitOutcome::HungUp)
      return base::fail("the other side of the descriptor has closed");
  }
  return {};
}

base::Result<PtyPair> open_pty(WinSize size) {
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(base::last_os_error("posix_openpt failed"));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::unexpected(base::last_os_error("unlockpt failed"));
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0)
    return std::unexpected(base::last_os_error("ptsname failed"));
  // Without O_NOCTTY the slave could become this process's own controlling terminal, if it leads a
  // session that has none, and the child's TIOCSCTTY would then fail.
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(base::last_os_error(fmt::format("failed to open {}", name)));
  winsize w = to_winsize(size);
  if (::ioctl(slave.get(), TIOCSWINSZ, &w) != 0)
    return std::unexpected(base::last_os_error("failed to set the PTY size"));
  // The flag belongs to the master's open file; the slave was opened separately, so the child's
  // standard streams stay blocking.
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(base::last_os_error());
  return PtyPair{PtyMaster(std::move(master)), PtySlave(std::move(slave))};
}

// --- spawning ---

namespace {

enum SpawnStage : int { kStageChdir = 1, kStageExec = 2, kStageTerminal = 3 };

// errno is stored before the write can change it. _exit skips the exit handlers and the stdio
// buffers copied from the parent, which must not run or be flushed a second time.
[[noreturn]] void child_fail(int report_fd, int stage) {
  int msg[2] = {stage, errno};
  [[maybe_unused]] auto r = ::write(report_fd, msg, sizeof msg);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(int slave, int report_fd, const char* path, char* const* argv,
                             char* const* envp, const char* dir) {
  // A blocked mask and ignored signals both survive execve, so each is undone here.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  }
  // setsid makes the pid the group id that Child relies on, and TIOCSCTTY needs a session leader
  // without a controlling terminal, so it has to come second.
  if (setsid() < 0) child_fail(report_fd, kStageTerminal);
  if (ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(report_fd, kStageTerminal);
  for (int target = 0; target <= 2; ++target) {
    // dup2 onto the same number does nothing and would leave close-on-exec set, closing that
    // stream at exec; the copies dup2 makes on other numbers do not carry the flag.
    if (slave == target) {
      if (fcntl(slave, F_SETFD, 0) != 0) child_fail(report_fd, kStageTerminal);
    } else if (dup2(slave, target) < 0) {
      child_fail(report_fd, kStageTerminal);
    }
  }
  // Nothing this process happens to have open leaks into the program.
  close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The descriptors above 2 were only marked close-on-exec, not closed, so report_fd still works
  // for a failure here or in execve.
  if (dir && chdir(dir) != 0) child_fail(report_fd, kStageChdir);
  execve(path, argv, envp);
  child_fail(report_fd, kStageExec);
}

}  // namespace

base::Result<Child> PtySlave::spawn(const CommandBuilder& cmd) const {
  if (!fd_) return base::fail("PTY slave is closed");
  auto resolved = find_program(cmd);
  if (!resolved) return std::unexpected(std::move(resolved).error());

  // Everything the child needs is built before fork: the child may not allocate.
  std::vector<std::string> env_strings = cmd.environment();
  std::vector<char*> argv;
  for (const auto& a : cmd.argv()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers lead into env_strings, and those in argv into `cmd`, so neither may change
  // before the fork.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = resolved->native();
  std::string dir = cmd.cwd() ? cmd.cwd()->native() : std::string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(base::last_os_error());
  base::UniqueFd report_read(report[0]);
  base::UniqueFd report_write(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(base::last_os_error("fork failed"));
  if (pid == 0) {
    exec_child(fd_.get(), report_write.get(), path.c_str(), argv.data(), envp.data(),
               cmd.cwd() ? dir.c_str() : nullptr);
  }
  // With this copy left open, the read below would never reach its end after a successful exec.
  report_write.reset();
  Child child(pid);

  int msg[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof msg) {
    ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == 0) return child;  // exec succeeded: the pipe closed with it

  // Reaps the child, which exits by itself after its report; its status of 127 adds nothing to the
  // message.
  [[maybe_unused]] auto ended = child.wait();
  base::Error cause = base::os_error(msg[1]);
  switch (msg[0]) {
    case kStageChdir:
      return std::unexpected(
          std::move(cause).context(fmt::format("failed to change directory to {}", dir)));
    case kStageExec:
      return std::unexpected(std::move(cause).context(fmt::format("failed to execute {}", path)));
    default:
      return std::unexpected(
          std::move(cause).context("failed to make the PTY the controlling terminal"));
  }
}

}  // namespace velomink::pty
