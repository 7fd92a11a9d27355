// Ctrl-C typed on the real binary's terminal while the launcher checks a relay that takes the
// TCP connection and never answers: the launcher is back on the tool list at once, having
// printed nothing of the pairing and created nothing in the project.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/bytes.hpp"
#include "e2e/velomink_in_pty.hpp"
#include "support/silent_listener.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core/support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

TEST(LauncherInterruptE2e, CtrlCDuringTheRelayCheckReturnsToTheToolsAtOnceAndSilently) {
  test_support::SilentListener relay;
  TempDir config;
  TempDir project;
  VelominkInPty cli(std::vector<std::string>{},
                    {{"LANG", "C"},
                     {"LC_ALL", std::nullopt},
                     {"SHELL", "/bin/sh"},
                     {"XDG_CONFIG_HOME", config.path().string()}},
                    pty::WinSize{30, 100, 0, 0});
  ASSERT_TRUE(draws(cli, "choose a tool to launch", 0, 20s)) << cli.output();
  cli.type("\r");  // Shell
  ASSERT_TRUE(draws(cli, "Enter a custom path", 0, 10s)) << cli.output();
  cli.type("\x1b[A");  // the last entry, the custom path
  ASSERT_TRUE(draws(cli, "> Enter a custom path", 0, 10s)) << cli.output();
  cli.type("\r");
  ASSERT_TRUE(draws(cli, "Project directory path", 0, 10s)) << cli.output();
  cli.type(project.path().string() + "\r");
  ASSERT_TRUE(draws(cli, "Leave empty to start locally", 0, 10s)) << cli.output();

  cli.type(relay.url());
  ASSERT_TRUE(draws(cli, relay.url(), 0, 10s)) << cli.output();
  const std::size_t from = cli.output().size();
  cli.type("\r");
  // The check has reached the relay, which never answers it: it would end only at its time-out.
  ASSERT_TRUE(relay.connected(20s)) << cli.output().substr(from);
  cli.type("\x03");  // the terminal's interrupt character: SIGINT to the program
  ASSERT_TRUE(draws(cli, "choose a tool to launch", from, 10s)) << cli.output().substr(from);
  // At once: a check that ran to its time-out would go on to the pairing, which prints its title
  // and its log's path and makes the project's directory, before any later step could end.
  const std::string after = cli.output().substr(from);
  EXPECT_EQ(after.find("Velomink pairing"), std::string::npos) << after;
  EXPECT_EQ(after.find("Logs"), std::string::npos) << after;
  EXPECT_FALSE(std::filesystem::exists(project / ".velomink"));

  cli.type("q");
  auto st = cli.wait_exit(10s);
  ASSERT_TRUE(st) << cli.output();
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace velomink::e2e
