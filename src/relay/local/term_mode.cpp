#include "relay/local/term_mode.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/stdio.hpp"
#include "pty/terminal_modes.hpp"

namespace velomink::relay::local::term_mode {

LocalTerminalModeGuard::LocalTerminalModeGuard() : original_(pty::terminal_modes_of(STDIN_FILENO)) {
  if (original_)
    if (auto raw = pty::RawModeGuard::enter(STDIN_FILENO, *original_)) raw_.emplace(std::move(*raw));
  disable_focus_reporting();
}

LocalTerminalModeGuard::~LocalTerminalModeGuard() {
  raw_.reset();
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
