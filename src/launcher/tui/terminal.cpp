/*
 * Talks to the terminal through standard input and output, switches the full-screen interface on
 * and off, and turns input bytes into events. TerminalGuard and EventReader work only through
 * TerminalIo and hold it by pointer or reference, so it must outlive both. Input flows from
 * poll_input and read_input through the key reader into a queue, from which next() hands out one
 * event per call.
 */
#include "launcher/tui/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/stdio.hpp"

namespace velomink::tui {

namespace {

// Reads errno, so call it right after the failed call, before another one can overwrite it.
base::Error os_error(std::string_view what) {
  return base::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

base::Status PosixTerminal::enable_raw_mode() {
  auto raw = pty::RawModeGuard::enter(STDIN_FILENO);
  if (!raw) return std::unexpected(std::move(raw).error());
  raw_.emplace(std::move(*raw));
  return {};
}

base::Status PosixTerminal::disable_raw_mode() {
  if (!raw_) return {};
  // The guard is dropped even when restoring fails, so a second call finds nothing to undo and
  // succeeds.
  auto done = raw_->restore();
  raw_.reset();
  return done;
}

base::Status PosixTerminal::write(std::string_view bytes) {
  return cli::stdio::print_out(bytes);
}

base::Result<TerminalSize> PosixTerminal::size() {
  winsize w{};
  // Standard input is asked when standard output gives no size, for example because it is
  // redirected.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) != 0 && ::ioctl(STDIN_FILENO, TIOCGWINSZ, &w) != 0)
    return base::fail(os_error("failed to read the terminal size"));
  return TerminalSize{w.ws_col, w.ws_row};
}

base::Result<bool> PosixTerminal::poll_input(std::chrono::milliseconds timeout) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(os_error("poll"));
    // A hang-up or error condition also counts as ready; the read that follows then reports it.
    return n > 0;
  }
}

base::Result<std::string> PosixTerminal::read_input() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(os_error("read"));
    // A read of zero bytes means end of input and is returned as an error, not as an empty string.
    if (n == 0) return base::fail("end of terminal input");
    return std::string(buf, static_cast<std::size_t>(n));
  }
}

base::Result<TerminalGuard> TerminalGuard::set_up(TerminalIo& io) {
  if (auto r = io.enable_raw_mode(); !r)
    return base::fail(std::move(r).error().context("failed to enable raw mode"));
  auto undo_raw = [&] { [[maybe_unused]] auto r = io.disable_raw_mode(); };
  if (auto r = io.write("\x1b[?1049h"); !r) {
    undo_raw();
    return base::fail(std::move(r).error().context("failed to enter alternate screen"));
  }
  // Undoes the steps in reverse: the normal screen first, then raw mode off.
  auto undo_screen = [&] {
    [[maybe_unused]] auto a = io.write("\x1b[?1049l");
    [[maybe_unused]] auto b = io.flush();
    undo_raw();
  };
  base::Status paste = io.write("\x1b[?2004h");
  if (paste) paste = io.flush();
  if (!paste) {
    // The switch-on bytes may have gone out even though this step failed, so bracketed paste is
    // switched off anyway.
    [[maybe_unused]] auto a = io.write("\x1b[?2004l");
    undo_screen();
    return base::fail(std::move(paste).error().context("failed to enter alternate screen"));
  }
  auto size = io.size();
  if (!size) {
    [[maybe_unused]] auto a = io.write("\x1b[?2004l");
    undo_screen();
    return base::fail(std::move(size).error().context("failed to create terminal"));
  }
  return TerminalGuard(io, *size);
}

void TerminalGuard::release() {
  if (!io_) return;
  TerminalIo& io = *io_;
  // Cleared first, so that the destructor does nothing after an explicit release.
  io_ = nullptr;
  // Within each group a failed write skips the rest of that group.
  if (io.disable_raw_mode() && io.write("\x1b[?2004l") && io.write("\x1b[?1049l")) {
    [[maybe_unused]] auto r = io.flush();
  }
  // Showing the cursor is a group of its own, tried even when the one above stopped early.
  if (io.write("\x1b[?25h")) [[maybe_unused]]
    auto r = io.flush();
}

base::Result<bool> EventReader::read_some(std::chrono::milliseconds timeout) {
  auto ready = io_.poll_input(timeout);
  if (!ready) return base::fail(std::move(ready).error().context("failed to poll terminal event"));
  if (!*ready) return false;
  auto bytes = io_.read_input();
  if (!bytes) return base::fail(std::move(bytes).error().context("failed to read terminal event"));
  std::vector<Event> events;
  keys_.feed(*bytes, events);
  queue_.insert(queue_.end(), events.begin(), events.end());
  // True means that bytes came, not that they completed an event.
  return true;
}

base::Result<std::optional<Event>> EventReader::next(std::chrono::milliseconds timeout) {
  if (queue_.empty()) {
    VM_TRY(read_some(timeout));
    // A lone ESC (or an unfinished sequence) is a key once nothing more comes shortly.
    while (queue_.empty() && keys_.pending()) {
      // Bytes that arrive in time may complete the sequence, so the loop tests again; otherwise
      // what is pending is flushed into the queue.
      if (VM_TRY(read_some(kEscapeWait))) continue;
      std::vector<Event> events;
      keys_.flush_pending(events);
      queue_.insert(queue_.end(), events.begin(), events.end());
      break;
    }
  }
  if (queue_.empty()) return std::optional<Event>{};
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return std::optional<Event>(std::move(e));
}

}  // namespace velomink::tui
