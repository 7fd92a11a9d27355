// The child's terminal queries with tmux as the local terminal: vttest, which starts by asking
// for the primary device attributes, takes the first menu choice typed on the laptop, in a relay
// session and in the local-only mode, where no device-attribute query reaches tmux; and with the
// app's size smaller than the window the child is told its own cursor's position.

#include <cstdlib>
#include <fstream>

#include "e2e/live_session_support.hpp"
#include "e2e/tmux_support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::optional<std::string>> kShellEnv = {{"SHELL", "/bin/sh"}};

bool have_vttest() {
  return std::system("command -v vttest >/dev/null 2>&1") == 0;
}

// vttest's main menu, then the first test of its menu 3 opened by the first "3" typed in the
// pane; then back out of it.
void first_menu_choice_opens_it(const Tmux& tmux) {
  ASSERT_TRUE(tmux.screen_shows("Enter choice number", 20s)) << tmux.screen();
  tmux.send_keys({"3", "Enter"});
  EXPECT_TRUE(tmux.screen_shows("Character set B (US ASCII)", 20s))
      << "the first choice was taken for an answer\n"
      << tmux.screen();
}

TEST(TmuxSessionE2e, VttestTakesTheFirstMenuChoiceTypedOnTheLaptop) {
  if (!have_vttest()) GTEST_SKIP() << "vttest is not installed";
  TmuxLive v;
  ASSERT_NO_FATAL_FAILURE(v.start({"shell", "--cmd", "/bin/sh"}, kShellEnv));
  ASSERT_TRUE(v.resume());
  ASSERT_TRUE(v.tmux->screen_shows("$ ", 20s)) << v.tmux->screen();
  v.s.type("vttest\r");
  ASSERT_NO_FATAL_FAILURE(first_menu_choice_opens_it(*v.tmux));
  // The answers came from the program: tmux was asked nothing.
  EXPECT_EQ(v.tmux->raw().find("\x1b[0c"), std::string::npos);
}

TEST(TmuxSessionE2e, VttestInTheLocalOnlyModeIsAnsweredByTheProgram) {
  if (!have_vttest()) GTEST_SKIP() << "vttest is not installed";
  TempDir home;
  Tmux tmux({velomink_program(), "shell", "--cmd", "vttest", "--project", home.path().string()},
            {{"HOME", home.path().string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"LANG", "C"},
             {"TMUX", std::nullopt}},
            100, 30);
  ASSERT_NO_FATAL_FAILURE(first_menu_choice_opens_it(tmux));
  // tmux answers a device-attribute query too: that it was not asked shows whose answer it was.
  EXPECT_EQ(tmux.raw().find("\x1b[0c"), std::string::npos) << "tmux was asked";
}

// Asks for the cursor's position right behind output, in one write, three times: after a burst
// of 25 lines, after five line feeds at the bottom of a region, and at the bottom right (the size
// probe); then shows the answers, ESC as E, one a line: "NAME=E[row;col".
constexpr std::string_view kAskScript = R"(ask() {
  stty raw -echo
  printf "$2"
  a=
  while c=$(dd bs=1 count=1 2>/dev/null); [ "$c" != R ]; do a="$a$c"; done
  printf '\033[r'
  stty sane
  printf '%s=%s\n' "$1" "$a" >>answers
}
rm -f answers
burst=
i=1
while [ $i -le 25 ]; do burst="$burst$i\r\n"; i=$((i+1)); done
ask "$1" "$burst"'\033[6n'
ask "$1-region" '\033[1;20r\033[20;1H\n\n\n\n\n\033[6n'
ask "$1-probe" '\033[999;999H\033[6n'
clear
tr '\033' E <answers
)";

TEST(TmuxSessionE2e, ACursorRequestIsAnsweredForThePtyWhenTheAppsSizeIsSmaller) {
  TmuxLive v;
  ASSERT_NO_FATAL_FAILURE(v.start({"shell", "--cmd", "/bin/sh"}, kShellEnv));
  ASSERT_TRUE(v.resume());
  ASSERT_TRUE(v.tmux->screen_shows("$ ", 20s)) << v.tmux->screen();
  std::ofstream(v.s.project / "ask.sh", std::ios::binary) << kAskScript;

  // The PTY has the window's size: tmux answers, as before.
  v.s.type("clear; sh ask.sh same\r");
  ASSERT_TRUE(v.tmux->screen_shows("same-probe=", 20s)) << v.tmux->screen();
  const std::string same = v.tmux->screen();
  EXPECT_NE(same.find("same=E[26;1\n"), std::string::npos) << same;
  EXPECT_NE(same.find("same-region=E[20;1\n"), std::string::npos) << same;
  EXPECT_NE(same.find("same-probe=E[30;100\n"), std::string::npos) << same;

  // The app's 60 x 20 in the 100 x 30 window: the child's own terminal answers.
  ASSERT_NO_FATAL_FAILURE(v.resize(60, 20));
  v.s.type("clear; sh ask.sh small\r");
  ASSERT_TRUE(v.tmux->screen_shows("small-probe=", 20s)) << v.tmux->screen();
  const std::string small = v.tmux->screen();
  EXPECT_NE(small.find("small=E[20;1\n"), std::string::npos) << small;
  EXPECT_NE(small.find("small-region=E[20;1\n"), std::string::npos) << small;
  EXPECT_NE(small.find("small-probe=E[20;60\n"), std::string::npos) << small;
  const std::string raw = v.tmux->raw();
  EXPECT_EQ(raw.find("\x1b[6n", raw.find("ask.sh small")), std::string::npos) << "tmux was asked";

  v.s.type("exit\r");
  EXPECT_TRUE(v.tmux->wait_exit(20s));
}

}  // namespace
}  // namespace velomink::e2e
