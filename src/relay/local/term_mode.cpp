#include "relay/local/term_mode.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/stdio.hpp"

namespace velomink::relay::local::term_mode {

LocalTerminalModeGuard::LocalTerminalModeGuard() {
  termios current{};
  if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &current) == 0) {
    saved_ = current;
    original_ = current;
    termios raw_attrs = current;
    ::cfmakeraw(&raw_attrs);
    raw_attrs.c_cc[VMIN] = 1;
    raw_attrs.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw_attrs) == 0) raw_ = true;
  }
  disable_focus_reporting();
}

LocalTerminalModeGuard::~LocalTerminalModeGuard() {
  bool was_raw = raw_;
  raw_ = false;
  if (was_raw && ::isatty(STDIN_FILENO)) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  disable_focus_reporting();
}

std::optional<velomink::pty::WinSize> current_terminal_size() {
  // Asked once per piece of child output: only the window-size request itself, which fails on
  // anything that is not a terminal, so a separate isatty() would be a second system call.
  winsize w{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 || w.ws_row == 0 || w.ws_col == 0)
    return std::nullopt;
  return velomink::pty::WinSize{w.ws_row, w.ws_col, w.ws_xpixel, w.ws_ypixel};
}

void disable_focus_reporting() { [[maybe_unused]] auto r = cli::stdio::print_out("\x1b[?1004l"); }

}  // namespace velomink::relay::local::term_mode
