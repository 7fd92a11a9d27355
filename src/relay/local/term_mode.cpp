#include "relay/local/term_mode.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "cli/stdio.hpp"
#include "pty/job_control.hpp"
#include "pty/terminal_modes.hpp"

namespace velomink::relay::local::term_mode {

namespace {

// What the stop handler reads: a copy of the modes to give back and plain atomics, since a
// handler may only make async-signal-safe calls.
termios g_given_back{};
std::atomic<bool> g_armed{false};
std::atomic<int> g_continued_fd{-1};  // told once a stop has been continued
// The redraw puts the child's modes and screen back; the handler leaves them to it.
std::atomic<bool> g_redraw_puts_back{false};

// The child's modes as sequences the handler can write: two records, the one in use named by
// `g_published`, the other filled by the next publication.
struct ModesRecord {
  char off[1024];
  std::size_t off_size = 0;
  char on[1024];
  std::size_t on_size = 0;
};
ModesRecord g_records[2];
std::atomic<int> g_published{0};
std::mutex g_publish_mutex;

void write_all_to_stdout(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void clear_published_modes() {
  std::lock_guard lock(g_publish_mutex);
  for (ModesRecord& r : g_records) r.off_size = r.on_size = 0;
}

}  // namespace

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

namespace {

constexpr char kPlainTitle[] = "\x1b]2;velomink\x07";
constexpr char kFocusOff[] = "\x1b[?1004l";

extern "C" void session_give_terminal_back_and_stop(int) {
  const int saved_errno = errno;
  termios taken{};
  const bool have_taken = ::tcgetattr(STDIN_FILENO, &taken) == 0;
  if (g_armed.load()) {
    const ModesRecord& left = g_records[g_published.load()];
    write_all_to_stdout(left.off, left.off_size);
    pty::restore_terminal_modes(STDIN_FILENO, g_given_back);
    write_all_to_stdout(kPlainTitle, sizeof kPlainTitle - 1);
  }
  pty::stop_until_continued(session_give_terminal_back_and_stop);
  if (g_armed.load()) {
    if (have_taken) pty::restore_terminal_modes(STDIN_FILENO, taken);
    write_all_to_stdout(kFocusOff, sizeof kFocusOff - 1);
    // The child's modes again, unless the redraw puts them back with the child's screen. The
    // window is not cleared: without a screen to put back, what the child does not draw again
    // (a shell's earlier lines) would be lost; the title comes back with the status bar's next
    // refresh.
    const int fd = g_continued_fd.load();
    if (fd < 0 || !g_redraw_puts_back.load()) {
      const ModesRecord& left = g_records[g_published.load()];
      write_all_to_stdout(left.on, left.on_size);
    }
    if (fd >= 0) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
  }
  errno = saved_errno;
}

}  // namespace

LocalTerminalModeGuard::LocalTerminalModeGuard() : original_(pty::terminal_modes_of(STDIN_FILENO)) {
  if (original_)
    if (auto raw = pty::RawModeGuard::enter(STDIN_FILENO, *original_))
      raw_.emplace(std::move(*raw));
  if (raw_) {
    clear_published_modes();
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
    g_continued_fd = -1;
    g_redraw_puts_back = false;
  }
  redrawer_.stop_and_join();
  clear_published_modes();
  raw_.reset();
  disable_focus_reporting();
}

void LocalTerminalModeGuard::redraw_after_stop(Redraw redraw, AfterStop after) {
  if (!raw_ || redrawer_.started()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  continued_read_ = base::UniqueFd(fds[0]);
  auto write_end = std::make_shared<base::UniqueFd>(fds[1]);
  const int wake = continued_read_.get();
  auto started = pty::StoppableThread::start(
      "vm-redraw", [wake, write_end, redraw = std::move(redraw)](const base::StopPipe& stop) {
        for (;;) {
          const auto woken = base::wait_fd(wake, false, &stop, std::nullopt);
          if (!woken || *woken != base::WaitOutcome::Ready) return;
          char drained[16];
          while (::read(wake, drained, sizeof drained) > 0) {
          }
          redraw(stop);
        }
      });
  if (!started) return;
  redrawer_ = std::move(*started);
  g_redraw_puts_back = after == AfterStop::redraw_puts_back;
  g_continued_fd = write_end->get();
}

void publish_child_modes(const child_modes::ChildTerminalModes& modes) {
  const std::string off = modes.switch_off_sequence();
  const std::string on = modes.switch_on_sequence();
  std::lock_guard lock(g_publish_mutex);
  const int next = 1 - g_published.load();
  ModesRecord& r = g_records[next];
  // Sequences too long for the record are left out whole, never cut in the middle.
  r.off_size = off.size() <= sizeof r.off ? off.size() : 0;
  std::memcpy(r.off, off.data(), r.off_size);
  r.on_size = on.size() <= sizeof r.on ? on.size() : 0;
  std::memcpy(r.on, on.data(), r.on_size);
  g_published = next;
}

void redraw_by_size_change(const WithMaster& with_master, const SizeNow& size_now,
                           const base::StopPipe& stop, std::chrono::milliseconds pause) {
  const auto wanted = [&]() -> std::optional<pty::WinSize> {
    return size_now ? size_now() : std::nullopt;
  };
  std::optional<pty::WinSize> size;
  with_master([&](const pty::PtyMaster& master) {
    auto current = wanted();
    if (!current) {
      auto own = master.size();
      if (!own) return;
      current = *own;
    }
    size = *current;
    pty::WinSize other = *current;
    // Both sides change: a program that lays out by its width alone (and writes nothing when its
    // output came out the same) repaints only when the columns change.
    const auto other_than = [](std::uint16_t n) {
      return n > 1 ? static_cast<std::uint16_t>(n - 1) : static_cast<std::uint16_t>(n + 1);
    };
    other.rows = other_than(current->rows);
    other.cols = other_than(current->cols);
    [[maybe_unused]] auto r = master.resize(other);
  });
  if (!size) return;
  [[maybe_unused]] auto waited = base::wait_fd(stop.wait_fd(), false, nullptr, pause);
  // The size as it is now: the window may have been resized during the pause.
  const pty::WinSize back = wanted().value_or(*size);
  with_master([&](const pty::PtyMaster& master) { [[maybe_unused]] auto r = master.resize(back); });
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
