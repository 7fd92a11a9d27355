// A session in a tmux pane, with tmux as the local terminal that draws what the program writes:
// after a job-control stop and `fg` the pane shows the shell's earlier lines again, and a tmux
// passthrough string the child writes reaches tmux whole, so that what follows it still shows.

#include <signal.h>

#include <fstream>

#include <fmt/format.h>

#include "e2e/live_session_support.hpp"
#include "e2e/tmux_support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::optional<std::string>> kShellEnv = {{"SHELL", "/bin/sh"}};

// The pane's rows, each without the blanks at its end.
std::vector<std::string> pane_rows(const Tmux& tmux) {
  std::vector<std::string> rows;
  std::istringstream in(tmux.run({"capture-pane", "-p", "-t", "vm"}));
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    rows.push_back(line);
  }
  return rows;
}

TEST(TmuxSessionE2e, AfterFgThePaneShowsTheShellsEarlierLinesAgain) {
  TmuxLive v;
  ASSERT_NO_FATAL_FAILURE(v.start({"shell", "--cmd", "/bin/sh"}, kShellEnv, {VELOMINK_JOB_SHELL}));
  ASSERT_TRUE(v.resume());
  ASSERT_TRUE(v.tmux->screen_shows("$ ", 20s)) << v.tmux->screen();
  v.s.type("for i in 1 2 3 4 5; do echo LINE-$i-$((i*11)); done\r");
  ASSERT_TRUE(v.tmux->screen_shows("LINE-5-55\n$", 20s)) << v.tmux->screen();

  // The job shell that runs the program in the pane says which process it is.
  const std::string raw = v.tmux->raw();
  const auto job_at = raw.find("JOB ");
  ASSERT_NE(job_at, std::string::npos) << raw;
  const pid_t session = std::stoi(raw.substr(job_at + 4));
  ASSERT_EQ(::kill(session, SIGTSTP), 0);
  ASSERT_TRUE(v.tmux->screen_shows("STOPPED", 20s)) << v.tmux->screen();
  v.tmux->type_line("typed-meanwhile");  // the job shell continues the session on this line

  // The five lines are back on consecutive rows, none of the job shell's lines is left (its
  // "CONTINUED" may still come after the screen, at the cursor, so it is not looked for).
  std::vector<std::string> rows;
  const bool back = eventually(
      [&] {
        rows = pane_rows(*v.tmux);
        const auto first = std::find(rows.begin(), rows.end(), "LINE-1-11");
        if (first == rows.end() || rows.end() - first < 6) return false;
        for (int i = 1; i < 5; ++i)
          if (first[i] != fmt::format("LINE-{}-{}", i + 1, (i + 1) * 11)) return false;
        const std::string shown = v.tmux->screen();
        return first[5].starts_with("$") && shown.find("STOPPED") == std::string::npos &&
               shown.find("typed-meanwhile") == std::string::npos;
      },
      20s);
  EXPECT_TRUE(back) << "the shell's lines did not come back\n" << v.tmux->screen();

  v.s.type("exit\r");
  EXPECT_TRUE(v.tmux->wait_exit(20s));
}

TEST(TmuxSessionE2e, APassthroughStringReachesTmuxWholeAndWhatFollowsStillShows) {
  TmuxLive v;
  ASSERT_NO_FATAL_FAILURE(v.start({"shell", "--cmd", "/bin/sh"}, kShellEnv));
  ASSERT_TRUE(v.resume());
  ASSERT_TRUE(v.tmux->screen_shows("$ ", 20s)) << v.tmux->screen();
  // As an agent inside tmux writes it: a graphics command and a query, each with its ESC doubled,
  // in one passthrough string.
  std::ofstream(v.s.project / "out", std::ios::binary)
      << "\x1bPtmux;\x1b\x1b_Gf=100,a=T;AAAA\x1b\x1b\\\x1b\x1b[c\x1b\\";
  v.s.type("cat out; echo after-$((6*7))\r");
  EXPECT_TRUE(v.tmux->screen_shows("after-42", 20s))
      << "tmux took what followed the string as part of it\n"
      << v.tmux->screen();
  v.s.type("echo next-$((1+1))\r");
  EXPECT_TRUE(v.tmux->screen_shows("next-2", 20s)) << v.tmux->screen();

  v.s.type("exit\r");
  EXPECT_TRUE(v.tmux->wait_exit(20s));
}

}  // namespace
}  // namespace velomink::e2e
