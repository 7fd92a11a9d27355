// Relay connections that end while the real binary runs, against the test relay and the test
// app: a close that the relay is slow to answer, cut short when the launcher leaves the code's
// wait, leaves nothing for a later session's end to wait for; a relay that sends its close
// frame and resets TCP at once ends the link in order, and the program joins again without a
// warning.

#include <gtest/gtest.h>

#include <functional>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

constexpr std::string_view kToolScreen = "choose a tool to launch";
constexpr std::string_view kRelayScreen = "Leave empty to start locally";
constexpr std::string_view kWaiting = "Ctrl-C return to tools";
// What a session's end logs when closing relay connections outlast its wait for them.
constexpr std::string_view kStillClosing = "relay connections still closing";

// The session log's lines at WARN or above.
std::string warnings_in(const std::string& log) {
  std::string found;
  std::size_t at = 0;
  while (at < log.size()) {
    const auto end = std::min(log.find('\n', at), log.size());
    const std::string line = log.substr(at, end - at);
    if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos)
      found += line + "\n";
    at = end + 1;
  }
  return found;
}

// Whether `done` comes true within `limit`, the terminal read meanwhile (a program that cannot
// write its screen goes no further).
bool reading_until(VelominkInPty& cli, const std::function<bool()>& done,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cli.wait_for("\x01\x02never", 20ms);
  }
  return true;
}

// Esc on the code's wait while the relay holds the close of the program's connection: the
// pairing's runtime stops before that close is done. A session run afterwards in the same
// launcher ends without waiting for it: its end finds no connection still closing (its own
// closes promptly), so it logs nothing about closing connections.
TEST(RelayCloseE2e, AQrWaitLeftWhileTheRelayHoldsTheCloseLeavesNothingForALaterEndToWaitFor) {
  TempDir config;
  LiveApp live;
  auto& relay = live.relay;
  relay.set_cli_close_held(true);
  live.cli.emplace(std::vector<std::string>{},
                   std::map<std::string, std::optional<std::string>>{
                       {"LANG", "C"},
                       {"LC_ALL", std::nullopt},
                       {"PS1", "$ "},
                       {"ENV", std::nullopt},
                       {"SHELL", "/bin/sh"},
                       {"XDG_CONFIG_HOME", config.path().string()}},
                   pty::WinSize{30, 100, 0, 0});
  VelominkInPty& cli = *live.cli;
  ASSERT_TRUE(draws(cli, kToolScreen, 0, 20s)) << drawn_screen(cli.output());
  cli.type("\r");  // Shell
  ASSERT_TRUE(draws(cli, "Enter a custom path", 0, 10s)) << drawn_screen(cli.output());
  cli.type("\x1b[A");  // up from the first entry: the last, the custom path
  ASSERT_TRUE(draws(cli, "> Enter a custom path", 0, 10s)) << drawn_screen(cli.output());
  cli.type("\r");
  ASSERT_TRUE(draws(cli, "Project directory path", 0, 10s)) << drawn_screen(cli.output());
  cli.type(live.project.path().string() + "\r");
  ASSERT_TRUE(draws(cli, kRelayScreen, 0, 10s)) << drawn_screen(cli.output());

  auto from = cli.output().size();
  cli.type(relay.url() + "\r");
  ASSERT_TRUE(cli.wait_for(kWaiting, 20s, from)) << cli.output();
  ASSERT_TRUE(reading_until(
      cli, [&] { return relay.wait_for_cli_joins(1, 0ms); }, 20s));
  from = cli.output().size();
  cli.type("\x1b");
  // The relay saw the program end its connection and holds it open: the program's close waits
  // for the relay's side while the launcher goes back to the relay screen.
  ASSERT_TRUE(reading_until(
      cli, [&] { return relay.wait_for_held_cli_closes(1, 0ms); }, 20s))
      << "the program never ended its connection";
  ASSERT_TRUE(draws(cli, kRelayScreen, from, 20s)) << drawn_screen(cli.output());
  relay.set_cli_close_held(false);

  // Enter on the address offered again: a second code, which the app joins. The record is
  // emptied first, so that the link read is the new one.
  cli.take_output();
  cli.type("\r");
  ASSERT_TRUE(cli.wait_for(kWaiting, 20s)) << cli.output();
  ASSERT_TRUE(cli.wait_for("\u2584", 10s)) << cli.output();
  ASSERT_NO_FATAL_FAILURE(live.join());
  ASSERT_NO_FATAL_FAILURE(live.hello_and_resume());
  live.type("echo from-the-app-$((6*7))\r");
  ASSERT_TRUE(live.screen_shows("from-the-app-42")) << live.screen();
  live.type("exit\r");
  ASSERT_TRUE(live.until(
      [](const PlainMsg& msg) { return msg.get_if<PlainMsg::ProcessExit>() != nullptr; }));
  live.stop_draining();
  ASSERT_TRUE(draws(cli, kToolScreen, 0, 30s)) << "the launcher comes back:\n"
                                               << drawn_screen(cli.output());

  // The session's end is over once the tools are back.
  const std::string log = live.session_log();
  EXPECT_NE(log.find("child process"), std::string::npos) << log;
  EXPECT_EQ(log.find(kStillClosing), std::string::npos) << log;
  EXPECT_TRUE(relay.wait_for_held_cli_closes(1, 0ms));
  EXPECT_EQ(relay.cli_joins().size(), 2u);

  cli.type("q");
  auto st = cli.wait_exit(10s);
  ASSERT_TRUE(st) << cli.output();
  EXPECT_EQ(st->code, 0) << cli.output();
}

// The relay ends the program's connection with its close frame and resets TCP at once, twice:
// each time the program joins again, the app resumes and the session goes on; the log has no
// warning, as nothing failed.
TEST(RelayCloseE2e, ACloseFrameFollowedByAResetRejoinsWithoutAWarning) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("echo be''fore\r");
  ASSERT_TRUE(s.screen_shows("\nbefore\n")) << s.screen();

  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    s.relay.close_cli_then_reset();
    ASSERT_TRUE(s.relay.wait_for_cli_joins(round + 1, 20s)) << s.session_log();
    // The app asks for the screen from nothing again and types on it.
    ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
    const std::string marker = "after-" + std::to_string(round);
    s.type("echo after''-" + std::to_string(round) + "\r");
    ASSERT_TRUE(s.screen_shows("\n" + marker + "\n")) << s.screen();
  }

  s.type("exit 0\r");
  EXPECT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
  const auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0);
  const std::string log = s.session_log();
  EXPECT_NE(log.find("child process"), std::string::npos) << log;
  EXPECT_EQ(warnings_in(log), "") << log;
}

}  // namespace
}  // namespace velomink::e2e
