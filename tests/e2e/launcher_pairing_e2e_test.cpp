// The launcher of the real binary against the test relay and the test app: a relay address
// typed on the relay screen (or saved as the default) leads to the QR code, the app joins and
// the session runs; when the child exits the launcher comes back or ends as the settings say;
// Esc while waiting edits the relay and Ctrl-C returns to the tools. The terminal's modes are
// the same at the end.

#include <gtest/gtest.h>

#include <termios.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core/support.hpp"

namespace velomink::e2e {
namespace {

constexpr std::string_view kToolScreen = "choose a tool to launch";
constexpr std::string_view kRelayScreen = "Leave empty to start locally";
constexpr std::string_view kWaiting = "Ctrl-C return to tools";

// What the program's terminal shows now: its output so far through the screen model. The
// screens redraw only the cells that changed, so a text can only be looked for on the screen.
class Shown {
 public:
  std::string text(const std::string& output) {
    std::string fresh;
    for (std::size_t i = fed_; i < output.size(); ++i) {
      if (output[i] == '\n') fresh += '\r';  // the test's reader turned "\r\n" into "\n"
      fresh += output[i];
    }
    fed_ = output.size();
    [[maybe_unused]] auto fed = core_.feed_vt_bytes_transport_batch(base::as_bytes(fresh));
    terminal_core::test::Replica replica;
    auto snapshot = core_.snapshot_messages(true);
    if (snapshot) replica.apply_all(*snapshot);
    std::string s;
    for (const auto& row : replica.screen) s += terminal_core::test::row_text(row) + "\n";
    return s;
  }

 private:
  terminal_core::TerminalCore core_{terminal_core::TerminalCoreConfig{"e2e", 64, 100, 30}};
  std::size_t fed_ = 0;
};

struct Launcher {
  TempDir config;  // XDG_CONFIG_HOME
  LiveApp live;    // the relay, the project, the program and the app that joins it
  test_support::TestRelay& relay = live.relay;
  TempDir& project = live.project;
  std::optional<VelominkInPty>& cli = live.cli;
  termios& before = live.before;
  Shown shown;

  // Reads the terminal until the screen shows `text` (at most `limit`).
  bool shows(std::string_view text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      cli->wait_for("\x01\x02never", 20ms);
      if (shown.text(cli->output()).find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string screen() { return shown.text(cli->output()); }

  void write_config(const std::string& json) {
    std::filesystem::create_directories(config / "velomink");
    std::ofstream(config / "velomink" / "config.json") << json;
  }

  // `launch_through`: what the terminal runs the launcher with (to start it elsewhere).
  void start(std::vector<std::string> launch_through = {},
             std::map<std::string, std::optional<std::string>> extra_env = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"LANG", "C"},        {"LC_ALL", std::nullopt},
        {"PS1", "$ "},        {"ENV", std::nullopt},
        {"SHELL", "/bin/sh"}, {"XDG_CONFIG_HOME", config.path().string()}};
    for (auto& [name, value] : extra_env) env[name] = std::move(value);
    cli.emplace(std::vector<std::string>{}, std::move(env), pty::WinSize{30, 100, 0, 0},
                std::nullopt, std::move(launch_through));
    before = cli->initial_modes();
    ASSERT_TRUE(shows(kToolScreen, 20s)) << screen();
  }
  // From the tool screen to the relay screen with the project typed as a custom path.
  void to_relay_screen() { to_relay_screen_with(project.path().string()); }
  void to_relay_screen_with(const std::string& typed) {
    cli->type("\r");  // Shell
    ASSERT_TRUE(shows("Enter a custom path")) << screen();
    cli->type("\x1b[A");  // up from the first entry: the last, the custom path
    ASSERT_TRUE(shows("> Enter a custom path")) << screen();
    cli->type("\r");
    ASSERT_TRUE(shows("Project directory path")) << screen();
    cli->type(typed + "\r");
    ASSERT_TRUE(shows(kRelayScreen)) << screen();
  }
  // Types the relay address and waits for the QR code and the waiting text.
  void start_pairing(bool type_address = true) {
    const auto from = cli->output().size();
    if (type_address) cli->type(relay.url());
    cli->type("\r");
    ASSERT_TRUE(cli->wait_for(kWaiting, 20s, from)) << cli->output();
  }
  void expect_terminal_restored() {
    const termios after = cli->modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    const auto& out = cli->output();
    EXPECT_GT(out.rfind("\x1b[?1049l"), out.rfind("\x1b[?1049h")) << "the alternate screen is left";
  }
};

// What a camera sees of the code on the launcher's 100x30 screen, decoded with zbarimg: each
// cell is two pixels, its background above, and below the foreground where the cell is a lower
// half block (the code's palette black is dark; everything else, text included, is light).
base::Result<std::string> decode_screen_code(const std::string& output,
                                             const std::filesystem::path& dir) {
  std::string fed;
  for (const char c : output) {
    if (c == '\n') fed += '\r';  // the test's reader turned "\r\n" into "\n"
    fed += c;
  }
  terminal_core::TerminalCore core{terminal_core::TerminalCoreConfig{"e2e", 64, 100, 30}};
  [[maybe_unused]] auto r = core.feed_vt_bytes_transport_batch(base::as_bytes(fed));
  terminal_core::test::Replica replica;
  if (auto snapshot = core.snapshot_messages(true)) replica.apply_all(*snapshot);
  const auto black = protocol::TerminalColor::indexed(0);
  relay::pairing::QrModules pixels{100, std::vector<bool>(100 * 100, false)};
  for (std::size_t y = 0; y < replica.screen.size() && y < 30; ++y) {
    std::size_t x = 0;
    for (const auto& run : replica.screen[y].cells) {
      const auto& attr = replica.attrs.at(run.attr_id);
      for (const auto& cell : run.cells) {
        if (x >= 100) break;
        const bool upper = attr.bg == black;
        const bool lower = cell.text == "\u2584" ? attr.fg == black : upper;
        pixels.dark[2 * y * 100 + x] = upper;
        pixels.dark[(2 * y + 1) * 100 + x] = lower;
        x += cell.width;
      }
    }
  }
  auto png = relay::pairing::encode_qr_png(pixels);
  if (!png) return std::unexpected(png.error());
  const std::filesystem::path file = dir / "screen.png";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return test_support::decode_qr_png(file);
}

// Joins with the code shown, runs `echo` from the app and exits the child. The terminal is read
// meanwhile, as a real one would be.
void pair_and_run_echo(Launcher& l) {
  LiveApp& s = l.live;
  ASSERT_NO_FATAL_FAILURE(s.join());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("echo from-the-app-$((6*7))\r");
  EXPECT_TRUE(s.screen_shows("from-the-app-42")) << s.screen();
  s.type("exit\r");
  EXPECT_TRUE(
      s.until([](const PlainMsg& msg) { return msg.get_if<PlainMsg::ProcessExit>() != nullptr; }));
  s.stop_draining();
}

TEST(LauncherPairingE2e, ATypedRelayPairsRunsTheSessionAndComesBackToTheTools) {
  Launcher l;
  ASSERT_NO_FATAL_FAILURE(l.start());
  ASSERT_NO_FATAL_FAILURE(l.to_relay_screen());
  ASSERT_NO_FATAL_FAILURE(l.start_pairing());
  ASSERT_NO_FATAL_FAILURE(pair_and_run_echo(l));
  ASSERT_TRUE(l.shows(kToolScreen, 20s)) << "the launcher comes back:\n" << l.screen();
  l.cli->type("q");
  auto st = l.cli->wait_exit(10s);
  ASSERT_TRUE(st) << l.cli->output();
  EXPECT_EQ(st->code, 0) << l.cli->output();
  EXPECT_NE(l.cli->output().find("from-the-app-42"),
            std::string::npos);  // also on the local terminal
  l.expect_terminal_restored();
}

TEST(LauncherPairingE2e, ASavedRelayWithoutReturnToLauncherEndsAfterTheSession) {
  Launcher l;
  l.write_config("{\"default_relay\": \"" + l.relay.url() + "\", \"return_to_launcher\": false}\n");
  ASSERT_NO_FATAL_FAILURE(l.start());
  ASSERT_NO_FATAL_FAILURE(l.to_relay_screen());
  ASSERT_NO_FATAL_FAILURE(l.start_pairing(/*type_address=*/false));  // the saved address is offered
  ASSERT_NO_FATAL_FAILURE(pair_and_run_echo(l));
  auto st = l.cli->wait_exit(20s);
  ASSERT_TRUE(st) << l.cli->output();
  EXPECT_EQ(st->code, 0) << l.cli->output();
  l.expect_terminal_restored();
}

TEST(LauncherPairingE2e, EscWhileWaitingEditsTheRelayAndCtrlCReturnsToTheTools) {
  Launcher l;
  ASSERT_NO_FATAL_FAILURE(l.start());
  ASSERT_NO_FATAL_FAILURE(l.to_relay_screen());
  ASSERT_NO_FATAL_FAILURE(l.start_pairing());
  // The keys are pressed once the program waits at the relay: the code shows before it has
  // joined there.
  ASSERT_TRUE(l.relay.wait_for_cli_joins(1, 20s));

  l.cli->type("\x1b");
  ASSERT_TRUE(l.shows(kRelayScreen)) << l.screen();
  EXPECT_TRUE(l.shows(l.relay.url() + "\u2588")) << "the address used is offered again:\n"
                                                 << l.screen();

  // Enter on the same address pairs again; Ctrl-C then goes back to the tools.
  ASSERT_NO_FATAL_FAILURE(l.start_pairing(/*type_address=*/false));
  ASSERT_TRUE(l.relay.wait_for_cli_joins(2, 20s)) << "the second Enter pairs again";
  l.cli->type("\x03");
  ASSERT_TRUE(l.shows(kToolScreen)) << l.screen();
  l.cli->type("q");
  auto st = l.cli->wait_exit(10s);
  ASSERT_TRUE(st) << l.cli->output();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(l.relay.cli_joins().size(), 2u);  // one pairing per Enter
  l.expect_terminal_restored();
}

// "~/myproj" typed on the path screen is the home directory's myproj: the log, the session
// files and the session are there, and no directory named "~" appears where the launcher runs.
TEST(LauncherPairingE2e, ATildePathIsTheHomeDirectory) {
  Launcher l;
  TempDir started_in;
  ASSERT_NO_FATAL_FAILURE(
      l.start({"/bin/sh", "-c", "cd '" + started_in.path().string() + "' && exec \"$0\" \"$@\""}));
  const auto myproj = std::filesystem::canonical(l.cli->home()) / "myproj";
  std::filesystem::create_directories(myproj);
  ASSERT_NO_FATAL_FAILURE(l.to_relay_screen_with("~/myproj"));
  ASSERT_NO_FATAL_FAILURE(l.start_pairing());
  EXPECT_NE(l.cli->output().find("Logs:\n  " + (myproj / ".velomink" / "cli.log").string()),
            std::string::npos)
      << l.cli->output();
  EXPECT_TRUE(std::filesystem::exists(myproj / ".velomink" / "session_shell.json"));
  EXPECT_FALSE(std::filesystem::exists(started_in / "~"));
  l.cli->type("\x03");
  ASSERT_TRUE(l.shows(kToolScreen)) << l.screen();
  l.cli->type("q");
  ASSERT_TRUE(l.cli->wait_exit(10s));
}

// The launcher's waiting text goes above the code, so that the code is the last thing on the
// screen: at 100x30 nothing is printed below it to push its top off.
TEST(LauncherPairingE2e, TheCodeIsTheLastThingOnTheScreen) {
  Launcher l;
  ASSERT_NO_FATAL_FAILURE(l.start());
  ASSERT_NO_FATAL_FAILURE(l.to_relay_screen());
  const auto from = l.cli->output().size();
  ASSERT_NO_FATAL_FAILURE(l.start_pairing());
  ASSERT_TRUE(l.cli->wait_for("\u2584", 10s, from)) << l.cli->output();
  l.cli->wait_for("\x01\x02never", 500ms);  // the rest of the code, and anything after it
  const std::string out = l.cli->output().substr(from);
  const auto waiting = out.find("Waiting:");
  ASSERT_NE(waiting, std::string::npos) << out;
  EXPECT_LT(out.find(kWaiting), out.find("\u2584")) << out;
  // After the code's last cell only its colour resets and line ends.
  std::string rest = out.substr(out.rfind("\u2584") + std::string("\u2584").size());
  std::string visible;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\x1b') {
      while (i < rest.size() && rest[i] != 'm') ++i;
      continue;
    }
    if (rest[i] != ' ' && rest[i] != '\n' && rest[i] != '\r') visible += rest[i];
  }
  EXPECT_EQ(visible, "") << "printed below the code: " << rest;
  // The code fits this window (else a line after it would say so): nothing cuts its top, and
  // the screen as a camera sees it scans to the link.
  EXPECT_EQ(out.find("QR code needs"), std::string::npos) << out;
  auto link = test_support::parse_link_from_terminal_text(out);
  ASSERT_TRUE(link) << link.error().one_line();
  TempDir images;
  auto seen = decode_screen_code(l.cli->output(), images.path());
  ASSERT_TRUE(seen) << seen.error().one_line() << "\n" << l.screen();
  EXPECT_EQ(*seen, relay::pairing::pairing_url(*link));
  l.cli->type("\x03");
  ASSERT_TRUE(l.shows(kToolScreen)) << l.screen();
  l.cli->type("q");
  ASSERT_TRUE(l.cli->wait_exit(10s));
}

// An agent that is not installed is found out before the code is shown: the launcher prints
// the spawn's error and its hint, records nothing, and Esc goes back to the relay screen.
TEST(LauncherPairingE2e, AnAgentThatIsNotInstalledIsAnErrorToGoBackFrom) {
  if (std::filesystem::exists("/usr/bin/claude") || std::filesystem::exists("/bin/claude"))
    GTEST_SKIP() << "claude is installed";
  Launcher l;
  ASSERT_NO_FATAL_FAILURE(l.start({}, {{"PATH", "/usr/bin:/bin"}}));
  l.cli->type("\x1b[B\x1b[B");  // Claude Code
  ASSERT_TRUE(l.shows("> Claude Code")) << l.screen();
  l.cli->type("\r");
  ASSERT_TRUE(l.shows("Enter a custom path")) << l.screen();
  l.cli->type("\x1b[A\r");
  ASSERT_TRUE(l.shows("Project directory path")) << l.screen();
  l.cli->type(l.project.path().string() + "\r");
  ASSERT_TRUE(l.shows(kRelayScreen)) << l.screen();
  const auto from = l.cli->output().size();
  l.cli->type(l.relay.url() + "\r");
  ASSERT_TRUE(l.cli->wait_for("Ctrl-C to return to tools.", 20s, from)) << l.cli->output();
  const std::string out = l.cli->output().substr(from);
  EXPECT_NE(out.find("failed to spawn claude: `claude` was not found on PATH"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\u2584"), std::string::npos) << "no code: " << out;
  EXPECT_FALSE(std::filesystem::exists(l.project / ".velomink"));
  EXPECT_FALSE(std::filesystem::exists(l.config / "velomink" / "recent.json"));
  EXPECT_FALSE(l.relay.wait_for_cli_joins(1, 100ms));
  l.cli->type("\x1b");
  ASSERT_TRUE(l.shows(kRelayScreen)) << "the launcher goes on: " << l.screen();
  l.cli->type("\x03");
  auto st = l.cli->wait_exit(10s);
  ASSERT_TRUE(st) << l.cli->output();
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace velomink::e2e
