/*
 * Checks the command-line parser from the words a user types to the record or message that comes
 * out. A successful parse yields a Cli whose command is empty or holds a kind with its arguments.
 * Anything that ends the program early, help and the program's version included, comes back as a
 * ParseExit with a status and separate texts for out and err. Help pages are compared with files
 * in the test data, while commands and refusals are listed in tables. The language changes the
 * help pages, but not the error messages.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test_support.hpp"

namespace velomink::cli::args {
namespace {

using i18n::CliLanguage;
using testing::data_file;

std::expected<Cli, ParseExit> parse(std::vector<std::string> words,
                                    CliLanguage lang = CliLanguage::English) {
  // The parser expects the program's own path as word zero, so it is put in front and the tests
  // list only what follows it. The vector is taken by value, which leaves the caller's words as
  // they were.
  words.insert(words.begin(), "/usr/local/bin/velomink");
  return Cli::parse_for_language(lang, words);
}

// Pairs a kind with its argument record, so that the tables below can state a whole expected
// Command in one expression.
Command cmd(CommandKind kind, Command::Args a) {
  return Command{kind, std::move(a)};
}

TEST(CommandLine, GoldenHelpInBothLanguages) {
  struct Case {
    std::vector<std::string> words;
    CliLanguage lang;
    // Name of the test data file that holds the expected page.
    std::string golden;
  } cases[] = {
      {{"--help"}, CliLanguage::English, "help_root_en.txt"},
      {{"-h"}, CliLanguage::English, "help_root_en.txt"},
      {{"--help"}, CliLanguage::Chinese, "help_root_zh.txt"},
      {{"tool", "--help"}, CliLanguage::English, "help_tool_en.txt"},
      {{"tool", "-h"}, CliLanguage::Chinese, "help_tool_zh.txt"},
      // Help wins over what follows it, and over missing required arguments.
      {{"tool", "--help", "--bogus"}, CliLanguage::English, "help_tool_en.txt"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.words, c.lang);
    // Help counts as an early exit, so it arrives on the error side, with status 0 and its text in
    // out.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_EQ(r.error().err, "");
    EXPECT_EQ(r.error().out, data_file(c.golden)) << c.golden;
  }
}

// Every help page, in both languages, as the released program printed it: a change to the
// command table that moves one byte of any page fails here.
TEST(CommandLine, EveryHelpPageMatchesTheReleasedText) {
  // The empty name stands for the root page, which is asked for with `--help` alone.
  std::vector<std::string> pages = {""};
  // Pages come from the command table itself, so a new command is tested without a change here,
  // and fails until its two files exist.
  for (const BuiltinCommand& row : kBuiltinCommands) pages.emplace_back(row.name);
  std::set<std::string> compared;
  for (const auto& [lang, suffix] :
       {std::pair{CliLanguage::English, ".en.txt"}, std::pair{CliLanguage::Chinese, ".zh.txt"}}) {
    for (const auto& page : pages) {
      // The root page in English is velomink.en.txt; a command such as qr uses qr.en.txt and
      // qr.zh.txt.
      const std::string golden = (page.empty() ? std::string("velomink") : page) + suffix;
      std::vector<std::string> words;
      if (!page.empty()) words.push_back(page);
      words.push_back("--help");
      auto r = parse(words, lang);
      ASSERT_FALSE(r.has_value()) << golden;
      EXPECT_EQ(r.error().status, 0) << golden;
      EXPECT_EQ(r.error().out, data_file("help/" + golden)) << golden;
      // Remembers which files were used, for the comparison with the directory after the loop.
      compared.insert(golden);
    }
  }
  // A captured page whose command is gone is a command the table lost.
  std::set<std::string> captured;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(VELOMINK_TEST_DATA) / "help"))
    captured.insert(e.path().filename().string());
  // Equality works in both directions: a file that no command asked for fails here too, even
  // though each page that was compared matched.
  EXPECT_EQ(compared, captured);
}

TEST(CommandLine, HelpDetailsOfOtherCommands) {
  // Reading error() without a check relies on `--help` ending the parse early; a parse that
  // succeeded would have no error to read.
  auto update_zh = parse({"update", "--help"}, CliLanguage::Chinese).error().out;
  // The parser's own default note stays English in Chinese help.
  EXPECT_NE(
      update_zh.find("CLI 升级清单 URL。 [default: https://updates.velomink.dev/update/cli.json]"),
      std::string::npos)
      << update_zh;
  // The space after the command name on the first line is part of the page.
  EXPECT_TRUE(update_zh.starts_with(
      "velomink update \n检查并下载 Velomink CLI 升级。\n\n用法: velomink update [OPTIONS]\n"));
  auto run_en = parse({"run", "-h"}).error().out;
  EXPECT_EQ(run_en,
            "Run a previously used relay session by number or id.\n\n"
            "Usage: velomink run <SELECTOR>\n\n"
            "Arguments:\n  <SELECTOR>  Recent session number or id.\n\n"
            "Options:\n  -h, --help  Print help\n");
}

TEST(CommandLine, ParsesEveryCommandIntoItsRecord) {
  // Not valid UTF-8. It must reach the record byte for byte, whereas the same kind of bytes in a
  // relay address or a tool name is refused in the next test.
  const std::string bad_bytes = "/tmp/\xff\xfe";
  struct Case {
    std::vector<std::string> words;
    // nullopt means that no command was named, which is a successful parse and not an error.
    std::optional<Command> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{"tui"}, cmd(CommandKind::Tui, TuiArgs{})},
      {{"shell", "--relay", "ws://10.0.0.2:8787"},
       cmd(CommandKind::Shell, ShellArgs{std::nullopt, std::nullopt, "ws://10.0.0.2:8787"})},
      {{"shell", "--cmd=bash -l", "--project", "/p"},
       cmd(CommandKind::Shell, ShellArgs{"bash -l", "/p", std::nullopt})},
      {{"shell", "--relay", "-"},
       cmd(CommandKind::Shell, ShellArgs{std::nullopt, std::nullopt, "-"})},
      {{"shell", "--cmd="}, cmd(CommandKind::Shell, ShellArgs{"", std::nullopt, std::nullopt})},
      {{"shell", "--project", bad_bytes},  // paths take any bytes
       cmd(CommandKind::Shell, ShellArgs{std::nullopt, bad_bytes, std::nullopt})},
      {{"claude"}, cmd(CommandKind::Claude, AgentArgs{})},
      {{"codex", "--project", "/p", "--relay", "wss://r"},
       cmd(CommandKind::Codex, AgentArgs{"/p", "wss://r"})},
      {{"opencode"}, cmd(CommandKind::OpenCode, AgentArgs{})},
      {{"gemini"}, cmd(CommandKind::Gemini, AgentArgs{})},
      {{"aider", "--relay=wss://r"}, cmd(CommandKind::Aider, AgentArgs{std::nullopt, "wss://r"})},
      {{"tool", "my-agent", "--cmd", "my-agent", "--relay", "wss://r", "--", "--model", "flash"},
       cmd(CommandKind::Tool,
           ToolArgs{"my-agent", "my-agent", std::nullopt, "wss://r", {"--model", "flash"}})},
      {{"tool", "--cmd", "c", "n"},
       cmd(CommandKind::Tool, ToolArgs{"n", "c", std::nullopt, std::nullopt, {}})},
      {{"tool", "n", "--cmd", "c", "--"},
       cmd(CommandKind::Tool, ToolArgs{"n", "c", std::nullopt, std::nullopt, {}})},
      {{"tool", "n", "--cmd", "c", "--", "--", "-x"},
       cmd(CommandKind::Tool, ToolArgs{"n", "c", std::nullopt, std::nullopt, {"--", "-x"}})},
      {{"qr"}, cmd(CommandKind::Qr, QrArgs{std::nullopt, "shell", false})},
      {{"qr", "--kind", "codex", "--png", "--project", "/p"},
       cmd(CommandKind::Qr, QrArgs{"/p", "codex", true})},
      {{"recent"}, cmd(CommandKind::Recent, RecentArgs{})},
      {{"run", "2"}, cmd(CommandKind::Run, RunArgs{"2"})},
      {{"run", "codex-my-project"}, cmd(CommandKind::Run, RunArgs{"codex-my-project"})},
      {{"run", "--", "-1"}, cmd(CommandKind::Run, RunArgs{"-1"})},
      {{"forget", "1"}, cmd(CommandKind::Forget, ForgetArgs{"1"})},
      {{"config"}, cmd(CommandKind::Config, ConfigArgs{false})},
      {{"config", "--path"}, cmd(CommandKind::Config, ConfigArgs{true})},
      {{"update"},
       cmd(CommandKind::Update, UpdateArgs{"https://updates.velomink.dev/update/cli.json", false})},
      {{"update", "--manifest-url", "file:///m.json", "--download-only"},
       cmd(CommandKind::Update, UpdateArgs{"file:///m.json", true})},
  };
  // Some rows turn on dashes. A lone `-` is an ordinary value, and `--cmd=` gives an empty string,
  // not an absent one. The first `--` ends the options and is dropped, so `-- -- -x` passes on
  // `--` and `-x`, and `run -- -1` can select `-1`.
  for (const auto& c : cases) {
    // The words joined again, only to name the row in a failure message.
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    auto r = parse(c.words);
    // The message is built only when the check fails, so error() is not read from a successful
    // parse.
    ASSERT_TRUE(r.has_value()) << line << "\n" << r.error().err;
    // Compares the kind and the full record, so options left out must come back with the defaults
    // listed in the table.
    EXPECT_EQ(r->command, c.expected) << line;
  }
}

TEST(CommandLine, RefusalsAndTheirExitStatus) {
  // Only the first line of each message is listed, since usage text follows in the refusals.
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string first_line;  // of the message
  } cases[] = {
      {{"--version"}, 0, "velomink 0.1.4"},
      {{"-V"}, 0, "velomink 0.1.4"},
      {{"help"}, 2, "error: unrecognized subcommand 'help'"},
      {{"Shell"}, 2, "error: unrecognized subcommand 'Shell'"},
      {{"--bogus"}, 2, "error: unexpected argument '--bogus' found"},
      {{"shell", "--png"}, 2, "error: unexpected argument '--png' found"},
      {{"shell", "-V"}, 2, "error: unexpected argument '-V' found"},
      {{"shell", "--bogus", "--help"}, 2, "error: unexpected argument '--bogus' found"},
      {{"shell", "--cmd", "a", "--cmd", "b"},
       2,
       "error: the argument '--cmd <CMD>' cannot be used multiple times"},
      {{"shell", "--cmd"}, 2, "error: a value is required for '--cmd <CMD>' but none was supplied"},
      {{"shell", "--cmd", "--relay", "x"},
       2,
       "error: a value is required for '--cmd <CMD>' but none was supplied"},
      {{"qr", "--png=yes"},
       2,
       "error: unexpected value 'yes' for '--png' found; no more were expected"},
      {{"qr", "--png", "--png"}, 2, "error: the argument '--png' cannot be used multiple times"},
      {{"qr", "codex"}, 2, "error: unexpected argument 'codex' found"},
      {{"tool", "a", "b", "--cmd", "c"}, 2, "error: unexpected argument 'b' found"},
      {{"tool", "n"}, 2, "error: the following required arguments were not provided:"},
      {{"tool", "--cmd", "c", "--", "a"},
       2,
       "error: the following required arguments were not provided:"},
      {{"run"}, 2, "error: the following required arguments were not provided:"},
      {{"forget"}, 2, "error: the following required arguments were not provided:"},
      {{"shell", "--relay", "ws://\xff"},
       2,
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"tool", "n\xff", "--cmd", "c"},
       2,
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"tool", "n", "--cmd", "c", "--", "\xff"},
       2,
       "error: invalid UTF-8 was detected in one or more arguments"},
  };
  // Words are judged from left to right: `--bogus` before `--help` is refused, though help placed
  // first wins. In `--cmd --relay x` the next option is not swallowed as the value. After `tool
  // --cmd c --` the word `a` counts as an argument for the tool, so the name is still missing.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    auto r = parse(c.words);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().status, c.status) << line;
    // Status 0 prints to out, a refusal to err.
    const std::string& text = c.status == 0 ? r.error().out : r.error().err;
    // If there is no line break, find returns npos and substr takes the whole text.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << line;
    // The other stream must stay empty, so that a message is not split over both.
    EXPECT_EQ((c.status == 0 ? r.error().err : r.error().out), "") << line;
  }
}

TEST(CommandLine, ErrorMessagesCarryTheUsageAndStayEnglish) {
  // With nothing given, both missing items are reported at once, the option before the positional
  // name, and the usage line shows them as required.
  const std::string expected =
      "error: the following required arguments were not provided:\n"
      "  --cmd <CMD>\n"
      "  <NAME>\n\n"
      "Usage: velomink tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]\n\n"
      "For more information, try '--help'.\n";
  // One expected text serves both languages.
  for (auto lang : {CliLanguage::English, CliLanguage::Chinese}) {
    auto r = parse({"tool"}, lang);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().err, expected);
  }
  // An unknown option before any command gets the usage of the program itself, not that of a
  // command.
  auto bogus = parse({"--bogus"}, CliLanguage::Chinese);
  EXPECT_EQ(bogus.error().err,
            "error: unexpected argument '--bogus' found\n\nUsage: velomink [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

TEST(CommandLine, ProgramNameInUsageIsTheFileNameOfArgumentZero) {
  // Built without the parse helper, because that one fixes word zero. The stray `x` is there to be
  // refused, since the usage line appears in the error message.
  std::vector<std::string> words = {"./build/vm", "qr", "x"};
  // Only the last part of the path is used: `./build/vm` is shown as `vm`.
  EXPECT_NE(Cli::parse_for_language(CliLanguage::English, words)
                .error()
                .err.find("Usage: vm qr [OPTIONS]"),
            std::string::npos);
  // The file name is the single byte 0xFF, which is not UTF-8 and cannot be shown as text.
  words[0] = "/bin/\xff";  // not text: the command's own name
  EXPECT_NE(
      Cli::parse_for_language(CliLanguage::English, words).error().err.find("Usage: velomink qr"),
      std::string::npos);
}

}  // namespace
}  // namespace velomink::cli::args
