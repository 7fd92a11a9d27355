// SIGTERM and SIGHUP while a session holds the terminal: the first asks for the session's end,
// a second that comes well after it ends the process at once with the terminal's mode put back,
// and one that comes with it is the same request. Each case runs in a forked process, since the
// signals act on the whole process.

#include "relay/local/end_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "pty/command.hpp"
#include "pty/pty.hpp"

namespace velomink::relay::local::end_signals {
namespace {

// The wait status of `body` run in a child process; `body`'s value is its exit status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Reads the terminal's master side until the child's script has said "ready"; the ceiling only
// bounds a hang.
bool reads_ready(int master) {
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) return false;
    char buf[256];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST(LocalEndSignals, ASecondSignalPutsTheTerminalBackAndExitsAtOnce) {
  auto pair = pty::open_pty({});
  ASSERT_TRUE(pair);
  termios found{};
  ASSERT_EQ(::tcgetattr(pair->slave.fd(), &found), 0);
  ASSERT_NE(found.c_lflag & ICANON, 0u);
  const int status = in_child([&] {
    if (::dup2(pair->slave.fd(), STDIN_FILENO) < 0) return 20;
    auto signals = TerminationSignals::install(found, std::chrono::milliseconds(50));
    if (!signals) return 21;
    termios raw = found;
    ::cfmakeraw(&raw);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    ::raise(SIGTERM);  // asks for the end; the process goes on
    if (received_termination_signal() != SIGTERM) return 22;
    if (!readable((*signals)->wait_fd())) return 23;
    ::usleep(100'000);
    ::raise(SIGHUP);  // does not wait for that end
    return 24;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
  termios after{};
  ASSERT_EQ(::tcgetattr(pair->master.fd(), &after), 0);
  EXPECT_EQ(after.c_lflag, found.c_lflag);
  EXPECT_EQ(after.c_iflag, found.c_iflag);
  EXPECT_EQ(after.c_oflag, found.c_oflag);
}

TEST(LocalEndSignals, SignalsThatComeTogetherAreOneRequest) {
  // A window's close: two hang-ups, then SIGTERM, all within the time that joins them. The end
  // that the first asked for goes on; only the first is the program's reason to end. The time
  // that joins them is far longer than a loaded machine may take between them.
  const int status = in_child([] {
    auto signals = TerminationSignals::install(std::nullopt, std::chrono::minutes(1));
    if (!signals) return 20;
    ::raise(SIGHUP);
    ::raise(SIGHUP);
    ::usleep(100'000);
    ::raise(SIGTERM);
    if (received_termination_signal() != SIGHUP) return 21;
    return 7;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(LocalEndSignals, InterruptsStayHandledOnceTheEndHasBegun) {
  const int status = in_child([] {
    keep_interrupts_handled();
    ::raise(SIGINT);
    ::raise(SIGINT);
    return 7;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(LocalEndSignals, ListeningEndsWithTheSessionUnlessASignalCame) {
  // No signal: the signals get their earlier meaning back, and a waiter is let go by its stop.
  const int quiet = in_child([] {
    {
      auto signals = TerminationSignals::install(std::nullopt);
      auto stop = base::StopPipe::create();
      if (!signals || !stop) return 20;
      stop->stop();
      if ((*signals)->wait(*stop) != 0) return 21;
    }
    ::raise(SIGTERM);
    return 22;
  });
  EXPECT_TRUE(WIFSIGNALED(quiet) && WTERMSIG(quiet) == SIGTERM) << quiet;

  // A signal came: the waiter learns which, and once the session is gone the program is on its
  // way out, so a further signal still ends it with 128 + its number.
  const int signalled = in_child([] {
    {
      auto signals = TerminationSignals::install(std::nullopt, std::chrono::milliseconds(50));
      auto stop = base::StopPipe::create();
      if (!signals || !stop) return 20;
      ::raise(SIGHUP);
      if ((*signals)->wait(*stop) != SIGHUP) return 21;
    }
    if (received_termination_signal() != SIGHUP) return 22;
    ::usleep(100'000);
    ::raise(SIGTERM);
    return 23;
  });
  ASSERT_TRUE(WIFEXITED(signalled)) << signalled;
  EXPECT_EQ(WEXITSTATUS(signalled), 128 + SIGTERM);
}

// What a termination signal does to the child: a hang-up reaches the child itself first (a
// child that ends on it ends by SIGHUP, at once), one that ignores it is killed once the grace
// is over, SIGTERM kills at once, and a child that has ended stops the wait.
TEST(LocalEndSignals, ASignalEndsTheChildAsASessionEndsIt) {
  // Whether the child waited for the grace or was killed without it is told against the grace
  // itself: the child that ignores everything sleeps far longer than either.
  enum class Grace : std::uint8_t { Any, Waited, Skipped };
  struct Case {
    const char* name;
    const char* script;
    int signal;  // 0: none, the child ends by itself
    const char* ended_by;
    Grace grace;
  };
  const Case cases[] = {
      {"hang-up", "echo ready; exec sleep 30", SIGHUP, "SIGHUP", Grace::Any},
      {"hang-up ignored", "trap '' HUP; echo ready; sleep 30", SIGHUP, "SIGKILL", Grace::Waited},
      {"terminate", "trap '' HUP TERM; echo ready; sleep 30", SIGTERM, "SIGKILL", Grace::Skipped},
      {"own exit", "exit 3", 0, nullptr, Grace::Any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = in_child([&] {
      auto signals = TerminationSignals::install(std::nullopt, std::chrono::milliseconds(50));
      auto pair = pty::open_pty({});
      if (!signals || !pair) return 20;
      pty::CommandBuilder sh("/bin/sh");
      sh.arg("-c").arg(c.script);
      auto child = pair->slave.spawn(sh);
      if (!child) return 21;
      auto ending = ChildEndOnSignal::start(**signals, child->killer(), child->process_id());
      if (!ending) return 22;
      // The shell has set its traps once it says so.
      if (c.signal != 0 && !reads_ready(pair->master.fd())) return 22;
      const auto from = std::chrono::steady_clock::now();
      if (c.signal != 0) ::raise(c.signal);
      auto st = child->wait();
      ending->child_ended();
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - from)
                            .count();
      if (!st) return 23;
      if (c.ended_by == nullptr ? st->code != 3 : st->signal != c.ended_by) return 24;
      const long grace = kHangUpGrace.count();
      if (c.grace == Grace::Waited && took < grace) return 25;
      if (c.grace == Grace::Skipped && took >= grace) return 26;
      return 7;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 7) << "20-23: set-up, 24: ended otherwise, 25: before the "
                                         "grace was over, 26: after waiting for the grace";
  }
}

}  // namespace
}  // namespace velomink::relay::local::end_signals
