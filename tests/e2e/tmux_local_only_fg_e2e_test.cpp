// The local-only mode (no relay) in a tmux pane, under a job-control shell: after a stop and
// `fg` the pane shows the child's screen as it was before the stop, drawn from the screen the
// program keeps (a shell's earlier lines, a full-screen program's static screen), and none of
// the job shell's lines is left.

#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/tmux_support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

// The program without a relay in a pane, run by the job shell, which says who the job is.
struct LocalOnlyInPane {
  TempDir home;
  std::optional<Tmux> tmux;
  pid_t job = -1;

  void start(const std::string& program) {
    tmux.emplace(std::vector<std::string>{VELOMINK_JOB_SHELL, velomink_program(), "tool", "sh",
                                          "--cmd", program},
                 std::map<std::string, std::optional<std::string>>{
                     {"HOME", home.path().string()},
                     {"XDG_CONFIG_HOME", (home / "config").string()},
                     {"LANG", "C"},
                     {"LC_ALL", std::nullopt},
                     {"PS1", "vm$ "},
                     {"ENV", std::nullopt},
                     {"TMUX", std::nullopt}},
                 100, 30);
  }
  // A stop from outside, a line typed at the job shell, which continues the program.
  void stop_and_continue() {
    const std::string raw = tmux->raw();
    const auto job_at = raw.find("JOB ");
    ASSERT_NE(job_at, std::string::npos) << raw;
    job = std::stoi(raw.substr(job_at + 4));
    ASSERT_EQ(::kill(job, SIGTSTP), 0);
    ASSERT_TRUE(tmux->screen_shows("STOPPED", 20s)) << tmux->screen();
    tmux->type_line("typed-meanwhile");
  }
  // The pane's rows, and whether none of the job shell's lines is left on it (its "CONTINUED"
  // may still come after the screen, at the cursor, so it is not looked for).
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    std::istringstream in(tmux->run({"capture-pane", "-p", "-t", "vm"}));
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  bool job_shell_lines_gone() const {
    const std::string shown = tmux->screen();
    return shown.find("STOPPED") == std::string::npos &&
           shown.find("typed-meanwhile") == std::string::npos;
  }
};

TEST(TmuxLocalOnlyE2e, AfterFgThePaneShowsTheShellsEarlierLinesAgain) {
  LocalOnlyInPane p;
  p.start("/bin/sh");
  ASSERT_TRUE(p.tmux->screen_shows("vm$ ", 20s)) << p.tmux->screen();
  p.tmux->type_line("for i in 1 2 3 4 5; do echo LINE-$i-$((i*11)); done");
  ASSERT_TRUE(p.tmux->screen_shows("LINE-5-55\nvm$", 20s)) << p.tmux->screen();
  ASSERT_NO_FATAL_FAILURE(p.stop_and_continue());

  // The five lines on consecutive rows with the prompt below them.
  const bool back = eventually(
      [&] {
        const std::vector<std::string> rows = p.rows();
        const auto first = std::find(rows.begin(), rows.end(), "LINE-1-11");
        if (first == rows.end() || rows.end() - first < 6) return false;
        for (int i = 1; i < 5; ++i)
          if (first[i] != fmt::format("LINE-{}-{}", i + 1, (i + 1) * 11)) return false;
        return first[5].starts_with("vm$") && p.job_shell_lines_gone();
      },
      20s);
  EXPECT_TRUE(back) << "the shell's lines did not come back\n" << p.tmux->screen();

  p.tmux->type_line("echo after-$((6*7))");
  EXPECT_TRUE(p.tmux->screen_shows("after-42", 20s)) << p.tmux->screen();
  p.tmux->type_line("exit");
  EXPECT_EQ(p.tmux->wait_exit(20s), 0);
}

TEST(TmuxLocalOnlyE2e, AfterFgAStaticAlternateScreenComesBack) {
  TempDir bin;
  const auto program = bin / "static-screen";
  // Draws once on the alternate screen, then only sleeps: a size change draws nothing.
  std::ofstream(program) << "#!/bin/sh\n"
                         << "printf '\\033[?1049h\\033[H\\033[2J STATIC TITLE"
                            "\\033[5;10Hmiddle line\\033[30;1Hbottom line\\033[3;7H'\n"
                         << "exec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  LocalOnlyInPane p;
  p.start(program.string());
  ASSERT_TRUE(p.tmux->screen_shows("bottom line", 20s)) << p.tmux->screen();
  ASSERT_NO_FATAL_FAILURE(p.stop_and_continue());

  const bool back = eventually(
      [&] {
        const std::vector<std::string> rows = p.rows();
        return rows.size() == 30 && rows[0] == " STATIC TITLE" &&
               rows[4] == "         middle line" && rows[29] == "bottom line" &&
               p.tmux->display("#{alternate_on}") == "1" && p.job_shell_lines_gone();
      },
      20s);
  EXPECT_TRUE(back) << "the program's screen did not come back\n" << p.tmux->screen();
  EXPECT_EQ(p.tmux->cursor(), (std::pair<int, int>{6, 2}));
  ASSERT_EQ(::kill(p.job, SIGTERM), 0);
  EXPECT_TRUE(p.tmux->wait_exit(20s));
}

}  // namespace
}  // namespace velomink::e2e
