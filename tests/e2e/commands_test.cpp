// The subcommands that work on the stores, and the exit statuses, through the real binary.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/velomink_in_pty.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/material.hpp"
#include "relay/pairing/qr.hpp"
#include "relay/pairing/session_store.hpp"

namespace velomink::e2e {
namespace {

// A file that cannot be opened reads as an empty string, with no error raised.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Commands, ExitStatusesAndReports) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;  // exact, or the start when `prefix`
    bool prefix = false;
  } cases[] = {
      {{"--version"}, 0, "velomink 0.1.4\n"},
      {{"--help"}, 0, "Remote controller for AI coding agents", true},
      {{"bogus"}, 2, "error: unrecognized subcommand 'bogus'\n", true},
      {{"shell", "--png"}, 2, "error: unexpected argument '--png' found\n", true},
      {{"update", "--manifest-url", "file:///nonexistent/cli.json"},
       1,
       "Checking update manifest: file:///nonexistent/cli.json\nError: curl failed for "
       "file:///nonexistent/cli.json: curl: (37)",
       true},
      {{"qr"}, 1, "Error: no pairing session for `shell` in ", true},
      {{"qr", "--kind", "Codex"},
       1,
       "Error: invalid session kind `Codex`\n\nCaused by:\n    session kind must start with a "
       "lowercase letter or digit\n"},
      {{"tool", "My Tool", "--cmd", "x"},
       1,
       "Error: invalid session kind `My Tool`\n\nCaused by:\n    session kind must start with a "
       "lowercase letter or digit\n"},
      {{"shell", "--cmd", "  "}, 1, "Error: target command cannot be empty\n"},
      {{"tool", "t", "--cmd", "velomink-no-such-program"},
       1,
       "Error: failed to spawn velomink-no-such-program\n\nCaused by:\n    "
       "`velomink-no-such-program` was not found on PATH\n"},
      {{"run", "1"}, 1, "Error: recent session not found: 1\n"},
  };
  for (const auto& c : cases) {
    auto r = run_velomink(c.args);
    // Works on a copy so that the exit-status message can still show the raw output. The switch is
    // 8 characters, ESC followed by "[?1004l", and the loop removes every occurrence before the
    // text is compared.
    std::string shown = r.output;
    // The local run writes the focus-reporting switch around its (failed) start.
    for (auto at = shown.find("\x1b[?1004l"); at != std::string::npos;
         at = shown.find("\x1b[?1004l"))
      shown.erase(at, 8);
    // Calling front() on an empty vector is undefined, hence the fallback label.
    std::string line = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.output;
    // A prefix case leaves the tail of the text free, as with curl's message, which is pinned only
    // up to "curl: (37)".
    if (c.prefix) {
      EXPECT_TRUE(shown.starts_with(c.output)) << line << "\n" << shown;
    } else {
      EXPECT_EQ(shown, c.output) << line;
    }
  }
}

TEST(Commands, NoSubcommandAndTuiOpenTheLauncher) {
  // The first entry has no arguments at all, and both must behave alike.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"tui"}}) {
    VelominkInPty v(args);
    // Kept from before the launcher changes the terminal, to compare with the modes after it
    // exits.
    const termios before = v.initial_modes();
    // Waiting for the prompt makes sure the launcher is up before the key is typed.
    ASSERT_TRUE(v.wait_for("choose a tool to launch")) << v.output();
    v.type("q");
    auto st = v.wait_exit();
    ASSERT_TRUE(st) << v.output();
    EXPECT_EQ(st->code, 0);
    // Echo and line editing live in the local flags, and newline handling in the input and output
    // flags. If any stayed changed, the user's shell would be left with a terminal that
    // misbehaves.
    const termios after = v.modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // The alternate screen is entered first and left last.
    EXPECT_TRUE(v.output().starts_with("\x1b[?1049h")) << v.output().substr(0, 20);
    EXPECT_NE(v.output().rfind("\x1b[?1049l"), std::string::npos);
  }
}

TEST(Commands, RecentForgetAndConfigWorkOnTheStores) {
  TempDir cfg;
  // Pointing the configuration home at a temporary directory keeps the test away from the user's
  // own stores and makes the printed paths predictable.
  std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CONFIG_HOME", cfg.path().string()}};
  auto dir = cfg / "velomink";

  // Nothing has been written yet, so these calls cover the answers for missing files: an empty
  // list, the path alone, and the built-in defaults.
  EXPECT_EQ(run_velomink({"recent"}, env).output, "No recent velomink sessions.\n");
  EXPECT_EQ(run_velomink({"config", "--path"}, env).output, (dir / "config.json").string() + "\n");
  auto shown = run_velomink({"config"}, env);
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.output, "config file: " + (dir / "config.json").string() +
                              "\n(file does not exist yet; showing built-in defaults)\n"
                              "{\n  \"return_to_launcher\": true\n}\n");

  std::filesystem::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the binary reads it. The shell record has the later last_used_at, 2 against 1, and is
  // expected in row 1.
  std::ofstream(dir / "recent.json") << R"({"version": 1, "records": [
    {"id": "shell-a", "kind": "shell", "program": "sh", "project": "/a", "relay": "ws://r", "last_used_at": 2, "use_count": 3},
    {"id": "codex-b", "kind": "codex", "program": "codex", "project": "/b", "relay": "ws://r", "last_used_at": 1, "use_count": 1}]})";
  auto listed = run_velomink({"recent"}, env);
  EXPECT_EQ(listed.code, 0);
  EXPECT_NE(listed.output.find("   1  shell     /a "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("   2  codex     /b "), std::string::npos) << listed.output;

  // This stays set for all later calls. The confirmation comes out in Chinese, while the error
  // texts checked below remain in English.
  env["LANG"] = "zh_CN.UTF-8";
  // The 1 is the row number from the listing, which stands for shell-a.
  auto forgot = run_velomink({"forget", "1"}, env);
  EXPECT_EQ(forgot.code, 0);
  EXPECT_EQ(forgot.output, "已删除 shell-a\n");
  EXPECT_EQ(slurp(dir / "recent.json").find("shell-a"), std::string::npos);
  // The same record is now named by its id. It has just been removed, so the lookup must fail.
  auto missing = run_velomink({"forget", "shell-a"}, env);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.output, "Error: recent session not found: shell-a\n");

  // A syntax fault: where it is, in the user's terms, not the JSON library's.
  std::ofstream(dir / "config.json") << "{\n  \"default_tool\", \"codex\"\n}\n";
  auto syntax = run_velomink({"config"}, env);
  EXPECT_EQ(syntax.code, 1);
  EXPECT_TRUE(syntax.output.starts_with("Error: failed to parse " + (dir / "config.json").string() +
                                        "\n\nCaused by:\n    line 2, column 17: "))
      << syntax.output;
  EXPECT_EQ(syntax.output.find("json.exception"), std::string::npos) << syntax.output;

  // This replaces the earlier contents with valid JSON whose value has the wrong type, so the
  // failure comes from reading the settings rather than from the syntax.
  std::ofstream(dir / "config.json") << "{\"tools\": 1}";
  auto broken = run_velomink({"config"}, env);
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.output.starts_with("Error: failed to parse " + (dir / "config.json").string()))
      << broken.output;
  EXPECT_EQ(run_velomink({"config", "--path"}, env).code, 0);  // never reads the file
}

TEST(Commands, QrPngKeepsTheLinkAndCodeOnTheScreenWhenTheImagesCannotBeWritten) {
  TempDir project;
  // A fresh session, stored as a pairing run stores it.
  const auto made = relay::pairing::generate_pairing_material_for_run_attempt(
      "wss://relay.example.com",
      cli::TargetCommand{"sh", {}, "shell", project.path(), "wss://relay.example.com"});
  // An output file stream creates no directories, so .velomink has to exist before the blocking
  // file below can be written into it.
  ASSERT_TRUE(relay::pairing_store::store_pairing_material_for_run(
      project.path(), relay::pairing_store::session_file_path(project.path(), "shell"),
      made.material, made.key_pair));
  // A plain file where the image directory goes (a read-only directory would not stop root).
  std::ofstream(project / ".velomink" / "pairing") << "not a directory";
  // Rendered here from the same material that was stored, to give the exact text the binary should
  // print after loading the session.
  const auto qr = relay::pairing::render_pairing_qr(made.material);
  ASSERT_TRUE(qr);

  // Without --kind the command looks for the `shell` session, which is the kind stored above.
  auto r = run_velomink({"qr", "--png", "--project", project.path().string()});
  EXPECT_EQ(r.code, 1);
  // The link and the code must come before the error, so the user can still pair by them although
  // the command exits with 1.
  const std::string shown = relay::pairing::pairing_url(made.material) + "\n" + *qr + "\n";
  EXPECT_TRUE(r.output.starts_with(shown + "Error: ")) << r.output;
  // The line that announces a written image must not appear when none was written.
  EXPECT_EQ(r.output.find("pairing QR PNG:"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace velomink::e2e
