#include "relay/local/term_mode.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cli/stdio.hpp"
#include "pty/job_control.hpp"
#include "pty/terminal_modes.hpp"

namespace velomink::relay::local::term_mode {

namespace {

// What the stop handler reads: a copy of the modes to give back and plain atomics, since a
// handler may only make async-signal-safe calls.
termios g_given_back{};
std::atomic<bool> g_armed{false};
std::atomic<pid_t> g_redraw_child{0};

// The foreground process group of the child's terminal (a program the shell runs), from the
// child's /proc stat line; else the child's own group.
pid_t foreground_group_of(pid_t child) {
  char path[40] = "/proc/";
  char digits[16];
  int n = 0;
  for (auto v = static_cast<unsigned long>(child); v != 0 || n == 0; v /= 10)
    digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  char line[512];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return child;
  const ssize_t got = ::read(fd, line, sizeof line - 1);
  ::close(fd);
  if (got <= 0) return child;
  line[got] = '\0';
  // "pid (comm) state ppid pgrp session tty_nr tpgid ...": the fields after the last ')'.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return child;
  int field = 2;  // the state is field 3
  long value = 0;
  for (++p; *p != '\0'; ++p) {
    if (*p == ' ') {
      if (field == 8) break;
      ++field;
      continue;
    }
    if (field == 8 && *p >= '0' && *p <= '9') value = value * 10 + (*p - '0');
  }
  return field == 8 && value > 0 ? static_cast<pid_t>(value) : child;
}

constexpr char kPlainTitle[] = "\x1b]2;velomink\x07";
constexpr char kFocusOff[] = "\x1b[?1004l";

extern "C" void session_give_terminal_back_and_stop(int) {
  const int saved_errno = errno;
  termios taken{};
  const bool have_taken = ::tcgetattr(STDIN_FILENO, &taken) == 0;
  if (g_armed.load()) {
    pty::restore_terminal_modes(STDIN_FILENO, g_given_back);
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kPlainTitle, sizeof kPlainTitle - 1);
  }
  pty::stop_until_continued(session_give_terminal_back_and_stop);
  if (g_armed.load()) {
    if (have_taken) pty::restore_terminal_modes(STDIN_FILENO, taken);
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kFocusOff, sizeof kFocusOff - 1);
    // The title comes back with the status bar's next refresh; the screen with the child's
    // redraw.
    if (const pid_t child = g_redraw_child.load(); child > 0)
      ::kill(-foreground_group_of(child), SIGWINCH);
  }
  errno = saved_errno;
}

}  // namespace

LocalTerminalModeGuard::LocalTerminalModeGuard() : original_(pty::terminal_modes_of(STDIN_FILENO)) {
  if (original_)
    if (auto raw = pty::RawModeGuard::enter(STDIN_FILENO, *original_))
      raw_.emplace(std::move(*raw));
  if (raw_) {
    g_given_back = *original_;
    g_armed = true;
    pty::install_stop_handler(session_give_terminal_back_and_stop, &previous_stop_);
  }
  disable_focus_reporting();
}

LocalTerminalModeGuard::~LocalTerminalModeGuard() {
  if (raw_) {
    ::sigaction(SIGTSTP, &previous_stop_, nullptr);
    g_armed = false;
    g_redraw_child = 0;
  }
  raw_.reset();
  disable_focus_reporting();
}

void LocalTerminalModeGuard::redraw_after_stop(pid_t child) {
  g_redraw_child = child;
}

std::optional<velomink::pty::WinSize> current_terminal_size() {
  // Asked once per piece of child output: only the window-size request itself, which fails on
  // anything that is not a terminal, so a separate isatty() would be a second system call.
  winsize w{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_row == 0 || w.ws_col == 0)
    return std::nullopt;
  return velomink::pty::WinSize{w.ws_row, w.ws_col, w.ws_xpixel, w.ws_ypixel};
}

void disable_focus_reporting() {
  [[maybe_unused]] auto r = cli::stdio::print_out("\x1b[?1004l");
}

}  // namespace velomink::relay::local::term_mode
