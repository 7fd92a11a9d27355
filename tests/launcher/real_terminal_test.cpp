// The program's launcher in a real terminal (tmux, 100x30) with an isolated HOME and
// XDG_CONFIG_HOME: a local shell run and back, quitting, and a typed path that fails; the
// terminal's mode is the same afterwards and the alternate screen is left.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using velomink::cli::testing::read_file;
using velomink::cli::testing::TempDir;
using velomink::cli::testing::write_file;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class LongRealTerminal : public ::testing::Test {
 protected:
  TempDir dir;
  std::string session = "vm-launcher-" + std::to_string(::getpid());
  fs::path binary = fs::path(VELOMINK_BINARY_DIR) / "velomink";
  int servers = 0;
  std::string tmux;  // the command with the current server's socket

  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(binary)) << "build the velomink target first";
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "xdg");
    // Records the terminal mode before and after, the exit status, and the launcher's pid.
    write_file(
        dir / "run.sh",
        "#!/bin/sh\ncd " + dir.path().string() +
            "\nbefore=$(stty -g)\n"
            "sh -c 'echo $$ > " +
            (dir / "pid").string() + "; exec \"$0\" \"$@\"' " +
            "env HOME=" + (dir / "home").string() + " XDG_CONFIG_HOME=" + (dir / "xdg").string() +
            " SHELL=/bin/sh " + binary.string() + " 2>" + (dir / "err").string() +
            "\ncode=$?\nafter=$(stty -g)\n[ \"$before\" = \"$after\" ] && same=yes || same=no\n"
            "echo \"$same $code\" > " +
            (dir / "result").string() + "\nsleep 30\n");
    fs::permissions(dir / "run.sh", fs::perms::owner_all);
    // A tmux server of the test's own, a new one for each start: on a shared one, another
    // session's end can take the server down under this new session ("server exited
    // unexpectedly"), and a server just told to end can still take the next connection.
    tmux = "tmux -S " + (dir / ("tmux-" + std::to_string(++servers))).string() + " ";
    run(tmux + "new-session -d -s " + session + " -x 100 -y 30 " + (dir / "run.sh").string());
  }
  void TearDown() override {
    if (!tmux.empty()) run(tmux + "kill-server 2>/dev/null");
  }

  std::string screen() { return run(tmux + "capture-pane -p -t " + session); }
  void keys(const std::string& k) { run(tmux + "send-keys -t " + session + " " + k); }
  // Polls the screen (at most 10 s) until it shows `text`.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string result() {
    for (int i = 0; i < 200 && !fs::exists(dir / "result"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fs::exists(dir / "result") ? read_file(dir / "result") : "";
  }
};

TEST_F(LongRealTerminal, LocalShellRunReturnsToTheToolsAndQuitRestoresTheTerminal) {
  ASSERT_TRUE(wait_for("choose a tool to launch")) << screen();
  keys("Enter");
  ASSERT_TRUE(wait_for("Current directory  (" + dir.path().string() + ")")) << screen();
  keys("Enter");
  ASSERT_TRUE(wait_for("Leave empty to start locally")) << screen();
  keys("Enter");
  keys("-l 'echo launched-$((40+2))'");
  keys("Enter");
  ASSERT_TRUE(wait_for("launched-42")) << screen();
  keys("-l exit");
  keys("Enter");
  ASSERT_TRUE(wait_for("choose a tool to launch")) << "the launcher comes back: " << screen();
  keys("q");
  EXPECT_EQ(result(), "yes 0\n");
  EXPECT_EQ(screen().find("choose a tool"), std::string::npos) << "the alternate screen is left";
}

TEST_F(LongRealTerminal, ATypedPathThatIsAFileEndsWithStatusOne) {
  write_file(dir / "afile", "x");
  ASSERT_TRUE(wait_for("choose a tool to launch")) << screen();
  keys("Enter");
  ASSERT_TRUE(wait_for("Enter a custom path")) << screen();
  keys("Up");
  keys("Enter");
  ASSERT_TRUE(wait_for("Project directory path")) << screen();
  keys("-l '" + (dir / "afile").string() + "'");
  keys("Enter");
  ASSERT_TRUE(wait_for("Leave empty to start locally")) << screen();
  keys("Enter");
  EXPECT_EQ(result(), "yes 1\n");
  EXPECT_TRUE(read_file(dir / "err").starts_with("Error: ")) << read_file(dir / "err");
}

// A signal from outside while the screens hold the terminal: the terminal is given back (its
// modes, the normal screen, the cursor shown), then the process ends by that signal. SIGHUP is
// what a closed window sends.
TEST_F(LongRealTerminal, SignalsOnTheScreensRestoreTheTerminal) {
  struct Case {
    int signal;
    const char* result;
  };
  bool first = true;
  for (const Case c :
       {Case{SIGTERM, "yes 143\n"}, Case{SIGINT, "yes 130\n"}, Case{SIGHUP, "yes 129\n"}}) {
    SCOPED_TRACE(c.signal);
    if (!first) {  // again from the start
      TearDown();
      fs::remove(dir / "result");
      fs::remove(dir / "pid");
      SetUp();
    }
    first = false;
    ASSERT_TRUE(wait_for("choose a tool to launch")) << screen();
    keys("Enter");
    ASSERT_TRUE(wait_for("Enter a custom path")) << screen();
    ::kill(std::stoi(read_file(dir / "pid")), c.signal);
    EXPECT_EQ(result(), c.result);
    EXPECT_EQ(screen().find("Enter a custom path"), std::string::npos)
        << "the alternate screen is left";
    EXPECT_EQ(run(tmux + "display -p -t " + session + " '#{alternate_on} #{cursor_flag}'"), "0 1\n")
        << "the normal screen, with the cursor shown";
  }
}

}  // namespace
