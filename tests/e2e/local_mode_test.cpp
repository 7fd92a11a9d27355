// The local-only mode of the real binary: a shell or an agent in a pseudo-terminal of its
// own, shown on velomink's terminal, with raw input and the Ctrl-C policy.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/velomink_in_pty.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFocusOff = "\x1b[?1004l";

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Waits until velomink has put its terminal into raw mode.
bool becomes_raw(VelominkInPty& v) {
  for (int i = 0; i < 2000; ++i) {
    if ((v.modes().c_lflag & (ICANON | ECHO | ISIG)) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

std::map<std::string, std::optional<std::string>> shell_env() {
  return {{"SHELL", "/bin/sh"}, {"PS1", "vm$ "}};
}

TEST(LocalMode, ShellOutputInputSizeAndRestoredTerminal) {
  VelominkInPty v({"shell"}, shell_env(), {30, 100, 0, 0});
  const termios before = v.initial_modes();
  ASSERT_TRUE(v.wait_for("vm$ ")) << v.output();
  ASSERT_TRUE(becomes_raw(v));
  v.type("echo hello-$((6*7))\r");
  ASSERT_TRUE(v.wait_for("hello-42")) << v.output();
  v.type("stty size\r");
  ASSERT_TRUE(v.wait_for("30 100")) << v.output();
  v.type("exit 7\r");
  auto st = v.wait_exit();
  ASSERT_TRUE(st) << v.output();
  EXPECT_EQ(st->code, 0);  // the child's own status is not an error of the run
  EXPECT_TRUE(same_modes(v.modes(), before));
  EXPECT_EQ(count(v.output(), kFocusOff), 2u);  // at start and at the end
  EXPECT_TRUE(v.output().starts_with(kFocusOff));
}

TEST(LocalMode, BackgroundJobOfTheChildIsKilledAtTheEnd) {
  // A non-interactive shell keeps its background job in its own process group; the job
  // ignores the hang-up its session gets when the shell exits, so only the kill ends it.
  VelominkInPty v(
      {"tool", "bg", "--cmd", "/bin/sh", "--", "-c", "trap '' HUP; sleep 300 & echo BG=$!"});
  ASSERT_TRUE(v.wait_for("\n")) << v.output();
  auto st = v.wait_exit();
  ASSERT_TRUE(st) << v.output();
  EXPECT_EQ(st->code, 0);
  auto at = v.output().find("BG=");
  ASSERT_NE(at, std::string::npos) << v.output();
  pid_t bg = std::stoi(v.output().substr(at + 3));
  EXPECT_TRUE(process_gone(bg));
}

TEST(LocalMode, TwoCtrlCWithinTheWindowEndAShell) {
  // The program's double-press window.
  constexpr auto kWindow = 900ms;
  VelominkInPty v({"shell"}, shell_env());
  const termios before = v.initial_modes();
  ASSERT_TRUE(v.wait_for("vm$ ")) << v.output();
  ASSERT_TRUE(becomes_raw(v));
  auto mark = v.output().size();
  v.type("\x03");  // reaches the shell, which drops its line and prompts again
  ASSERT_TRUE(v.wait_for("vm$ ", 10s, mark)) << v.output();
  v.type("echo still-$((1+1))\r");
  // Its prompt too: output after the mark below is then the next press's alone.
  ASSERT_TRUE(v.wait_for("still-2\nvm$ ")) << v.output();
  // The program took the time of the first press before the shell saw it, so a press written a
  // window after the shell's answers came is outside its window however slowly either side runs.
  std::this_thread::sleep_for(kWindow + 100ms);
  mark = v.output().size();
  v.type("\x03");
  ASSERT_TRUE(v.wait_for("vm$ ", 10s, mark)) << "a press outside the window ended the session\n"
                                             << v.output();
  v.type("echo still-$((1+2))\r");
  ASSERT_TRUE(v.wait_for("still-3")) << v.output();
  // Presses a tenth of the window apart, one read each. How soon the program reads each one
  // is up to the machine's load, so they go on until a pair lands within the window; the
  // ceiling only bounds a session that never ends.
  const auto ceiling = std::chrono::steady_clock::now() + 30s;
  std::optional<pty::ExitStatus> st;
  while (!st && std::chrono::steady_clock::now() < ceiling) {
    v.type("\x03");
    st = v.wait_exit(kWindow / 10);
  }
  ASSERT_TRUE(st) << "Ctrl-C pressed again and again did not end the session\n" << v.output();
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(same_modes(v.modes(), before));
}

TEST(LocalMode, OneCtrlCEndsAClaudeSession) {
  TempDir bin;
  // Stands in for the agent; it ignores SIGINT, so only velomink's own kill can end it.
  std::ofstream(bin / "claude") << "#!/bin/sh\ntrap '' INT\necho \"READY $$\"\nexec sleep 300\n";
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  VelominkInPty v({"claude"},
                  {{"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  const termios before = v.initial_modes();
  ASSERT_TRUE(v.wait_for("READY ")) << v.output();
  ASSERT_TRUE(v.wait_for("\n"));
  pid_t agent = std::stoi(v.output().substr(v.output().find("READY ") + 6));
  ASSERT_TRUE(becomes_raw(v));
  v.type("\x03");
  auto st = v.wait_exit(20s);
  ASSERT_TRUE(st) << "one Ctrl-C did not end the claude session\n" << v.output();
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(process_gone(agent));
  EXPECT_TRUE(same_modes(v.modes(), before));
}

}  // namespace
}  // namespace velomink::e2e
