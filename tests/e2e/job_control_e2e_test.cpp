// A job-control stop (SIGTSTP from outside, as a shell or a tool sends it) of the launcher and
// of a live session, under a shell that keeps the program in a job of its own: while stopped,
// the terminal is cooked and on its normal screen, and after SIGCONT the program has its modes
// again, draws its screen again and acts on a key.

#include <signal.h>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

bool cooked(const termios& t) {
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
}

bool raw(const termios& t) {
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// The job's process id, from the job shell's first line.
pid_t job_of(const std::string& output) {
  const auto at = output.find("JOB ");
  return at == std::string::npos ? -1 : std::stoi(output.substr(at + 4));
}

template <class Done>
bool eventually(const Done& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(JobControlE2e, StoppedLauncherGivesTheTerminalBackAndRedrawsWhenContinued) {
  TempDir config;
  VelominkInPty cli(std::vector<std::string>{},
                    {{"LANG", "C"},
                     {"LC_ALL", std::nullopt},
                     {"SHELL", "/bin/sh"},
                     {"XDG_CONFIG_HOME", config.path().string()}},
                    pty::WinSize{30, 100, 0, 0}, std::nullopt, {VELOMINK_JOB_SHELL});
  ASSERT_TRUE(cli.wait_for("JOB ", 10s)) << cli.output();
  const pid_t launcher = job_of(cli.output());
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(draws(cli, "choose a tool to launch", 0, 20s)) << cli.output();
  ASSERT_TRUE(raw(cli.modes()));

  ASSERT_EQ(::kill(launcher, SIGTSTP), 0);
  ASSERT_TRUE(cli.wait_for("STOPPED\n", 10s)) << cli.output();
  const std::string& out = cli.output();
  const std::size_t stopped_at = out.rfind("STOPPED\n");
  EXPECT_TRUE(cooked(cli.modes())) << "the stopped launcher left its terminal raw";
  const std::size_t entered = out.rfind("\x1b[?1049h", stopped_at);
  ASSERT_NE(entered, std::string::npos);
  const std::size_t left = out.find("\x1b[?1049l", entered);
  EXPECT_LT(left, stopped_at) << "the stopped launcher left the alternate screen on";

  const std::size_t from = cli.output().size();
  cli.type("\r");  // the job shell continues the launcher
  ASSERT_TRUE(cli.wait_for("CONTINUED\n", 10s, from)) << cli.output().substr(from);
  EXPECT_TRUE(eventually([&] { return raw(cli.modes()); })) << "raw mode did not come back";
  // The whole screen is drawn again, on the alternate screen.
  EXPECT_TRUE(draws(cli, "choose a tool to launch", from, 5s)) << cli.output().substr(from);
  EXPECT_NE(cli.output().find("\x1b[?1049h", from), std::string::npos);

  cli.type("q");  // acted on at once: the launcher ends
  auto st = cli.wait_exit(10s);
  ASSERT_TRUE(st) << cli.output().substr(from);
  EXPECT_EQ(st->code, 0);
}

TEST(JobControlE2e, StoppedSessionGivesTheTerminalBackAndTheChildRedrawsWhenContinued) {
  LiveApp s;
  s.launch_through = {VELOMINK_JOB_SHELL};
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_TRUE(s.local_shows("$ ")) << s.local_output();
  const pid_t session = job_of(s.local_output());
  ASSERT_GT(session, 0);
  // The child says when it is asked to redraw (a window-size signal).
  s.type_locally("trap 'echo REDRAW$((2+3))' WINCH; echo READY$((1+1))\r");
  ASSERT_TRUE(s.local_shows("READY2")) << s.local_output();
  ASSERT_TRUE(raw(s.cli->modes()));

  const std::size_t before_stop = s.local_output().size();
  ASSERT_EQ(::kill(session, SIGTSTP), 0);
  ASSERT_TRUE(s.local_shows("STOPPED\n", 10s)) << s.local_output();
  EXPECT_TRUE(cooked(s.cli->modes())) << "the stopped session left its terminal raw";
  EXPECT_NE(s.local_output().find("\x1b]2;velomink\x07", before_stop), std::string::npos)
      << "the title was not given back";

  const std::size_t from = s.local_output().size();
  s.type_locally("\r");  // the job shell continues the session
  ASSERT_TRUE(s.local_shows("CONTINUED\n", 10s)) << s.local_output().substr(from);
  EXPECT_TRUE(eventually([&] { return raw(s.cli->modes()); })) << "raw mode did not come back";
  // The status title is drawn again.
  EXPECT_TRUE(eventually([&] {
    const std::string out = s.local_output();
    for (auto at = out.find("\x1b]2;", from); at != std::string::npos;
         at = out.find("\x1b]2;", at + 1))
      if (out.compare(at, 14, "\x1b]2;velomink\x07") != 0) return true;
    return false;
  })) << "the status title did not come back";
  s.type_locally("echo AFTER$((3+4))\r");
  EXPECT_TRUE(s.local_shows("AFTER7", 5s)) << s.local_output().substr(from);
  // The shell runs its trap once it is between commands.
  EXPECT_TRUE(eventually([&] {
    return s.local_output().find("REDRAW5", from) != std::string::npos;
  })) << "the child was not asked to redraw\n"
      << s.local_output().substr(from);

  s.type_locally("exit\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.local_output().substr(from);
}

}  // namespace
}  // namespace velomink::e2e
