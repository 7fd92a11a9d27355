// Ctrl-C typed on the real binary's terminal while the launcher checks a relay that takes the
// TCP connection and never answers: the launcher is back on the tool list at once, having
// printed nothing of the pairing and created nothing in the project.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "base/bytes.hpp"
#include "e2e/velomink_in_pty.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core/support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

// Connections complete in the kernel's backlog and are never read.
class NeverAnsweringRelay {
 public:
  NeverAnsweringRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~NeverAnsweringRelay() { ::close(fd_); }
  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LauncherInterruptE2e, CtrlCDuringTheRelayCheckReturnsToTheToolsAtOnceAndSilently) {
  NeverAnsweringRelay relay;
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
  cli.wait_for("\x01\x02never", 100ms);
  const std::size_t from = cli.output().size();
  cli.type("\r");
  cli.wait_for("\x01\x02never", 500ms);
  cli.type("\x03");  // the terminal's interrupt character: SIGINT to the program
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(draws(cli, "choose a tool to launch", from, 10s)) << cli.output().substr(from);
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 2s) << "back on the tool list within 2 s";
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
