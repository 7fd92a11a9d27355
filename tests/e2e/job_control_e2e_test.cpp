// A job-control stop (SIGTSTP from outside, as a shell or a tool sends it) of the launcher and
// of a live session, under a shell that keeps the program in a job of its own: while stopped,
// the terminal is cooked and on its normal screen with none of the child's modes left on, and
// after SIGCONT the program has its modes and the child's again, the child's whole screen is
// drawn again over the shell's lines and the program acts on a key.

#include <signal.h>

#include <fstream>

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

// A stand-in for an agent: it switches on modes of the kinds agents use and repaints its screen
// only when its width really changes, as agents that lay out by their width and write nothing
// for an unchanged output do.
constexpr std::string_view kAgentModesOn =
    "\\033[?1049h\\033[?1003h\\033[?1006h\\033[?2004h\\033[?25l\\033[>1u\\033[>4;2m"
    "\\033[?2031h\\033[1 q";
const std::vector<std::pair<std::string, std::string>> kAgentModes = {
    // what switches it off, what switches it on again
    {"\x1b[?1049l", "\x1b[?1049h"}, {"\x1b[?1003l", "\x1b[?1003h"}, {"\x1b[?1006l", "\x1b[?1006h"},
    {"\x1b[?2004l", "\x1b[?2004h"}, {"\x1b[?25h", "\x1b[?25l"},     {"\x1b[<1u", "\x1b[>1u"},
    {"\x1b[>4m", "\x1b[>4;2m"},     {"\x1b[?2031l", "\x1b[?2031h"}, {"\x1b[0 q", "\x1b[1 q"},
};

TEST(JobControlE2e, StoppedSessionGivesTheChildsModesBackAndPutsItsScreenBackWhole) {
  TempDir bin;
  const auto agent = bin / "claude";
  std::ofstream(agent)
      << "#!/bin/bash\ntrap '' INT\n"
      << "draw() { printf '\\033[H\\033[2JAGENT SCREEN %s\\n' \"$(stty size)\"; }\n"
      << "printf '" << kAgentModesOn << "'\nlast=$(stty size); last=${last#* }\ndraw\n"
      << "trap 'now=$(stty size); now=${now#* }; if [ \"$now\" != \"$last\" ]; then last=$now; "
         "draw; fi' WINCH\n"
      << "echo READY-$((6*7))\n"
      // bash runs a trap at once only while it waits for a job.
      << "sleep 600 & pause=$!\nwhile kill -0 $pause 2>/dev/null; do wait $pause; done\n";
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  LiveApp s;
  s.launch_through = {VELOMINK_JOB_SHELL};
  ASSERT_NO_FATAL_FAILURE(s.start_target(
      {"claude"}, {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}}));
  ASSERT_TRUE(s.local_shows("READY-42", 10s)) << s.local_output();
  const pid_t session = job_of(s.local_output());
  ASSERT_GT(session, 0);

  const std::size_t before_stop = s.local_output().size();
  ASSERT_EQ(::kill(session, SIGTSTP), 0);
  ASSERT_TRUE(s.local_shows("STOPPED\n", 10s)) << s.local_output();
  const std::string stopping = s.local_output().substr(before_stop);
  const std::size_t stopped_at = stopping.find("STOPPED\n");
  for (const auto& [off, on] : kAgentModes)
    EXPECT_LT(stopping.find(off), stopped_at) << "left on for the shell: " << on.substr(1);
  EXPECT_TRUE(cooked(s.cli->modes()));

  // The user types at the shell meanwhile; its lines must not stay over the agent's screen.
  s.type_locally("typed-meanwhile\r");
  ASSERT_TRUE(s.local_shows("CONTINUED\n", 10s)) << s.local_output().substr(before_stop);
  const std::size_t from = before_stop + stopped_at;
  for (const auto& [off, on] : kAgentModes)
    EXPECT_TRUE(eventually([&, on = on] {
      return s.local_output().find(on, from) != std::string::npos;
    })) << "not switched on again: "
        << on.substr(1);
  EXPECT_TRUE(eventually([&] { return raw(s.cli->modes()); })) << "raw mode did not come back";
  // The agent repainted at its own size, and nothing of the shell is left on the screen.
  std::string screen;
  EXPECT_TRUE(eventually([&] {
    const std::string out = s.local_output();
    const std::size_t drawn = out.rfind("AGENT SCREEN 30 100");
    if (drawn == std::string::npos || drawn < from) return false;
    screen = drawn_screen(out);
    return screen.find("AGENT SCREEN 30 100") != std::string::npos;
  })) << "the agent's screen was not put back\n"
      << screen << "\nafter the stop: " << ::testing::PrintToString(s.local_output().substr(from));
  EXPECT_EQ(screen.find("typed-meanwhile"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("STOPPED"), std::string::npos) << screen;

  ASSERT_EQ(::kill(session, SIGTERM), 0);
  ASSERT_TRUE(s.wait_exit());
}

// Where the PTY follows the local window: the local-only mode, and a session in local mode.
enum class Follows { LocalOnly, SessionInLocalMode };

// One run under the job shell, typed at and read on its own terminal.
struct FollowingRun {
  explicit FollowingRun(Follows f) : follows(f) {}
  Follows follows;
  std::optional<VelominkInPty> local;
  LiveApp session;

  void start() {
    if (follows == Follows::LocalOnly) {
      local.emplace(
          std::vector<std::string>{"shell"},
          std::map<std::string, std::optional<std::string>>{{"SHELL", "/bin/sh"}, {"PS1", "vm$ "}},
          pty::WinSize{30, 100, 0, 0}, std::nullopt, std::vector<std::string>{VELOMINK_JOB_SHELL});
      ASSERT_TRUE(local->wait_for("vm$ ")) << local->output();
    } else {
      session.launch_through = {VELOMINK_JOB_SHELL};
      ASSERT_NO_FATAL_FAILURE(session.start());
      ASSERT_NO_FATAL_FAILURE(session.hello_and_resume());
      ASSERT_TRUE(session.local_shows("$ ")) << session.local_output();
      session.type_locally("\x07");  // Ctrl-G: local mode
      ASSERT_TRUE(session.local_shows("\xe3\x80\x90Local/App off\xe3\x80\x91"))
          << session.local_output();
    }
  }
  void type(std::string_view keys) {
    if (local)
      local->type(keys);
    else
      session.type_locally(keys);
  }
  std::string output() { return local ? local->output() : session.local_output(); }
  // Whether `text` shows after `from` within `limit`.
  bool shows(std::string_view text, std::size_t from, std::chrono::milliseconds limit = 10s) {
    if (local) return local->wait_for(text, limit, from);
    return eventually([&] { return output().find(text, from) != std::string::npos; }, limit);
  }
  void resize(pty::WinSize size) {
    if (local) return local->resize(size);
    session.cli->resize(size);
  }
  // Asks the child for its size until it gives `expected`: a line of its own (the record has the
  // terminal's "\r\n" as "\n"), after the echo of the typed command.
  bool child_reports(std::string_view expected) {
    for (int i = 0; i < 20; ++i) {
      const std::size_t from = output().size();
      type("stty size\r");
      if (shows("\n" + std::string(expected) + "\n", from, 1s)) return true;
    }
    return false;
  }
};

class StoppedResizeE2e : public ::testing::TestWithParam<Follows> {};

// The window is resized while the program is stopped: its SIGWINCH goes to the shell that holds
// the terminal then, never to the program. After `fg` the child still has the window's size.
TEST_P(StoppedResizeE2e, TheChildHasTheWindowsSizeAfterFg) {
  FollowingRun run(GetParam());
  ASSERT_NO_FATAL_FAILURE(run.start());
  const pid_t job = job_of(run.output());
  ASSERT_GT(job, 0);
  ASSERT_TRUE(run.child_reports("30 100")) << run.output();

  ASSERT_EQ(::kill(job, SIGTSTP), 0);
  ASSERT_TRUE(run.shows("STOPPED\n", 0)) << run.output();
  run.resize(pty::WinSize{40, 120, 0, 0});
  const std::size_t from = run.output().size();
  run.type("\r");  // the job shell continues the program
  ASSERT_TRUE(run.shows("CONTINUED\n", from)) << run.output().substr(from);
  EXPECT_TRUE(run.child_reports("40 120")) << run.output().substr(from);

  run.type("exit\r");
  if (run.local)
    EXPECT_TRUE(run.local->wait_exit(20s));
  else
    EXPECT_TRUE(run.session.wait_exit());
}

INSTANTIATE_TEST_SUITE_P(Follows, StoppedResizeE2e,
                         ::testing::Values(Follows::LocalOnly, Follows::SessionInLocalMode),
                         [](const auto& c) {
                           return c.param == Follows::LocalOnly ? std::string("LocalOnly")
                                                                : std::string("SessionInLocalMode");
                         });

}  // namespace
}  // namespace velomink::e2e
