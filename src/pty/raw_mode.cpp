/*
 * Puts a terminal into raw input for the life of a guard. The earlier modes come back through
 * restore(), which the destructor also calls, or through the callback held in on_fatal_. fd_
 * doubles as the armed flag, so the modes are put back by one guard at most once.
 */
#include "pty/raw_mode.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace velomink::pty {
namespace {

base::Error os_error(std::string_view what) {
  const int err = errno;
  return base::Error(std::string(what) + ": " + std::strerror(err)).with_os_code(err);
}

}  // namespace

termios raw_form(const termios& modes) {
  termios raw = modes;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

bool restore_terminal_modes(int fd, const termios& modes) noexcept {
  return ::tcsetattr(fd, TCSANOW, &modes) == 0;
}

base::Result<RawModeGuard> RawModeGuard::enter(int fd) {
  termios current{};
  if (::tcgetattr(fd, &current) != 0) return base::fail(os_error("tcgetattr"));
  return enter(fd, current);
}

base::Result<RawModeGuard> RawModeGuard::enter(int fd, const termios& saved) {
  const termios raw = raw_form(saved);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return base::fail(os_error("tcsetattr"));
  return RawModeGuard(fd, saved);
}

// The callback captures copies of both values, not `this`, so moving the guard does not invalidate
// it.
RawModeGuard::RawModeGuard(int fd, const termios& saved)
    : fd_(fd),
      saved_(saved),
      on_fatal_(std::in_place, [fd, saved] { restore_terminal_modes(fd, saved); }) {}

RawModeGuard::RawModeGuard(RawModeGuard&& other) noexcept
    : fd_(other.fd_), saved_(other.saved_), on_fatal_(std::move(other.on_fatal_)) {
  other.fd_ = -1;
  // A moved-from optional still holds a value, so it is emptied explicitly.
  other.on_fatal_.reset();
}

RawModeGuard::~RawModeGuard() {
  [[maybe_unused]] auto r = restore();
}

base::Status RawModeGuard::restore() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  base::Status done;
  if (!restore_terminal_modes(fd, saved_)) done = base::fail(os_error("tcsetattr"));
  // Dropped only after the attempt above, so a fatal error during it is still covered.
  on_fatal_.reset();
  return done;
}

}  // namespace velomink::pty
