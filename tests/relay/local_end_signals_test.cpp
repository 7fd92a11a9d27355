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

#include <functional>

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
  // that the first asked for goes on; only the first is the program's reason to end.
  const int status = in_child([] {
    auto signals = TerminationSignals::install(std::nullopt, std::chrono::milliseconds(800));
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

}  // namespace
}  // namespace velomink::relay::local::end_signals
