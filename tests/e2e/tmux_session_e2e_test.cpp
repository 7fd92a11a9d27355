// The real binary in a real terminal emulator (a private tmux server) during a live session with
// the test relay and the test app: Ctrl-G to local mode and back, the Ctrl-C rules, the window
// title, the child's environment, the terminal's colours reaching the app, which of the
// terminal's answers to the child's queries reach the child, and keys that start what looks
// like a terminal's answer (Alt+Shift+P) reaching the child as typed. Also the local-only mode
// following a resized tmux window.

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>

#include "e2e/live_session_support.hpp"
#include "e2e/tmux_support.hpp"

namespace velomink::e2e {
namespace {

// Established TCP connections to the relay's port (the program's and the app's).
int connections_to(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  int n = 0;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(want) && state == "01") ++n;
  }
  return n;
}

TEST(TmuxSessionE2e, VimGoesLocalOnCtrlGAndBackToTheAppsSizeOnTheNextCtrlG) {
  TmuxLive t;
  ASSERT_NO_FATAL_FAILURE(
      t.start({"tool", "vim", "--cmd", "vim", "--", "-u", "NONE", "-i", "NONE", "-n"}));
  auto snapshot = t.resume();
  ASSERT_TRUE(snapshot);
  // The colours tmux reported to the palette query reached the app.
  EXPECT_EQ(snapshot->palette.default_bg, protocol::TerminalColor::rgb(30, 30, 30));
  EXPECT_EQ(snapshot->palette.default_fg, protocol::TerminalColor::rgb(192, 192, 192));
  // The palette query and the keyboard thread left the shared terminal's flags as they were
  // (a non-blocking flag there would make standard output fail with EAGAIN).
  ASSERT_TRUE(t.tmux->initial_stdin_flags());
  EXPECT_EQ(t.tmux->stdin_flags(), t.tmux->initial_stdin_flags());
  EXPECT_EQ(*t.tmux->stdin_flags() & O_NONBLOCK, 0);
  const std::string status = "vim\u00b7" + t.project_name() + " \u3010";
  EXPECT_TRUE(t.tmux->title_shows(status + "Remote/App on\u3011Ctrl+G to toggle"))
      << t.tmux->pane_title();

  ASSERT_NO_FATAL_FAILURE(t.resize(80, 24));
  // The app's size came early in the session, so the program kicks vim twice more (SIGWINCH
  // 1.2 s and 3 s after it applied the size). Each kick makes vim clear and redraw its screen,
  // which wipes its message line; a message that comes just before a kick may never show on
  // either screen (the app's replica gets at most one patch per 250 ms). So every message
  // checked below comes after the second kick.
  ASSERT_TRUE(t.resize_kicks_logged(2)) << t.s.session_log();
  t.s.type(":set columns? lines?\r");
  EXPECT_TRUE(t.s.screen_shows("columns=80")) << t.s.screen();
  EXPECT_TRUE(t.s.screen_shows("lines=24")) << t.s.screen();
  EXPECT_EQ(connections_to(t.s.relay.port()), 2);

  // Ctrl-G: local mode. The relay connection closes and vim gets the local window's size.
  t.tmux->send_keys({"C-g"});
  EXPECT_TRUE(t.tmux->title_shows(status + "Local/App off\u3011")) << t.tmux->pane_title();
  EXPECT_TRUE(eventually([&] { return connections_to(t.s.relay.port()) == 1; }));
  const std::size_t sent = t.s.relay.cli_messages().size();
  t.tmux->send_keys({":set columns? lines?", "Enter"});
  EXPECT_TRUE(t.tmux->screen_shows("columns=100")) << t.tmux->screen();
  EXPECT_TRUE(t.tmux->screen_shows("lines=30")) << t.tmux->screen();
  EXPECT_EQ(t.s.relay.cli_messages().size(), sent);  // the app saw nothing of it
  EXPECT_EQ(t.s.relay.cli_joins().size(), 1u);

  // Ctrl-G again: the program joins the relay anew, and after the app's resume it gets a fresh
  // snapshot at its own size, which vim has again.
  t.tmux->send_keys({"C-g"});
  EXPECT_TRUE(t.tmux->title_shows(status + "Remote/App on\u3011")) << t.tmux->pane_title();
  ASSERT_TRUE(t.s.relay.wait_for_cli_joins(2, 10s));
  snapshot = t.resume();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->cols, 80);
  EXPECT_EQ(snapshot->rows, 24);
  t.s.type(":set columns?\r");
  EXPECT_TRUE(t.s.screen_shows("columns=80")) << t.s.screen();

  // Ctrl-C: the first reaches vim, which says how to quit; a second one soon after ends the
  // session (a third covers a slow machine that let the window of the second run out).
  t.tmux->send_keys({"C-c"});
  EXPECT_TRUE(t.tmux->screen_shows("Type  :qa")) << t.tmux->screen();
  EXPECT_FALSE(t.tmux->display("#{pane_dead}") == "1");
  t.tmux->send_keys({"C-c"});
  t.tmux->send_keys({"C-c"});
  std::optional<PlainMsg::ProcessExit> exit;
  EXPECT_TRUE(t.s.until([&](const PlainMsg& m) {
    if (const auto* e = m.get_if<PlainMsg::ProcessExit>()) exit = *e;
    return exit.has_value();
  }));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, std::nullopt);  // killed
  EXPECT_EQ(t.tmux->wait_exit(), 0);
  EXPECT_EQ(t.tmux->pane_title(), "velomink");
}

TEST(TmuxSessionE2e, ClaudeEnvironmentWarningTitleAndOneCtrlC) {
  TmuxLive t;
  TempDir bin;
  // Stands in for the agent: shows its environment and ignores SIGINT, so only the program's
  // own kill can end it.
  std::ofstream(bin / "claude") << "#!/bin/sh\ntrap '' INT\n"
                                   "printf 'ENV T=%s C=%s L=%s D=%s P=[%s] E=[%s] S=%s W=%s\\n' "
                                   "\"$TERM\" \"${COLUMNS-unset}\" "
                                   "\"${LINES-unset}\" \"$DISABLE_AUTO_TITLE\" "
                                   "\"${TERM_PROGRAM-unset}\" \"${PROMPT_EOL_MARK-unset}\" "
                                   "\"${VELOMINK_GUI_STATE_TOKEN-unset}\" "
                                   "\"${VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN-unset}\"\n"
                                   "echo \"PID $$\"\nexec sleep 300\n";
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(t.start({"tool", "claude", "--cmd", (bin / "claude").string()},
                                  {{"COLUMNS", "100"},
                                   {"LINES", "30"},
                                   {"TERM_PROGRAM", "iTerm.app"},
                                   {"VELOMINK_GUI_STATE_TOKEN", "state-secret"},
                                   {"VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN", "shell-secret"}}));
  ASSERT_TRUE(t.resume());
  EXPECT_TRUE(
      t.tmux->screen_shows("ENV T=xterm-256color C=unset L=unset D=true P=[] E=[] S=unset W=unset"))
      << t.tmux->screen();
  EXPECT_NE(t.tmux->display("#{pane_title}")
                .find("claude\u00b7" + t.project_name() + " \u3010Remote/App on"),
            std::string::npos);
  ASSERT_TRUE(t.tmux->screen_shows("PID "));
  const std::string screen = t.tmux->screen();
  const pid_t agent = std::stoi(screen.substr(screen.find("PID ") + 4));

  // The relay goes away: the title warns until the connection is back.
  t.s.relay.stop();
  EXPECT_TRUE(t.tmux->title_shows("velomink: disconnected, reconnecting..."))
      << t.tmux->pane_title();

  // One Ctrl-C ends a claude session.
  t.tmux->send_keys({"C-c"});
  EXPECT_EQ(t.tmux->wait_exit(), 0) << t.tmux->screen();
  EXPECT_TRUE(process_gone(agent));
}

// The usual way a session is closed: the window of the shell that runs it. The shell passes its
// hang-up on to its job and the kernel's comes right after; the session still ends in order,
// the app is told, and nothing of it is left running.
TEST(TmuxSessionE2e, ClosingTheWindowOfTheShellThatRunsTheSessionTellsTheApp) {
  TmuxLive t;
  t.tmux.emplace(std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"},
                 t.with_pane_env({{"HISTFILE", "/dev/null"}}), 100, 30);
  ASSERT_TRUE(t.tmux->screen_shows("$ ")) << t.tmux->screen();
  t.tmux->type_line(shell_word(velomink_program()) + " shell --cmd /bin/sh --relay " +
                    shell_word(t.s.relay.url()) + " --project " +
                    shell_word(t.s.project.path().string()));
  ASSERT_NO_FATAL_FAILURE(t.join());
  ASSERT_TRUE(t.resume());
  // Only the output shows the sum: the echo of the typed line holds "$((6*7))".
  t.s.type("echo CHILD-$((6*7))=$$\r");
  ASSERT_TRUE(t.tmux->screen_shows("CHILD-42=")) << t.tmux->screen();
  const std::string screen = t.tmux->screen();
  const pid_t child = std::stoi(screen.substr(screen.rfind("CHILD-42=") + 9));
  const pid_t shell = std::atoi(t.tmux->display("#{pane_pid}").c_str());
  ASSERT_GT(shell, 0);
  std::vector<pid_t> jobs;
  {
    std::ifstream children(std::filesystem::path("/proc") / std::to_string(shell) / "task" /
                           std::to_string(shell) / "children");
    for (pid_t p = 0; children >> p;) jobs.push_back(p);
  }
  ASSERT_EQ(jobs.size(), 1u) << "the shell should run velomink alone";

  t.tmux->run({"kill-window", "-t", "vm"});
  EXPECT_TRUE(t.s.until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }, 400, 15s))
      << "the app was not told of the end";
  EXPECT_TRUE(eventually([&] { return process_gone(jobs[0]); }, 10s)) << "velomink outlived it";
  EXPECT_TRUE(eventually([&] { return process_gone(child); }, 10s)) << "the child outlived it";
}

// Asks the terminal what the child programs of a session typically ask, then shows what came
// back on its input (ESC as E, BEL as G); with "w" it only shows what it is sent.
constexpr std::string_view kProbe = R"(use strict; use IO::Select;
my $mode = shift;
system("stty raw -echo");
$| = 1;
print "READY\r\n";
print "\e[c\e[>c\e[?2004\$p\e[14t\eP+q544e\e\\\e]11;?\a\e[6n" if $mode eq "q";
my $sel = IO::Select->new(\*STDIN);
my $got = "";
while ($sel->can_read(length($got) ? 0.5 : 10)) {
  my $n = sysread(STDIN, my $buf, 512);
  last unless $n;
  $got .= $buf;
}
system("stty sane");
$got =~ s/\e/E/g; $got =~ s/\a/G/g;
print "RESULT<$got>\n";
)";

struct QueryCase {
  std::string kind;
  std::string cursor_answer;  // regular expression
  std::string wheel_seen;     // what the child gets of the app's wheel report and "z"
  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.kind; }
};

class TmuxQueries : public ::testing::TestWithParam<QueryCase> {};

TEST_P(TmuxQueries, OnlyTheCursorReportAndTheProgramsOwnColourAnswerReachTheChild) {
  const QueryCase& c = GetParam();
  TmuxLive t;
  ASSERT_NO_FATAL_FAILURE(t.start({"tool", c.kind, "--cmd", "/bin/sh"}, {{"SHELL", "/bin/sh"}}));
  ASSERT_TRUE(t.resume());
  std::ofstream(t.s.project / "probe.pl") << kProbe;
  ASSERT_TRUE(t.tmux->screen_shows("$ ")) << t.tmux->screen();
  // tmux's answers to the program's own colour queries did not reach the shell as typing.
  EXPECT_EQ(t.tmux->screen().find("rgb:"), std::string::npos) << t.tmux->screen();

  t.tmux->type_line("perl probe.pl q");
  ASSERT_TRUE(t.tmux->screen_shows("RESULT<")) << t.tmux->screen();
  std::smatch m;
  const std::string screen = t.tmux->screen();
  ASSERT_TRUE(std::regex_search(screen, m, std::regex("RESULT<([^>]*)>"))) << screen;
  const std::string got = m[1];
  // The primary device attributes are answered by the program itself, and the colour query
  // from what tmux reported at the start of the session; the cursor position once; tmux never
  // gets to answer the attribute, mode, window and capability requests, so nothing else arrives.
  const std::string da1_and_colour = "E\\[\\?1;2cE\\]11;rgb:1e1e/1e1e/1e1eG";
  EXPECT_TRUE(std::regex_match(got, std::regex(da1_and_colour + c.cursor_answer))) << got;

  // The app's wheel report: rewritten (here: taken out, no mouse mode is on) only for opencode.
  const std::size_t seen = t.tmux->screen().size();
  t.tmux->type_line("clear; perl probe.pl w");
  ASSERT_TRUE(eventually([&] {
    const std::string s = t.tmux->screen();
    return s.find("READY") != std::string::npos && s.find("RESULT<") == std::string::npos;
  })) << t.tmux->screen()
      << seen;
  t.s.type("\x1b[<64;10;5Mz");
  ASSERT_TRUE(t.tmux->screen_shows("RESULT<" + c.wheel_seen + ">")) << t.tmux->screen();

  t.tmux->type_line("exit");
  EXPECT_EQ(t.tmux->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TmuxQueries,
                         ::testing::Values(QueryCase{"shell", "E\\[[0-9]+;[0-9]+R", "E[<64;10;5Mz"},
                                           QueryCase{"opencode", "E\\[1;1R", "z"}),
                         [](const auto& p) { return p.param.kind; });

// Shows everything it has read so far after each read (ESC as E, CR as C, BEL as G), until
// it reads an "x".
constexpr std::string_view kDump = R"(use strict;
system("stty raw -echo");
$| = 1;
print "READY\r\n";
my $got = "";
while (sysread(STDIN, my $buf, 512)) {
  $got .= $buf;
  (my $shown = $got) =~ s/\e/E/g;
  $shown =~ s/\r/C/g; $shown =~ s/\a/G/g;
  print "GOT<$shown>\r\n";
  last if $got =~ /x/;
}
system("stty sane");
)";

TEST(TmuxSessionE2e, AltShiftPThenTypingReachesTheChildAndCtrlGStillSwitches) {
  TmuxLive t;
  std::ofstream(t.s.project / "dump.pl") << kDump;
  ASSERT_NO_FATAL_FAILURE(
      t.start({"tool", "dump", "--cmd", "perl", "--", (t.s.project / "dump.pl").string()}));
  ASSERT_TRUE(t.resume());
  ASSERT_TRUE(t.tmux->screen_shows("READY")) << t.tmux->screen();
  EXPECT_TRUE(t.tmux->title_shows("Remote/App on")) << t.tmux->pane_title();

  // Alt+Shift+P starts what could be a terminal's DCS answer; nothing follows it for far more
  // than 50 ms, so it was typed, and what is typed next is typing too.
  t.tmux->send_keys({"M-P"});
  std::this_thread::sleep_for(300ms);
  t.tmux->send_keys({"ls"}, true);
  t.tmux->send_keys({"Enter"});
  EXPECT_TRUE(t.tmux->screen_shows("GOT<EPlsC>")) << t.tmux->screen();

  // The same for Alt+]; a Ctrl-G after it switches to local mode instead of ending a string.
  t.tmux->send_keys({"M-]"});
  std::this_thread::sleep_for(300ms);
  t.tmux->send_keys({"C-g"});
  EXPECT_TRUE(t.tmux->title_shows("Local/App off")) << t.tmux->pane_title();
  EXPECT_TRUE(t.tmux->screen_shows("GOT<EPlsCE]>")) << t.tmux->screen();

  t.tmux->send_keys({"x"}, true);
  EXPECT_TRUE(t.tmux->screen_shows("GOT<EPlsCE]x>")) << t.tmux->screen();
  EXPECT_EQ(t.tmux->wait_exit(), 0);
}

TEST(TmuxLocalOnlyE2e, ResizingTheWindowReachesTheChild) {
  TempDir home;
  Tmux tmux({velomink_program(), "shell"},
            {{"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"SHELL", "/bin/sh"},
             {"PS1", "vm$ "},
             {"ENV", std::nullopt},
             {"TMUX", std::nullopt}},
            100, 30);
  ASSERT_TRUE(tmux.screen_shows("vm$ ")) << tmux.screen();
  tmux.type_line("stty size");
  EXPECT_TRUE(tmux.screen_shows("30 100")) << tmux.screen();
  tmux.run({"resize-window", "-t", "vm", "-x", "120", "-y", "40"});
  ASSERT_TRUE(
      eventually([&] { return tmux.display("#{window_width}x#{window_height}") == "120x40"; }));
  tmux.type_line("stty size");
  EXPECT_TRUE(tmux.screen_shows("40 120")) << tmux.screen();
  tmux.type_line("exit");
  EXPECT_EQ(tmux.wait_exit(), 0);
}

}  // namespace
}  // namespace velomink::e2e
