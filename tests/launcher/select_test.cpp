// The launcher screens driven by key events: moves, screen changes, typing and paste,
// favourites and forgetting saved to the files, and select_launch on a scripted terminal.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "fake_terminal.hpp"
#include "screens_fixture.hpp"

namespace velomink::tui {
namespace {

using select::LauncherScreen;
using Step = select::LauncherScreens::Step;
using namespace testing;

class Screens : public ScreensFixture {};

TEST_F(Screens, ToolSelectionWrapsAndStartsOnTheDefaultTool) {
  config.tools.push_back({"mytool", std::nullopt, "mytool", {}});
  struct Case {
    std::optional<std::string> default_tool;
    std::vector<Event> keys;
    std::size_t selected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, 0},
      {"codex", {}, 1},
      {"mytool", {}, 6},
      {"Codex", {}, 0},  // exact match only
      {std::nullopt, {kUp}, 6},
      {"mytool", {kDown}, 0},
      {std::nullopt, {chr(U'j'), chr(U'j'), chr(U'k')}, 1},
      {std::nullopt, {kDown, kDown, kDown, kDown, kDown, kDown, kDown, kDown}, 1},
  };
  for (const auto& c : cases) {
    config.default_tool = c.default_tool;
    auto s = open();
    press(*s, c.keys);
    EXPECT_EQ(s->tool_selection().selected, c.selected)
        << c.default_tool.value_or("-") << " +" << c.keys.size();
  }
  EXPECT_EQ(open()->tools().back().label, "mytool  (custom)");
  EXPECT_EQ(open(std::nullopt, true, CliLanguage::Chinese)->tools().back().label,
            "mytool  (自定义)");
}

TEST_F(Screens, MovesWithNothingSelected) {
  ListState s{std::nullopt, 0};
  select::move_selection(s, 5, true);
  EXPECT_EQ(s.selected, 1u);
  s.selected.reset();
  select::move_selection(s, 5, false);
  EXPECT_EQ(s.selected, 4u);
}

TEST_F(Screens, QuitKeysAndWhereTheyAreJustText) {
  struct Case {
    std::vector<Event> keys;
    Step step;
    LauncherScreen screen;
  };
  const std::vector<Case> cases = {
      {{chr(U'q')}, Step::Quit, LauncherScreen::Tools},
      {{kEsc}, Step::Quit, LauncherScreen::Tools},
      {{ctrl_c()}, Step::Quit, LauncherScreen::Tools},
      {{kEnter, ctrl_c()}, Step::Quit, LauncherScreen::Projects},
      {{kEnter, chr(U'q'), kEsc}, Step::Continue, LauncherScreen::Tools},
      {{kEnter, kUp, kEnter, chr(U'q'), ctrl_c()}, Step::Quit, LauncherScreen::ProjectPath},
      {{kEnter, kEnter, chr(U'q'), ctrl_c()}, Step::Quit, LauncherScreen::RelayAddress},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s = open();
    EXPECT_EQ(press(*s, cases[i].keys), cases[i].step) << "case " << i;
    EXPECT_EQ(s->screen(), cases[i].screen) << "case " << i;
  }
  auto s = open();
  press(*s, {kEnter, kEnter, chr(U'q')});
  EXPECT_EQ(s->relay_text(), "q");
}

TEST_F(Screens, ProjectPathTypingBackspaceAndTrimming) {
  write_recent({recent_record("/srv/项目", "wss://typed", 5)});
  auto s = open();
  // Tools -> Projects -> the custom path entry (last: Up wraps to it).
  press(*s, {kEnter, kUp, kEnter});
  ASSERT_EQ(s->screen(), LauncherScreen::ProjectPath);
  press(*s, {chr(U'/'), chr(U's'), chr(U'中'), kBack});
  EXPECT_EQ(s->path_text(), "/s");
  press(*s, {kBack, kBack, kBack});  // more Backspace than text
  EXPECT_EQ(s->path_text(), "");
  press(*s, {paste("  /srv/项目/\n"), kEnter});
  EXPECT_EQ(s->screen(), LauncherScreen::RelayAddress);
  EXPECT_EQ(s->chosen_project(), fs::path("/srv/项目/"));
  EXPECT_EQ(s->relay_text(), "wss://typed");  // the newest record of that project
  // Esc from the relay screen goes to the project list, not back to the path.
  press(*s, {kEsc});
  EXPECT_EQ(s->screen(), LauncherScreen::Projects);
  // Entering the custom path again (still selected) empties the text; blanks alone mean the
  // current directory.
  press(*s, {kEnter});
  EXPECT_EQ(s->path_text(), "");
  press(*s, {chr(U' '), chr(U' '), kEnter});
  EXPECT_EQ(s->chosen_project(), std::nullopt);
}

// A leading "~" on the path screen is the home directory, as in a shell: "~/myproj" never
// makes a directory named "~" where the launcher happens to run.
TEST_F(Screens, ATypedPathStartingWithATildeIsInTheHomeDirectory) {
  cli::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> home;
    std::string typed;
    fs::path chosen;
  };
  const std::vector<Case> cases = {
      {"/home/me", "~/myproj", "/home/me/myproj"},
      {"/home/me", "  ~/myproj/sub \n", "/home/me/myproj/sub"},
      {"/home/me", "~", "/home/me"},
      {"/home/me", "~other/x", "~other/x"},
      {"/home/me", "a/~/b", "a/~/b"},
      {std::nullopt, "~/myproj", "~/myproj"},
      {"", "~/myproj", "~/myproj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    env.set("HOME", c.home);
    auto s = open();
    press(*s, {kEnter, kUp, kEnter, paste(c.typed), kEnter});
    ASSERT_EQ(s->screen(), LauncherScreen::RelayAddress);
    EXPECT_EQ(s->chosen_project(), c.chosen);
  }
}

// An idle launcher passes four times a second: the recent file is read again only when it is
// another file or was written since (device, inode, size or modification time differ).
TEST_F(Screens, TheRecentFileIsReadAgainOnlyWhenItChanged) {
  write_recent({recent_record("/p/aaaa", "wss://r", 5)});
  auto s = open();
  press(*s, {kEnter});
  ASSERT_EQ(labels(*s)[1], "/p/aaaa");
  struct stat st {};
  ASSERT_EQ(::stat(recent_path.c_str(), &st), 0);
  // The same file, rewritten in place to the same size and given back its time: to the
  // launcher it has not changed, so what it shows comes from the first read.
  std::string text = read_file(recent_path);
  text.replace(text.find("/p/aaaa"), 7, "/p/bbbb");
  {
    std::ofstream out(recent_path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, recent_path.c_str(), times, 0), 0);
  s->refresh();
  EXPECT_EQ(labels(*s)[1], "/p/aaaa") << "read again although nothing changed";
  // A newer time is a change: the next pass shows it.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, recent_path.c_str(), later, 0), 0);
  s->refresh();
  EXPECT_EQ(labels(*s)[1], "/p/bbbb");
  // Another process's save (a new file put in place) shows within one pass, and so does the
  // file's removal.
  write_recent({recent_record("/p/cccc", "wss://r", 6)});
  s->refresh();
  EXPECT_EQ(labels(*s)[1], "/p/cccc");
  fs::remove(recent_path);
  s->refresh();
  EXPECT_EQ(labels(*s).size(), 2u);
}

TEST_F(Screens, RelayScreenBuildsTheChoice) {
  config.default_relay = "wss://default";
  struct Case {
    std::vector<Event> keys;
    std::optional<std::string> relay;
  };
  const std::vector<Case> cases = {
      {{kEnter}, "wss://default"},
      {{paste("wss://pasted\r\n"), kEnter},
       "wss://default"
       "wss://pasted"},
      {{kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack,
        kEnter},
       std::nullopt},
      {{kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack, kBack,
        chr(U' '), chr(U' '), kEnter},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = open();
    press(*s, {kDown, kEnter, kEnter});  // Codex, current directory
    ASSERT_EQ(s->screen(), LauncherScreen::RelayAddress);
    ASSERT_EQ(press(*s, c.keys), Step::Chosen);
    const LaunchChoice want{LaunchTool::builtin("codex"), std::nullopt, c.relay};
    EXPECT_EQ(s->choice(), want);
  }
}

TEST_F(Screens, ProjectListFromTheFilesAndEnterOnEachKind) {
  config.favorites = {"/fav/one"};
  write_recent(
      {recent_record("/recent/two", "wss://two", 9), recent_record("/fav/one", "wss://one", 5)});
  auto s = open();
  press(*s, {kEnter});
  EXPECT_EQ(labels(*s),
            (std::vector<std::string>{"Current directory  (/home/user/here)", "★ /fav/one",
                                      "/recent/two", "Enter a custom path…"}));
  press(*s, {kDown, kEnter});
  EXPECT_EQ(s->chosen_project(), fs::path("/fav/one"));
  EXPECT_EQ(s->relay_text(), "wss://one");
  press(*s, {kEsc, kUp, kEnter});  // back to the current directory: no record, newest relay
  EXPECT_EQ(s->chosen_project(), std::nullopt);
  EXPECT_EQ(s->relay_text(), "wss://two");
}

TEST_F(Screens, FavouriteToggleIsSavedAndShown) {
  auto s = open();
  press(*s, {kEnter, chr(U'f')});
  EXPECT_EQ(labels(*s)[0], "★ Current directory  (/home/user/here)");
  auto saved = cli::config::Config::load(config_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->favorites, std::vector<fs::path>{cwd});
  press(*s, {chr(U'f')});
  EXPECT_EQ(labels(*s)[0], "Current directory  (/home/user/here)");
  EXPECT_TRUE(cli::config::Config::load(config_path)->favorites.empty());
  // The custom path entry has no path: nothing happens.
  press(*s, {kUp, chr(U'f')});
  EXPECT_TRUE(config.favorites.empty());
}

// "f" and "d" change the file as it stands: what another launcher or an editor wrote since this
// one loaded it stays, and the launcher's own copy follows the file.
TEST_F(Screens, FavouriteKeysKeepWhatChangedOnDiskMeanwhile) {
  ASSERT_TRUE(config.save(config_path));
  auto s = open();
  cli::config::Config elsewhere;
  elsewhere.default_relay = "wss://added.example";
  elsewhere.tools.push_back({"mytool", std::nullopt, "mytool", {}});
  elsewhere.favorites = {"/fav/other"};
  ASSERT_TRUE(elsewhere.save(config_path));

  press(*s, {kEnter, chr(U'f')});
  auto saved = cli::config::Config::load(config_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->default_relay, "wss://added.example");
  EXPECT_EQ(saved->tools, elsewhere.tools);
  EXPECT_EQ(saved->favorites, (std::vector<fs::path>{"/fav/other", cwd}));
  EXPECT_EQ(config, *saved);
  EXPECT_EQ(labels(*s)[1], "★ /fav/other");

  // "d" on the favourite another process added.
  elsewhere = *saved;
  elsewhere.default_tool = "codex";
  ASSERT_TRUE(elsewhere.save(config_path));
  press(*s, {kDown, chr(U'd')});
  saved = cli::config::Config::load(config_path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->default_tool, "codex");
  EXPECT_EQ(saved->favorites, std::vector<fs::path>{cwd});
  EXPECT_EQ(config, *saved);

  // A file that no longer loads is never written over.
  write_file(config_path, "{broken");
  press(*s, {kUp, chr(U'f')});
  EXPECT_EQ(read_file(config_path), "{broken");
}

TEST_F(Screens, FavouriteWithoutAConfigurationPathStaysInMemory) {
  auto s = open(std::nullopt, false);
  press(*s, {kEnter, chr(U'f')});
  EXPECT_EQ(config.favorites, std::vector<fs::path>{cwd});
  EXPECT_FALSE(fs::exists(config_path));
}

TEST_F(Screens, ForgetRemovesFromBothFilesAndClampsTheSelection) {
  config.favorites = {"/fav/one"};
  ASSERT_TRUE(config.save(config_path));
  write_recent(
      {recent_record("/fav/one", "wss://one", 9), recent_record("/recent/two", "wss://two", 5)});
  auto s = open();
  press(*s, {kEnter, kDown, chr(U'd')});
  EXPECT_TRUE(cli::config::Config::load(config_path)->favorites.empty());
  EXPECT_EQ(recent_projects(), std::vector<fs::path>{"/recent/two"});
  EXPECT_EQ(labels(*s)[1], "/recent/two");
  // The last path entry forgotten: the selection stays in range.
  press(*s, {chr(U'd')});
  EXPECT_EQ(labels(*s).size(), 2u);
  EXPECT_EQ(s->project_selection().selected, 1u);
  // The current-directory and custom entries are never forgotten.
  const std::string before = read_file(recent_path);
  press(*s, {chr(U'd'), kUp, chr(U'd')});
  EXPECT_EQ(labels(*s).size(), 2u);
  EXPECT_EQ(read_file(recent_path), before);
}

TEST_F(Screens, PreviousChoiceOpensTheRelayScreenWithItsState) {
  config.tools.push_back({"mytool", std::nullopt, "mytool", {"-x"}});
  write_recent({recent_record("/recent/two", "wss://two", 5)});
  LaunchTool custom{LaunchTool::Kind::Custom, "mytool", "mytool", {"-x"}};
  auto s = open(LaunchChoice{custom, fs::path("/recent/two/"), "wss://used"});
  EXPECT_EQ(s->screen(), LauncherScreen::RelayAddress);
  EXPECT_EQ(s->tool_selection().selected, 6u);
  EXPECT_EQ(s->relay_text(), "wss://used");
  EXPECT_EQ(s->project_selection().selected, 1u);  // the recent entry, equal by components
  press(*s, {kEsc});
  EXPECT_EQ(s->screen(), LauncherScreen::Projects);
  // A project that is no longer listed selects the custom path entry; no relay: empty text.
  auto t = open(LaunchChoice{LaunchTool::builtin("aider"), fs::path("/gone"), std::nullopt});
  EXPECT_EQ(t->project_selection().selected, 2u);
  EXPECT_EQ(t->relay_text(), "");
  EXPECT_EQ(t->tool_selection().selected, 5u);
}

// select_launch on a scripted terminal.
class SelectLaunch : public ScreensFixture {
 protected:
  FakeTerminal term;
  NoticeMailbox notices;
  std::optional<UpdateNotice> slot;

  base::Result<std::optional<LaunchChoice>> run(
      std::optional<LaunchChoice> previous = std::nullopt) {
    return select::select_launch(term, config, config_path, CliLanguage::English, previous, notices,
                                 slot, places());
  }
  static constexpr std::string_view kRestore =
      "</raw>\x1b[?2004l\x1b[?1049l<flush>\x1b[?25h<flush>";
};

TEST_F(SelectLaunch, ChoosesAndGivesTheTerminalBack) {
  term.input = {"\r", "\r", "wss://r", "\r"};
  auto r = run();
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (LaunchChoice{LaunchTool::builtin("shell"), std::nullopt, "wss://r"}));
  EXPECT_TRUE(term.log.starts_with("<raw>\x1b[?1049h\x1b[?2004h<flush>\x1b[?25l"))
      << term.log.substr(0, 40);
  EXPECT_TRUE(term.log.ends_with(kRestore));
  EXPECT_FALSE(term.raw);
}

TEST_F(SelectLaunch, CtrlCQuitsAndANoticeIsDrawn) {
  notices.post("0.2.0");
  term.input = {"\x03"};
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(slot, UpdateNotice{"0.2.0"});
  EXPECT_NE(term.log.find("new"), std::string::npos);
  EXPECT_NE(term.log.find("0.2.0"), std::string::npos);
  EXPECT_TRUE(term.log.ends_with(kRestore));
}

TEST_F(SelectLaunch, ALaterFrameWritesOnlyWhatChanged) {
  term.input = {"j", "\x03"};
  ASSERT_TRUE(run());
  // The second frame moves the mark from Shell to Codex: the two rows, not a whole screen.
  const auto first = term.log.find("\x1b[?25l");
  const auto second = term.log.find("<flush>", first);
  const auto third = term.log.find("<flush>", second + 1);
  ASSERT_NE(third, std::string::npos);
  const std::string move = term.log.substr(second + 7, third - second - 7);
  EXPECT_LT(move.size(), 2u * 80 + 40) << move;
  EXPECT_EQ(move.find("\x1b[2J"), std::string::npos);
}

TEST_F(SelectLaunch, SetUpFailuresUndoTheStepsAlreadyTaken) {
  struct Case {
    std::string op;
    int call;
    std::string message;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"raw", 1, "failed to enable raw mode", ""},
      {"write", 1, "failed to enter alternate screen", "<raw></raw>"},
      {"write", 2, "failed to enter alternate screen",
       "<raw>\x1b[?1049h\x1b[?2004l\x1b[?1049l<flush></raw>"},
      {"flush", 1, "failed to enter alternate screen",
       "<raw>\x1b[?1049h\x1b[?2004h\x1b[?2004l\x1b[?1049l<flush></raw>"},
      {"size", 1, "failed to create terminal",
       "<raw>\x1b[?1049h\x1b[?2004h<flush>\x1b[?2004l\x1b[?1049l<flush></raw>"},
  };
  for (const auto& c : cases) {
    term = FakeTerminal{};
    term.fail_on[c.op] = c.call;
    auto r = run();
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(term.log, c.log) << c.op << c.call;
    EXPECT_FALSE(term.raw);
  }
}

TEST_F(SelectLaunch, DrawAndPollFailuresEndTheScreensWithTheTerminalRestored) {
  term.fail_on["size"] = 2;  // the first pass's size read
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to draw TUI");
  EXPECT_TRUE(term.log.ends_with(kRestore));
  term = FakeTerminal{};
  term.fail_on["poll"] = 1;
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to poll terminal event");
  EXPECT_TRUE(term.log.ends_with(kRestore));
}

TEST_F(SelectLaunch, AOneByOneTerminalStillTakesKeys) {
  term.term_size = {1, 1};
  term.input = {"\r", "\r", "\r"};
  auto r = run();
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->relay, std::nullopt);
}

}  // namespace
}  // namespace velomink::tui
