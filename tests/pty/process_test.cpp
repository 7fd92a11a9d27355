// The runner of helper programs with pipes: streams pumped together, environment, directory,
// process groups, time limit, start failures, and that a child inherits no descriptor but its
// standard streams whatever this process holds open.

#include "pty/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pty/process_probe.hpp"

namespace velomink::pty {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

CommandBuilder sh(const std::string& script) {
  CommandBuilder cmd("sh");
  cmd.arg("-c").arg(script);
  return cmd;
}

TEST(Process, PumpsInputOutputAndErrorTogether) {
  // More than a pipe holds on every stream at once: a runner that wrote all of the input
  // before reading would stall against a child that echoes as it reads.
  const std::string input(300000, 'x');
  ProcessOptions opts;
  opts.in = Stream::Pipe;
  opts.input = input;
  auto r = run_process(sh("cat; head -c 200000 /dev/zero >&2; exit 3"), opts);
  ASSERT_TRUE(r) << r.error().error().one_line();
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err.size(), 200000u);
  EXPECT_EQ(r->input_error, 0);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit(), (ExitStatus{3, std::nullopt}));

  auto killed = run_process(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit(), (ExitStatus{std::nullopt, "SIGKILL"}));

  // Empty piped input is end of file at once; standard input /dev/null reads nothing either.
  opts.input = {};
  auto empty = run_process(sh("wc -c"), opts);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->out, "0\n");
  auto null_in = run_process(sh("wc -c"));
  ASSERT_TRUE(null_in);
  EXPECT_EQ(null_in->out, empty->out);
}

TEST(Process, AChildThatStopsReadingIsAnInputErrorNotADeadlock) {
  const std::string input(4 << 20, 'y');
  ProcessOptions opts;
  opts.in = Stream::Pipe;
  opts.input = input;
  auto r = run_process(sh("head -c 10 >/dev/null; echo done"), opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input_error, EPIPE);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(r->exit().success());
}

TEST(Process, ArgumentsEnvironmentAndDirectory) {
  auto cmd = sh("printf '%s|%s|%s|%s' \"$0\" \"$1\" \"$VM_PROCESS_TEST\" \"$PWD\"");
  cmd.arg("zero").arg("one two").env("VM_PROCESS_TEST", "set").cwd("/tmp");
  auto r = run_process(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "zero|one two|set|/tmp");

  cmd.env_remove("VM_PROCESS_TEST");
  r = run_process(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "zero|one two||/tmp");
}

// The GUI host's link addresses and tokens are this process's own: whatever a program is
// started for, it never finds them, while the rest of the environment passes on.
TEST(Process, TheGuiLinkVariablesReachNoProgram) {
  const char* gui[] = {"VELOMINK_GUI_STATE_ADDR", "VELOMINK_GUI_STATE_TOKEN",
                       "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR",
                       "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"};
  for (const char* name : gui) ::setenv(name, "secret", 1);
  ::setenv("VM_PROCESS_KEPT", "kept", 1);
  CommandBuilder cmd("env");
  auto r = run_process(cmd);
  for (const char* name : gui) ::unsetenv(name);
  ::unsetenv("VM_PROCESS_KEPT");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.find("secret"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("VELOMINK_GUI_"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("VM_PROCESS_KEPT=kept\n"), std::string::npos);
  EXPECT_EQ(cmd.get_env("VELOMINK_GUI_STATE_TOKEN"), std::nullopt);
}

// A window of standard output: the bytes before it are dropped as they come, the child is
// stopped once the window is full, and a window past the end keeps nothing.
TEST(Process, AWindowOfTheOutput) {
  std::string all;
  for (int i = 1; i <= 200'000; ++i) all += std::to_string(i) + "\n";
  auto cmd = sh("seq 1 200000");
  ProcessOptions options;
  options.out_skip = 500'000;
  options.max_out = 1000;
  auto r = run_process(cmd, options);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->out_cut);
  EXPECT_EQ(r->out_skipped, 500'000u);
  ASSERT_GT(r->out.size(), 1000u);
  EXPECT_EQ(r->out, all.substr(500'000, r->out.size()));

  options.max_out.reset();
  options.out_skip = all.size() - 7;
  r = run_process(cmd, options);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->out_cut);
  EXPECT_EQ(r->out, "200000\n");
  EXPECT_EQ(r->exit().code, 0);
  options.out_skip = all.size() + 1;
  r = run_process(cmd, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->out_skipped, all.size());
}

TEST(Process, ProcessGroupAndSessionAsAsked) {
  const pid_t own_group = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  struct Case {
    ProcessGroup group;
    bool own_group_kept;
    bool own_session_kept;
  };
  const Case cases[] = {
      {ProcessGroup::Inherit, true, true},
      {ProcessGroup::NewGroup, false, true},
      {ProcessGroup::NewSession, false, false},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.group = c.group;
    auto r =
        run_process(sh("read -r _ _ _ _ pgrp sid _ < /proc/$$/stat; echo \"$$ $pgrp $sid\""), opts);
    ASSERT_TRUE(r);
    std::istringstream in(r->out);
    long pid = 0, pgrp = 0, sid = 0;
    in >> pid >> pgrp >> sid;
    SCOPED_TRACE(r->out);
    EXPECT_EQ(pgrp == own_group, c.own_group_kept);
    EXPECT_EQ(sid == own_session, c.own_session_kept);
    if (!c.own_group_kept) {
      EXPECT_EQ(pgrp, pid);
    }
    if (!c.own_session_kept) {
      EXPECT_EQ(sid, pid);
    }
  }
}

TEST(Process, TimeLimitKillsTheChildAndItsGroup) {
  ProcessOptions opts;
  opts.group = ProcessGroup::NewGroup;
  // The background job holds the output pipe too: the runner must not wait for it. A limit
  // that ran out before the shell said which job it started shows nothing about the group, so
  // the limit is doubled until the shell has had time to say it.
  std::optional<ProcessRun> r;
  for (auto limit = 2s; limit <= 32s; limit *= 2) {
    opts.time_limit = limit;
    const auto t0 = std::chrono::steady_clock::now();
    auto run = run_process(sh("sleep 600 & echo \"bg=$!\"; sleep 600"), opts);
    ASSERT_TRUE(run);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit + 60s)
        << "the runner waited for the job";
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit().signal, "SIGKILL");
    r = std::move(*run);
    if (r->out.ends_with('\n')) break;
  }
  ASSERT_EQ(r->out.rfind("bg=", 0), 0u) << r->out;
  EXPECT_TRUE(testing::process_gone(std::stoi(r->out.substr(3))));

  // Within its limit a child runs to its end as usual.
  opts.time_limit = 30s;
  auto quick = run_process(sh("echo ok"), opts);
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_EQ(quick->out, "ok\n");
}

// A watch hears of the child between its start and its reaping: when it is told of the end,
// the child is still unreaped (a zombie), so its pid and group id cannot be anyone else's yet;
// a watch that ends the child's group early ends the run too.
TEST(Process, AWatchHoldsThePidFromTheStartUntilTheReaping) {
  struct Watch final : ChildWatch {
    pid_t started_pid = 0;
    pid_t ending_pid = 0;
    char state_at_end = '?';
    void started(pid_t pid) override { started_pid = pid; }
    void ending(pid_t pid) override {
      ending_pid = pid;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size()) state_at_end = line[close + 2];
    }
  } watch;
  ProcessOptions opts;
  opts.group = ProcessGroup::NewSession;
  opts.watch = &watch;
  auto r = run_process(sh("echo $$"), opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::to_string(watch.started_pid) + "\n", r->out);
  EXPECT_EQ(watch.ending_pid, watch.started_pid);
  EXPECT_EQ(watch.state_at_end, 'Z');
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(watch.started_pid)));  // reaped by the run
}

// A run that ends with the child: what the child wrote is all read, and a background job that
// still holds the pipes holds the run no longer. A watch may take the exited child, unreaped,
// with the pipes; without one the run reaps it and lets go of them.
TEST(Process, ARunThatEndsWithTheChildLeavesItsJobRunning) {
  struct Watch final : ChildWatch {
    pid_t ending_pid = 0;
    pid_t kept_pid = 0;
    base::UniqueFd out, err;
    bool take = true;
    void started(pid_t) override {}
    void ending(pid_t pid) override { ending_pid = pid; }
    bool lingering(pid_t pid, base::UniqueFd& o, base::UniqueFd& e) override {
      if (!take) return false;
      kept_pid = pid;
      out = std::move(o);
      err = std::move(e);
      return true;
    }
  };
  auto state_of = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
  };
  for (const bool take : {true, false}) {
    SCOPED_TRACE(take ? "a watch that takes the child" : "a watch that does not");
    Watch watch;
    watch.take = take;
    ProcessOptions opts;
    opts.group = ProcessGroup::NewSession;
    opts.end = RunEnd::ChildExit;
    opts.watch = &watch;
    // More than a pipe holds, written while the job already holds the pipes.
    auto r = run_process(
        sh("sleep 600 & echo \"$!\" >&2; head -c 300000 /dev/zero; echo err-end >&2; exit 4"),
        opts);
    ASSERT_TRUE(r) << r.error().error().one_line();
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_TRUE(r->err.ends_with("\nerr-end\n")) << r->err;
    EXPECT_EQ(r->exit(), (ExitStatus{4, std::nullopt}));
    const pid_t job = std::stoi(r->err);
    EXPECT_EQ(::kill(job, 0), 0) << "the job was ended";
    if (take) {
      EXPECT_EQ(watch.ending_pid, 0);
      ASSERT_NE(watch.kept_pid, 0);
      EXPECT_EQ(state_of(watch.kept_pid), 'Z');
      EXPECT_TRUE(watch.out && watch.err);
      // The group is still the child's: ending it ends the job.
      ::kill(-watch.kept_pid, SIGKILL);
      int status = 0;
      EXPECT_EQ(::waitpid(watch.kept_pid, &status, 0), watch.kept_pid);
    } else {
      EXPECT_NE(watch.ending_pid, 0);
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(watch.ending_pid)));
      ::kill(job, SIGKILL);
    }
    EXPECT_TRUE(testing::process_gone(job));
  }
  // Without a job the run ends as it always did.
  ProcessOptions opts;
  opts.end = RunEnd::ChildExit;
  auto plain = run_process(sh("echo out; echo err >&2"), opts);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->out, "out\n");
  EXPECT_EQ(plain->err, "err\n");
}

TEST(Process, StartFailuresCarryTheSystemError) {
  struct Case {
    CommandBuilder command;
    int expected;
  };
  CommandBuilder no_dir("/bin/true");
  no_dir.cwd("/nonexistent/velomink");
  // A file that is not executable.
  const fs::path plain =
      fs::temp_directory_path() / ("vm-process-plain-" + std::to_string(::getpid()));
  std::ofstream(plain) << "not a program\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // Only absolute PATH entries are searched, never ones relative to some directory.
  CommandBuilder relative_path("true");
  relative_path.env("PATH", "usr/bin:bin").cwd("/");
  const Case cases[] = {
      {CommandBuilder("velomink-no-such-program"), ENOENT},
      {relative_path, ENOENT},
      {no_dir, ENOENT},
      {CommandBuilder(plain.string()), EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.program());
    auto r = run_process(c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, ProcessError::Stage::Start);
    EXPECT_EQ(r.error().os_error, c.expected);
  }
  fs::remove(plain);
  const ProcessError missing{ProcessError::Stage::Start, ENOENT};
  EXPECT_EQ(missing.error().one_line(), "No such file or directory (os error 2)");
}

// Descriptors this process holds that a child must never see: a connected socket pair and a
// listening TCP socket (as a relay connection would be) and a plain file, none close-on-exec.
struct OpenInParent {
  int pair[2] = {-1, -1};
  int listener = -1;
  int file = -1;
  OpenInParent() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    file = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(file, 0);
  }
  ~OpenInParent() {
    for (int fd : {pair[0], pair[1], listener, file})
      if (fd >= 0) ::close(fd);
  }
};

TEST(Process, ChildrenSeeOnlyTheirStandardStreamsWhateverTheParentHolds) {
  OpenInParent held;
  // The descriptors of the `sh` that runs the script, not of a program it starts. `ls` alone:
  // in a pipeline the shell itself holds the pipe's read end until it has started the next
  // command, and `ls` may look before that. The trailing `:` keeps the shell from replacing
  // itself with `ls`, which would list `ls`'s own directory stream.
  const std::string list = "ls /proc/$$/fd; :";
  // The shapes the callers use: the status poller's `ps` (output captured, the rest /dev/null),
  // a captured curl or git run (both outputs captured), git with a patch on standard input in
  // a session of its own, and curl's download with every stream inherited.
  struct Shape {
    const char* name;
    ProcessOptions options;
  };
  ProcessOptions ps_shape;
  ps_shape.err = Stream::Null;
  ProcessOptions captured;
  ProcessOptions git_patch;
  git_patch.in = Stream::Pipe;
  git_patch.input = "patch";
  git_patch.group = ProcessGroup::NewSession;
  const Shape shapes[] = {{"ps", ps_shape}, {"captured", captured}, {"git with input", git_patch}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto r = run_process(sh(list), shape.options);
    ASSERT_TRUE(r) << r.error().error().one_line();
    EXPECT_EQ(r->out, "0\n1\n2\n");
  }

  // Inherited streams: the listing goes to a file the shell makes its standard output for good
  // (a redirection of the one command would keep the old one open in the shell meanwhile).
  const fs::path out = fs::temp_directory_path() / ("vm-process-fds-" + std::to_string(::getpid()));
  ProcessOptions inherited;
  inherited.in = inherited.out = inherited.err = Stream::Inherit;
  auto r = run_process(sh("exec > '" + out.string() + "'; " + list), inherited);
  ASSERT_TRUE(r);
  std::ifstream in(out);
  std::string listing((std::istreambuf_iterator<char>(in)), {});
  fs::remove(out);
  EXPECT_EQ(listing, "0\n1\n2\n");

  // The real `ps` of the status poller runs through the same runner and lists this process.
  CommandBuilder ps("ps");
  ps.args({"-ax", "-o", "pid=", "-o", "ppid=", "-o", "%cpu=", "-o", "rss="});
  auto listed = run_process(ps, ps_shape);
  ASSERT_TRUE(listed) << listed.error().error().one_line();
  EXPECT_NE((" " + listed->out).find(" " + std::to_string(::getpid()) + " "), std::string::npos);
}

// Another thread of this process opening descriptors without close-on-exec (as a library may)
// while children start: none of them reaches a child, however the start and the open
// interleave, so the child must shed what it holds itself rather than rely on what was
// marked before it started.
TEST(Process, DescriptorsAnotherThreadOpensWhileChildrenStartNeverReachThem) {
  std::atomic<bool> stop{false};
  std::thread opener([&] {
    while (!stop) {
      int fds[8];
      for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY);
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  });
  std::string leaked;
  int started = 0;
  for (; started < 150 && leaked.empty(); ++started) {
    auto r = run_process(sh("ls /proc/$$/fd; :"), {});
    if (!r) {
      leaked = r.error().error().one_line();
    } else if (r->out != "0\n1\n2\n") {
      leaked = r->out;
    }
  }
  stop = true;
  opener.join();
  EXPECT_EQ(leaked, "") << "child " << started << " of 150";
}

}  // namespace
}  // namespace velomink::pty
