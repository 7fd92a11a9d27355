// The raw-mode guard on a real pseudo-terminal: what raw means, that the modes come back once
// (by restore, by destruction, or after a move by the guard that holds them), its errors, and
// that a fatal stop puts back the modes of every guard still held and of no released one.

#include "pty/raw_mode.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pty/pty.hpp"

namespace velomink::pty {
namespace {

termios modes_of(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(RawModeGuard, SwitchesToRawAndPutsTheModesBackOnce) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair);
  const int fd = pair->slave.fd();
  const termios found = modes_of(fd);
  ASSERT_NE(found.c_lflag & ICANON, 0u);
  {
    auto entered = RawModeGuard::enter(fd);
    ASSERT_TRUE(entered) << entered.error().one_line();
    EXPECT_TRUE(same_modes(entered->saved(), found));
    const termios raw = modes_of(fd);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    EXPECT_TRUE(same_modes(raw, raw_form(found)));

    // The guard moved into is the one that restores; the one moved from does nothing.
    std::optional<RawModeGuard> held(std::move(*entered));
    entered = std::unexpected(base::Error("moved"));
    EXPECT_TRUE(same_modes(modes_of(fd), raw_form(found)));
    ASSERT_TRUE(held->restore());
    EXPECT_TRUE(same_modes(modes_of(fd), found));

    // Once restored, neither a second restore nor the destructor touches the terminal again.
    termios later = found;
    later.c_lflag &= ~ECHO;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &later), 0);
    EXPECT_TRUE(held->restore());
    held.reset();
    EXPECT_TRUE(same_modes(modes_of(fd), later));
  }
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &found), 0);
  {
    auto scoped = RawModeGuard::enter(fd);
    ASSERT_TRUE(scoped);
  }
  EXPECT_TRUE(same_modes(modes_of(fd), found));
}

TEST(RawModeGuard, AnythingButATerminalIsAnError) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string not_a_tty = std::strerror(ENOTTY);
  auto read_first = RawModeGuard::enter(p[0]);
  ASSERT_FALSE(read_first);
  EXPECT_EQ(read_first.error().one_line(), "tcgetattr: " + not_a_tty);
  auto given = RawModeGuard::enter(p[0], termios{});
  ASSERT_FALSE(given);
  EXPECT_EQ(given.error().one_line(), "tcsetattr: " + not_a_tty);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RawModeGuard, AFatalStopPutsBackTheModesOfTheGuardsStillHeld) {
  auto held_pty = open_pty({});
  auto released_pty = open_pty({});
  ASSERT_TRUE(held_pty && released_pty);
  const int held_fd = held_pty->slave.fd();
  const int released_fd = released_pty->slave.fd();
  const termios found = modes_of(held_fd);
  termios no_echo = modes_of(released_fd);
  no_echo.c_lflag &= ~ECHO;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    {
      // A guard released before the stop must leave what came after it alone.
      auto released = RawModeGuard::enter(released_fd);
      if (!released) ::_exit(20);
    }
    ::tcsetattr(released_fd, TCSANOW, &no_echo);
    auto held = RawModeGuard::enter(held_fd);
    if (!held) ::_exit(21);
    base::stop_on_fatal_error(base::Error("no randomness").context("failed to make a key"));
  }
  ::close(err[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string printed;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    printed.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);

  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(printed, base::Error("no randomness").context("failed to make a key").report());
  EXPECT_TRUE(same_modes(modes_of(held_fd), found));
  EXPECT_TRUE(same_modes(modes_of(released_fd), no_echo));
}

}  // namespace
}  // namespace velomink::pty
