// The window-title chrome: the status text in both languages and its cut, the title context
// from a project directory, the warning title and the child's remembered title, the child's
// environment, and the screen clear when the app's smaller size is applied.
#include "relay/local/chrome.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "local_split_support.hpp"

namespace velomink::relay::local::chrome {
namespace {

using cli::i18n::CliLanguage;
using testing::show;

// Takes the tool first and the project second, the order in which the title shows them, and swaps
// them for the struct, whose project comes first. Swapping the arguments in a case would still
// compile, as both are optional strings.
TerminalChromeTitleContext ctx(std::optional<std::string> tool,
                               std::optional<std::string> project) {
  return {std::move(project), std::move(tool)};
}

TEST(StatusBarText, TitleAndModeInBothLanguages) {
  struct Case {
    TerminalChromeTitleContext context;
    WorkMode mode;
    CliLanguage lang;
    std::string text;
  };
  // Tool and project are joined by a middle dot. Equal names are shown once ("shell"), a missing
  // one leaves the other alone, and with neither the title falls back to "velomink".
  const std::vector<Case> cases = {
      {ctx("claude", "shop"), WorkMode::Remote, CliLanguage::English,
       "claude\u00B7shop 【Remote/App on】Ctrl+G to toggle"},
      {ctx("claude", "shop"), WorkMode::Local, CliLanguage::English,
       "claude\u00B7shop 【Local/App off】Ctrl+G to toggle"},
      {ctx("codex", "shop"), WorkMode::Remote, CliLanguage::Chinese,
       "codex\u00B7shop 【远程/App开】按 Ctrl+G 切换"},
      {ctx("codex", "商店"), WorkMode::Local, CliLanguage::Chinese,
       "codex\u00B7商店 【本地/App关】按 Ctrl+G 切换"},
      {ctx("shell", "shell"), WorkMode::Remote, CliLanguage::English,
       "shell 【Remote/App on】Ctrl+G to toggle"},
      {ctx("aider", std::nullopt), WorkMode::Remote, CliLanguage::English,
       "aider 【Remote/App on】Ctrl+G to toggle"},
      {ctx(std::nullopt, "shop"), WorkMode::Remote, CliLanguage::English,
       "shop 【Remote/App on】Ctrl+G to toggle"},
      {ctx(std::nullopt, std::nullopt), WorkMode::Local, CliLanguage::English,
       "velomink 【Local/App off】Ctrl+G to toggle"},
  };
  for (const Case& c : cases) {
    // 200 columns is wider than any text in the table, so the cut plays no part here.
    EXPECT_EQ(status_bar_text(c.mode, 200, c.context, c.lang), c.text);
  }
}

TEST(StatusBarText, CutToColumnsMinusOneCharacters) {
  const auto context = ctx("claude", "shop");
  // 20 columns leave 19 characters: 11 for the names with their dot, one space, the bracket and
  // the six of "Remote".
  EXPECT_EQ(status_bar_text(WorkMode::Remote, 20, context, CliLanguage::English),
            "claude\u00B7shop 【Remote");  // 19 characters, not bytes
  EXPECT_EQ(status_bar_text(WorkMode::Remote, 1, context, CliLanguage::English), "c");
  // Width minus one would be zero or less for these two widths, yet one character is still kept.
  EXPECT_EQ(status_bar_text(WorkMode::Remote, 0, context, CliLanguage::English), "c");
  // 15 characters remain, and each Chinese one counts as one, whatever width a terminal draws it
  // with.
  EXPECT_EQ(status_bar_text(WorkMode::Local, 16, context, CliLanguage::Chinese),
            "claude\u00B7shop 【本地");
}

TEST(TitleText, DropsControlsAndTrims) {
  // Besides the ASCII controls and DEL, the pair C2 85 goes too: it is the UTF-8 form of the
  // control U+0085. Spaces inside the text stay; those at the ends are trimmed after the removal.
  EXPECT_EQ(title_text("  my\x01 pro\x7fject\xC2\x85 \t"), "my project");
  // Nothing but spaces is left once the controls are gone, and that gives no title rather than an
  // empty string.
  EXPECT_EQ(title_text(" \x1b\x07 "), std::nullopt);
  // U+3000, the ideographic space, is trimmed like an ASCII one.
  EXPECT_EQ(title_text("\u3000名前\u3000"), "名前");
}

TEST(TitleContext, FromTheProjectDirectory) {
  // The process id keeps runs at the same time out of each other's directory.
  const auto root =
      std::filesystem::temp_directory_path() / ("velomink-chrome-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "shop");
  std::filesystem::create_directories(root / " we\x01ird ");
  cli::TargetCommand target;
  target.kind = "claude";
  target.project = root / "shop" / ".." / "shop";
  EXPECT_EQ(TerminalChromeTitleContext::for_target(target), ctx("claude", "shop"));
  target.project = root / " we\x01ird ";
  EXPECT_EQ(TerminalChromeTitleContext::for_target(target), ctx("claude", "weird"));
  target.project = root / "gone";  // cannot be resolved: used as written
  EXPECT_EQ(TerminalChromeTitleContext::for_target(target), ctx("claude", "gone"));
  // The byte FF cannot occur in UTF-8, so the project is left out and the tool stands alone.
  target.project = root / "bad\xff";
  EXPECT_EQ(TerminalChromeTitleContext::for_target(target), ctx("claude", std::nullopt));
  std::filesystem::remove_all(root);
}

// Records everything written to the "terminal".
struct Screen {
  // One entry per write call, so a test can check how often something was written as well as the
  // bytes.
  std::vector<std::string> writes;
  // Empty means the local size is unknown. It is read at each call, so a test may set it after
  // output() has been handed over.
  std::optional<pty::WinSize> local;
  // The callbacks hold a pointer to this Screen, so it must stay in place and outlive whatever was
  // given the output.
  ChromeOutput output() {
    return {[this](std::string_view b) { writes.emplace_back(b); }, [this] { return local; },
            [] { return CliLanguage::English; }};
  }
};

TEST(TerminalStatusBar, WarningTitleAndTheChildsTitle) {
  Screen screen;
  TerminalStatusBar bar(screen.output());
  const auto context = ctx("claude", "shop");
  const pty::WinSize size{.rows = 24, .cols = 80};
  const std::string status = osc_title("claude\u00B7shop 【Remote/App on】Ctrl+G to toggle");

  render_terminal_chrome_for_status_bar(WorkMode::Remote, bar, size, context);
  bar.set_hint(kDisconnectedHint);
  bar.set_hint(kDisconnectedHint);  // already shown: written once
  render_terminal_chrome_for_status_bar(WorkMode::Remote, bar, size, context);  // suppressed
  bar.clear_hint();                                                             // empty title
  bar.clear_hint();                                                             // nothing
  // Six calls, three writes: the status, the warning and the empty title that clears it.
  ASSERT_EQ(screen.writes.size(), 3u);
  EXPECT_EQ(screen.writes[0], status);
  EXPECT_EQ(screen.writes[1], "\x1b]2;velomink: disconnected, reconnecting...\x07");
  // 39 characters of text, plus four bytes of opener (ESC ] 2 ;) and the closing BEL.
  EXPECT_EQ(screen.writes[1].size(), 39u + 5u);
  EXPECT_EQ(screen.writes[2], "\x1b]2;\x07");

  // Two titles and a hyperlink (OSC 8): the later title wins, and the hyperlink does not count as
  // one.
  bar.observe_child_output("x\x1b]0;first\x07y\x1b]2;mine\x1b\\\x1b]8;;u\x07");
  // This title has no terminator, so it must not displace "mine".
  bar.observe_child_output("no title here \x1b]2;split");
  bar.set_hint(kDisconnectedHint);
  bar.clear_hint();
  EXPECT_EQ(screen.writes.back(), "\x1b]2;mine\x1b\\");
  // Control sequences, a lone ESC before an opener and a string that only looks like a title
  // (inside a DCS) are stepped over; the title after them is found.
  bar.observe_child_output(
      "\x1b[1;31mred\x1b[0m\x1b\x1b]1;icon\x07\x1bP\x1b]2;no\x1b\\\x1b[K\x1b"
      "7");
  bar.set_hint(kDisconnectedHint);
  bar.clear_hint();
  // OSC 1 is remembered as well as 0 and 2. Had the DCS body been taken for a title, "no" would
  // come back here.
  EXPECT_EQ(screen.writes.back(), "\x1b]1;icon\x07");

  // local mode replaces the warning; the remote-mode render does not
  bar.set_hint(kDisconnectedHint);
  force_render_terminal_chrome_for_status_bar(WorkMode::Local, bar, size, context);
  EXPECT_FALSE(bar.hint_active());
  EXPECT_EQ(screen.writes.back(), osc_title("claude\u00B7shop 【Local/App off】Ctrl+G to toggle"));
}

TEST(TerminalStatusBar, RenderUsesTheLocalWidthWhenKnown) {
  Screen screen;
  TerminalStatusBar bar(screen.output());
  const auto context = ctx("claude", "shop");
  screen.local = pty::WinSize{.rows = 30, .cols = 8};
  // The local 8 columns win over the 80 passed in, leaving seven characters.
  render_terminal_chrome_for_status_bar(WorkMode::Remote, bar, {.rows = 24, .cols = 80}, context);
  EXPECT_EQ(screen.writes.back(), osc_title("claude\u00B7"));
  // The local width is still 8, but the 5 columns passed here decide: four characters.
  init_terminal_chrome(WorkMode::Remote, {.rows = 24, .cols = 5}, context, screen.output());
  EXPECT_EQ(screen.writes.back(), osc_title("clau"));  // start-up uses the size given
  clear_terminal_chrome(screen.output());
  EXPECT_EQ(screen.writes.back(), "\x1b]2;velomink\x07");
}

TEST(ClearHostTerminal, OnlyWhenTheLocalTerminalIsLarger) {
  struct Case {
    // Columns come first here, while the WinSize initialisers below name rows first.
    std::uint16_t cols, rows;
    std::optional<pty::WinSize> local;
    bool clears;
  };
  // One extra column is enough (81 against 80 with equal rows). An equal, smaller or unknown local
  // size leaves the screen alone.
  const std::vector<Case> cases = {
      {80, 24, pty::WinSize{.rows = 30, .cols = 100}, true},
      {100, 30, pty::WinSize{.rows = 24, .cols = 80}, false},
      {80, 24, pty::WinSize{.rows = 24, .cols = 81}, true},
      {80, 24, pty::WinSize{.rows = 24, .cols = 80}, false},
      {80, 24, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Screen screen;
    clear_host_terminal_for_remote_clamp(c.cols, c.rows, c.local, screen.output());
    EXPECT_EQ(!screen.writes.empty(), c.clears) << c.cols << "x" << c.rows;
    if (c.clears) {
      // Attributes are reset before the erase, since many terminals fill erased cells with the
      // current background colour; the cursor then goes home.
      EXPECT_EQ(screen.writes[0], "\x1b[0m\x1b[2J\x1b[H");
    }
  }
}

TEST(ChildEnvironment, TerminalTypeAndNoLeakedTokens) {
  ::setenv("COLUMNS", "80", 1);
  ::setenv("TERM_PROGRAM", "iTerm.app", 1);
  ::setenv("COLORFGBG", "15;0", 1);
  ::setenv("VELOMINK_GUI_STATE_TOKEN", "secret", 1);
  ::setenv("VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN", "secret", 1);
  for (const char* kind : {"claude", "codex"}) {
    pty::CommandBuilder cmd("sh");
    configure_child_terminal_env(cmd, kind);
    EXPECT_EQ(cmd.get_env("TERM"), "xterm-256color");
    EXPECT_EQ(cmd.get_env("COLUMNS"), std::nullopt);
    EXPECT_EQ(cmd.get_env("LINES"), std::nullopt);
    // These are set to an empty string, not removed: get_env tells the two apart, giving nullopt
    // for COLUMNS above and "" here.
    for (const char* empty : {"PROMPT_EOL_MARK", "TERM_PROGRAM", "TERM_SESSION_ID",
                              "ITERM_SESSION_ID", "ITERM_SHELL_INTEGRATION_INSTALLED"}) {
      EXPECT_EQ(cmd.get_env(empty), "") << empty;
    }
    EXPECT_EQ(cmd.get_env("DISABLE_AUTO_TITLE"), "true");
    // The tokens must be absent altogether, as whatever the child starts would inherit them.
    EXPECT_EQ(cmd.get_env("VELOMINK_GUI_STATE_TOKEN"), std::nullopt);
    EXPECT_EQ(cmd.get_env("VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"), std::nullopt);
    // Codex loses COLORFGBG, while claude keeps the value inherited from this process.
    EXPECT_EQ(cmd.get_env("COLORFGBG").has_value(), std::string_view(kind) != "codex") << kind;
  }
  // The variables belong to the whole test process, so they are removed before other tests can see
  // them.
  for (const char* v : {"COLUMNS", "TERM_PROGRAM", "COLORFGBG", "VELOMINK_GUI_STATE_TOKEN",
                        "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"}) {
    ::unsetenv(v);
  }
}

}  // namespace
}  // namespace velomink::relay::local::chrome
