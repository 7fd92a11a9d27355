/*
 * Checks how a session command is settled before it runs: which kind names pass, which program and
 * arguments a kind or a parsed command leads to, which directory it works in, and when Ctrl-C ends
 * it. Shell lookup and project resolution depend on the process environment or the current
 * directory, so their tests set that state before the call. Errors are compared by their full
 * text, so a reworded message fails here.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include "cli/ctrl_c.hpp"
#include "test_support.hpp"

namespace velomink::cli {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The table fixes which rule wins when several are broken. "T" + ok32 is 33 bytes long and also
// starts with a capital, and the start rule is the one reported; ok32 + "a" breaks only the length
// rule, since exactly 32 bytes still pass.
TEST(SessionKind, ValidationRulesInOrder) {
  const std::string ok32(32, 'a');
  struct Case {
    std::string kind;
    std::string error;  // empty: valid
  } cases[] = {
      {"a", ""},
      {"9tool", ""},
      {"a-", ""},
      {"a.b_c", ""},
      {ok32, ""},
      {ok32 + "a", "session kind must be at most 32 bytes"},
      {"", "session kind cannot be empty"},
      {"-a", "session kind must start with a lowercase letter or digit"},
      {"Tool", "session kind must start with a lowercase letter or digit"},
      {"T" + ok32, "session kind must start with a lowercase letter or digit"},
      {"ärger", "session kind must start with a lowercase letter or digit"},
      {"my tool", "session kind contains unsupported characters"},
      {"a/b", "session kind contains unsupported characters"},
      {"aB", "session kind contains unsupported characters"},
      {"a\xc3\xa4", "session kind contains unsupported characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_session_kind(c.kind);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.kind;
  }
}

TEST(TargetCommand, DefaultShell) {
  TempDir bin;
  testing::write_file(bin / "zsh", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "zsh", std::filesystem::perms::owner_all);
  // Used as PATH, this directory offers no shell, so the answer must come from SHELL or be the
  // last resort, "sh".
  TempDir empty;
  ScopedEnv env;
  // SHELL wins when text is left after trimming, which also strips Unicode blanks such as U+3000.
  // Unset, blank or non-UTF-8 values fall through to the PATH lookup, which yields the bare name
  // "zsh" and not its full path.
  struct Case {
    std::optional<std::string> shell;
    std::string path;
    std::string program;
  } cases[] = {
      {"/bin/bash", empty.path().string(), "/bin/bash"},
      {" \t/usr/bin/fish \n", empty.path().string(), "/usr/bin/fish"},
      {"\u3000/bin/dash\u3000", empty.path().string(), "/bin/dash"},
      {std::nullopt, bin.path().string(), "zsh"},
      {"", bin.path().string(), "zsh"},
      {" \t ", bin.path().string(), "zsh"},
      {"/bin/\xff", bin.path().string(), "zsh"},
      {std::nullopt, empty.path().string(), "sh"},
  };
  for (const auto& c : cases) {
    env.set("SHELL", c.shell).set("PATH", c.path);
    EXPECT_EQ(default_shell(), (ShellProgram{c.program, {}})) << c.shell.value_or("(unset)");
  }
}

TEST(TargetCommand, BuiltInKinds) {
  struct Case {
    std::string kind;
    std::string program;
    std::vector<std::string> args;
  } cases[] = {
      {"claude", "claude", {}},     {"codex", "codex", {"--no-alt-screen"}},
      {"opencode", "opencode", {}}, {"gemini", "gemini", {}},
      {"aider", "aider", {}},
  };
  for (const auto& c : cases) {
    auto t = TargetCommand::for_kind(c.kind, "/proj", "wss://r");
    ASSERT_TRUE(t) << c.kind;
    EXPECT_EQ(*t, (TargetCommand{c.program, c.args, c.kind, "/proj", "wss://r"}));
  }
  ScopedEnv env;
  env.set("SHELL", "/bin/bash");
  // Without a project the target takes the current directory, and a missing relay stays missing.
  auto shell = TargetCommand::for_kind("shell", std::nullopt, std::nullopt);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->program, "/bin/bash");
  EXPECT_EQ(shell->project, std::filesystem::current_path());
  EXPECT_EQ(shell->relay, std::nullopt);
  EXPECT_EQ(TargetCommand::for_kind("Claude", "/p", std::nullopt).error().message(),
            "unknown tool kind `Claude`; use shell, claude, codex, opencode, gemini or aider");
}

// The built-in kinds are the commands that start a session of their own; the other commands'
// names are not kinds a target can be made for.
TEST(TargetCommand, OtherCommandNamesAreNoKinds) {
  for (std::string kind : {"tool", "tui", "qr", "recent", "run", "forget", "config", "update"}) {
    auto t = TargetCommand::for_kind(kind, "/p", std::nullopt);
    ASSERT_FALSE(t) << kind;
    EXPECT_EQ(t.error().message(), "unknown tool kind `" + kind +
                                       "`; use shell, claude, codex, opencode, gemini or aider");
  }
}

TEST(TargetCommand, FromTheParsedCommand) {
  using args::Command;
  using args::CommandKind;
  // The shell text "bash -l" stays whole as the program, with no arguments: it is not split at the
  // blank.
  auto shell = TargetCommand::from_command(
      Command{CommandKind::Shell, args::ShellArgs{"bash -l", "/p", std::nullopt}});
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, (TargetCommand{"bash -l", {}, "shell", "/p", std::nullopt}));

  auto codex =
      TargetCommand::from_command(Command{CommandKind::Codex, args::AgentArgs{"/p", "ws://x"}});
  ASSERT_TRUE(codex);
  EXPECT_EQ(*codex, (TargetCommand{"codex", {"--no-alt-screen"}, "codex", "/p", "ws://x"}));

  auto tool = TargetCommand::from_command(
      Command{CommandKind::Tool,
              args::ToolArgs{"my-agent", "agent bin", "/p", std::nullopt, {"--x", "y"}}});
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, (TargetCommand{"agent bin", {"--x", "y"}, "my-agent", "/p", std::nullopt}));

  // A bad kind gives two chained messages: the outer one quotes the kind as typed, the inner one
  // is the text validate_session_kind gives.
  auto bad = TargetCommand::from_command(
      Command{CommandKind::Tool, args::ToolArgs{"My Tool", "x", "/p", std::nullopt, {}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{"invalid session kind `My Tool`",
                                      "session kind must start with a lowercase letter or digit"}));
  EXPECT_EQ(TargetCommand::from_command(Command{CommandKind::Recent, args::RecentArgs{}})
                .error()
                .message(),
            "recent commands do not map directly to a target command");
}

TEST(CtrlC, OnePressForClaudeTwoWithinTheWindowForOthers) {
  using namespace std::chrono_literals;
  // Starting 100 s after the clock's epoch keeps a default-constructed time point far outside the
  // 900 ms window, so a first press cannot pair with it by accident.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct Case {
    std::string kind;
    std::vector<std::chrono::nanoseconds> presses;  // after t0
    std::vector<bool> ends;
  } cases[] = {
      {"claude", {0ns}, {true}},
      {"shell", {0ns, 500ms}, {false, true}},
      {"shell", {0ns, 1500ms}, {false, false}},
      {"shell", {0ns, 900ms}, {false, true}},  // the window includes its end
      {"shell", {0ns, 900ms + 1ns}, {false, false}},
      {"codex", {0ns, 1s, 1800ms}, {false, false, true}},  // counted from the latest press
      {"Claude", {0ns}, {false}},
  };
  for (const auto& c : cases) {
    // A policy remembers earlier presses, so each case needs a fresh one. In the codex row the
    // press at 1 s comes over 900 ms after the first and starts a new count; the one at 1800 ms
    // follows it by 800 ms and ends the session.
    CtrlCPolicy policy;
    for (std::size_t i = 0; i < c.presses.size(); ++i)
      EXPECT_EQ(policy.press_ends_session(c.kind, t0 + c.presses[i]), c.ends[i])
          << c.kind << " #" << i;
  }
  // One 0x03 byte, which a terminal sends for Ctrl-C, is enough even after other input; 0x04,
  // Ctrl-D, does not count.
  EXPECT_TRUE(CtrlCPolicy::contains_ctrl_c(base::as_bytes("ab\x03")));
  EXPECT_FALSE(CtrlCPolicy::contains_ctrl_c(base::as_bytes("ab\x04")));
}

// A session's project is its real absolute path, from wherever it was given; a project that is
// not there is refused, never created.
TEST(ResolveProjectDirectory, RealPathOrAClearRefusal) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work" / "A");
  std::filesystem::create_directories(dir / "work" / "B");
  std::filesystem::create_symlink(dir / "work", dir / "link");
  testing::write_file(dir / "afile", "x");
  const auto real_b = std::filesystem::canonical(dir / "work" / "B");
  const auto before = std::filesystem::current_path();
  // The directory is entered through the link, yet "../B" must come out under work and not under
  // link. An empty path means the current directory, as "." does.
  std::filesystem::current_path(dir / "link" / "A");
  struct Case {
    std::filesystem::path given;
    std::string result;  // the path, or the error's one line
  };
  const std::vector<Case> cases = {
      {"../B", real_b.string()},
      {".", std::filesystem::canonical(dir / "work" / "A").string()},
      {"", std::filesystem::canonical(dir / "work" / "A").string()},
      {dir / "link" / "B" / "", real_b.string()},
      {"../mypaj", "project directory does not exist: ../mypaj"},
      {dir / "afile", "project path is not a directory: " + (dir / "afile").string()},
      {dir / "afile" / "x", "project directory does not exist: " + (dir / "afile" / "x").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.string());
    auto r = resolve_project_directory(c.given);
    EXPECT_EQ(r ? r->string() : r.error().one_line(), c.result);
  }
  // The current directory belongs to the whole process, so it is put back before later tests run
  // and the temporary directory goes away. The loop uses EXPECT, not ASSERT, so a failed case
  // still gets here.
  std::filesystem::current_path(before);
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "mypaj"));
}

}  // namespace
}  // namespace velomink::cli
