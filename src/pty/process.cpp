#include "pty/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/program_path.hpp"

namespace velomink::pty {

namespace {

using Fd = base::UniqueFd;
using Clock = std::chrono::steady_clock;

// The search path when the child's environment has none.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// Owns the two posix_spawn descriptions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) ::posix_spawnattr_destroy(&attr);
  }
};

// One standard stream of the child: `pipe_end` is the child's end of its pipe (for Pipe).
int add_stream(posix_spawn_file_actions_t& actions, Stream how, int target, int pipe_end) {
  switch (how) {
    case Stream::Inherit:
      return 0;
    case Stream::Pipe:
      return ::posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
    case Stream::Null:
      return ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  return EINVAL;
}

struct ChildEnds {
  int in = -1;
  int out = -1;
  int err = -1;
};

std::expected<pid_t, int> spawn(const CommandBuilder& command, const ProcessOptions& options,
                                const ChildEnds& ends) {
  const auto path_env = command.get_env("PATH");
  auto program = base::resolve_program(command.program(), path_env ? *path_env : kDefaultPath);
  if (!program) return std::unexpected(ENOENT);

  // Everything the child needs is built before the start.
  std::vector<char*> argv;
  for (const auto& a : command.argv()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = command.environment();
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc = ::posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return std::unexpected(rc);
  setup.actions_ready = true;
  rc = ::posix_spawnattr_init(&setup.attr);
  if (rc != 0) return std::unexpected(rc);
  setup.attr_ready = true;

  if (rc == 0) rc = add_stream(setup.actions, options.in, 0, ends.in);
  if (rc == 0) rc = add_stream(setup.actions, options.out, 1, ends.out);
  if (rc == 0) rc = add_stream(setup.actions, options.err, 2, ends.err);
  if (rc == 0 && command.cwd())
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd()->c_str());
  // The standard streams are all the child gets: nothing else of ours reaches the program.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here; the child must not inherit that
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::NewSession) flags |= POSIX_SPAWN_SETSID;
  if (options.group == ProcessGroup::NewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&setup.attr, flags);
  if (rc != 0) return std::unexpected(rc);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

// The milliseconds poll may wait before `deadline` (-1: no deadline).
int poll_wait(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
}

class Pump {
 public:
  Pump(Fd in, Fd out, Fd err, std::string_view input, std::uint64_t out_skip)
      : in_(std::move(in)),
        out_(std::move(out)),
        err_(std::move(err)),
        input_(input),
        out_skip_(out_skip) {
    if (in_ && input_.empty()) in_.reset();
    if (in_) ::fcntl(in_.get(), F_SETFL, ::fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
  }

  [[nodiscard]] bool open() const { return in_ || out_ || err_; }
  void close_all() {
    in_.reset();
    out_.reset();
    err_.reset();
  }

  // One wait and what it brought: false on a timed-out wait, else true; the errno of a
  // failed poll as the error.
  // With `stop`, a stop that fires ends the wait (`stopped` is then set). With `exit_fd` (a
  // pidfd, or -1), `exited` is set once the child has exited.
  std::expected<bool, int> step(ProcessRun& run, int wait_ms, const base::StopPipe* stop,
                                int exit_fd, bool& exited) {
    std::array<pollfd, 5> pfds{};
    std::array<int, 3> slot{-1, -1, -1};  // out, err, in
    nfds_t n = 0;
    if (out_) slot[0] = static_cast<int>(n), pfds[n++] = {out_.get(), POLLIN, 0};
    if (err_) slot[1] = static_cast<int>(n), pfds[n++] = {err_.get(), POLLIN, 0};
    if (in_) slot[2] = static_cast<int>(n), pfds[n++] = {in_.get(), POLLOUT, 0};
    const nfds_t stop_slot = n;
    if (stop) pfds[n++] = {stop->wait_fd(), POLLIN, 0};
    const nfds_t exit_slot = n;
    if (exit_fd >= 0) pfds[n++] = {exit_fd, POLLIN, 0};
    const int ready = ::poll(pfds.data(), n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) return true;
      return std::unexpected(errno);
    }
    if (ready == 0) return false;
    if (stop && pfds[stop_slot].revents != 0) {
      run.stopped = true;
      return true;
    }
    if (slot[0] >= 0 && pfds[slot[0]].revents != 0) drain_out(run);
    if (slot[1] >= 0 && pfds[slot[1]].revents != 0) drain(err_, run.err);
    if (slot[2] >= 0 && pfds[slot[2]].revents != 0) feed(run);
    if (exit_fd >= 0 && pfds[exit_slot].revents != 0) exited = true;
    return true;
  }

  // Once the child has exited: reads what its pipes hold now and no more (whatever arrives
  // later comes from someone who still holds them), and closes those that have reached
  // their end. The child's input goes.
  void drain_ready(ProcessRun& run) {
    // A child that ended before it took all of its input stopped reading, as a write would
    // have found.
    if (in_ && written_ < input_.size()) run.input_error = EPIPE;
    in_.reset();
    read_ready(out_, true, run);
    read_ready(err_, false, run);
  }

  // The output and error pipes still open.
  void take_output(Fd& out, Fd& err) {
    out = std::move(out_);
    err = std::move(err_);
  }

 private:
  void drain(Fd& fd, std::string& sink) {
    const ssize_t r = ::read(fd.get(), buf_.data(), buf_.size());
    if (r > 0) {
      sink.append(buf_.data(), static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }

  // As drain, with the bytes before the window dropped as they come.
  void drain_out(ProcessRun& run) {
    const ssize_t r = ::read(out_.get(), buf_.data(), buf_.size());
    if (r > 0) {
      keep_out(run, static_cast<std::size_t>(r));
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      out_.reset();
    }
  }

  void keep_out(ProcessRun& run, std::size_t n) {
    const auto dropped = static_cast<std::size_t>(std::min<std::uint64_t>(n, out_skip_));
    out_skip_ -= dropped;
    run.out_skipped += dropped;
    run.out.append(buf_.data() + dropped, n - dropped);
  }

  // Reads the bytes `fd` holds now into standard output (`is_out`) or error, then closes it
  // when nobody holds its other end any more.
  void read_ready(Fd& fd, bool is_out, ProcessRun& run) {
    if (!fd) return;
    int avail = 0;
    if (::ioctl(fd.get(), FIONREAD, &avail) != 0) avail = 0;
    auto left = static_cast<std::size_t>(std::max(avail, 0));
    while (left > 0) {
      const ssize_t r = ::read(fd.get(), buf_.data(), std::min(left, buf_.size()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      const auto n = static_cast<std::size_t>(r);
      if (is_out)
        keep_out(run, n);
      else
        run.err.append(buf_.data(), n);
      left -= n;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) == 0) fd.reset();
  }

  void feed(ProcessRun& run) {
    const ssize_t w = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
    if (w > 0) {
      written_ += static_cast<std::size_t>(w);
      if (written_ == input_.size()) in_.reset();
    } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
      run.input_error = errno;  // EPIPE: the child stopped reading; SIGPIPE is ignored
      in_.reset();
    }
  }

  Fd in_, out_, err_;
  std::string_view input_;
  std::size_t written_ = 0;
  std::uint64_t out_skip_ = 0;
  std::array<char, 65536> buf_{};
};

// Whether the child has exited, leaving it unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// The status waitpid would report for the exit `info` describes.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return info.si_status | 0x80;
    default:
      return info.si_status;
  }
}

void kill_child(pid_t pid, ProcessGroup group) {
  if (group != ProcessGroup::Inherit) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Reaps the child; with a deadline, kills it once the deadline passes. The exit is first
// waited for without reaping, so that a watch can let go of the pid while it is still the
// child's.
std::expected<int, int> reap(pid_t pid, const std::optional<Clock::time_point>& deadline,
                             ProcessGroup group, bool& timed_out, ChildWatch* watch) {
  for (;;) {
    const int options = WEXITED | WNOWAIT | (deadline && !timed_out ? WNOHANG : 0);
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (info.si_pid == pid) {
      if (watch != nullptr) watch->ending(pid);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(errno);
      return status;
    }
    if (Clock::now() >= *deadline) {
      timed_out = true;
      kill_child(pid, group);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ExitStatus exit_status_from_wait(int wait_status) {
  ExitStatus st;
  if (WIFSIGNALED(wait_status)) {
    st.signal = signal_name(WTERMSIG(wait_status));
  } else {
    st.code = WEXITSTATUS(wait_status);
  }
  return st;
}

ExitStatus ProcessRun::exit() const {
  return exit_status_from_wait(wait_status);
}

base::Error ProcessError::error() const {
  return base::os_error(os_error);
}

std::expected<ProcessRun, ProcessError> run_process(const CommandBuilder& command,
                                                    const ProcessOptions& options) {
  const auto start_failed = [](int err) {
    return std::unexpected(ProcessError{ProcessError::Stage::Start, err});
  };
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.in == Stream::Pipe) {
    // A child that stops reading must turn our write into EPIPE, not end this process.
    static std::once_flag sigpipe_ignored;
    std::call_once(sigpipe_ignored, [] { std::signal(SIGPIPE, SIG_IGN); });
  }
  if (options.in == Stream::Pipe)
    if (int e = make_pipe(in_r, in_w)) return start_failed(e);
  if (options.out == Stream::Pipe)
    if (int e = make_pipe(out_r, out_w)) return start_failed(e);
  if (options.err == Stream::Pipe)
    if (int e = make_pipe(err_r, err_w)) return start_failed(e);

  const auto started = Clock::now();
  auto pid = spawn(command, options, {in_r.get(), out_w.get(), err_w.get()});
  if (!pid) return start_failed(pid.error());
  if (options.watch != nullptr) options.watch->started(*pid);
  // Only the child holds its ends now: end of output comes when it (and whatever it left
  // running with them) closes them.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = started + *options.time_limit;

  ProcessRun run;
  Pump pump(std::move(in_w), std::move(out_r), std::move(err_r), options.input, options.out_skip);
  // Readable once the child has exited; without one (a kernel before pidfds) the exit is
  // looked for between short waits.
  const bool until_exit = options.end == RunEnd::ChildExit;
  Fd exit_fd;
  if (until_exit) exit_fd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  bool exited = false;
  int pump_error = 0;
  while (pump.open()) {
    if (deadline && Clock::now() >= *deadline) {
      run.timed_out = true;
      kill_child(*pid, options.group);
      break;
    }
    int wait_ms = poll_wait(deadline);
    if (until_exit && !exit_fd) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    auto stepped = pump.step(run, wait_ms, options.stop, exit_fd.get(), exited);
    if (!stepped) {
      pump_error = stepped.error();
      break;
    }
    if (until_exit && !exit_fd && !exited) exited = has_exited(*pid);
    if (exited) {
      pump.drain_ready(run);
      if (options.max_out && run.out.size() > *options.max_out) run.out_cut = true;
      break;
    }
    if (run.stopped) {
      kill_child(*pid, options.group);
      break;
    }
    if (options.max_out && run.out.size() > *options.max_out) {
      run.out_cut = true;
      kill_child(*pid, options.group);
      break;
    }
  }
  if (exited && pump.open() && pump_error == 0) {
    // Something the child left running holds its pipes: the watch may take it all over, so
    // that the group stays one it can end.
    Fd out, err;
    pump.take_output(out, err);
    if (options.watch != nullptr && options.watch->lingering(*pid, out, err)) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT) != 0)
        if (errno != EINTR) return std::unexpected(ProcessError{ProcessError::Stage::Wait, errno});
      run.wait_status = wait_status_of(info);
      return run;
    }
  }
  // A descendant may still hold a pipe after a time-out, a stop or the child's exit: nothing
  // more is read from it.
  pump.close_all();

  auto status = reap(*pid, deadline, options.group, run.timed_out, options.watch);
  if (!status) return std::unexpected(ProcessError{ProcessError::Stage::Wait, status.error()});
  if (pump_error != 0) return std::unexpected(ProcessError{ProcessError::Stage::Pump, pump_error});
  run.wait_status = *status;
  return run;
}

}  // namespace velomink::pty
