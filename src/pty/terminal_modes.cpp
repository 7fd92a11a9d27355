/*
 * Works out from the locale variables whether text is UTF-8 and sets the modes a child's terminal
 * starts with. Both locale checks pass a lookup to locale_is_utf8, one over this process's
 * environment and one over a command's. The open_pty here makes a plain pair and adjusts its slave
 * before the caller can spawn on it.
 */
#include "pty/terminal_modes.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/os_error.hpp"

namespace velomink::pty {

bool locale_name_is_utf8(std::string_view value) {
  std::string lower(value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool locale_is_utf8(
    const std::function<std::optional<std::string_view>(std::string_view)>& lookup) {
  // The order and the "empty counts as unset" rule are the C library's for LC_CTYPE.
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const auto value = lookup(name);
    // The first non-empty variable decides, even against UTF-8: LC_ALL=C with LANG=en_US.UTF-8
    // gives false.
    if (value && !value->empty()) return locale_name_is_utf8(*value);
  }
  return false;
}

bool process_locale_is_utf8() {
  return locale_is_utf8([](std::string_view name) -> std::optional<std::string_view> {
    const char* v = ::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  });
}

bool command_locale_is_utf8(const CommandBuilder& command) {
  // Lives outside the lambda because the returned view points into it; the next lookup overwrites
  // it, after the earlier view has been tested.
  std::optional<std::string> held;
  return locale_is_utf8([&](std::string_view name) -> std::optional<std::string_view> {
    held = command.get_env(name);
    if (!held) return std::nullopt;
    return std::string_view(*held);
  });
}

std::optional<termios> terminal_modes_of(int fd) {
  termios t{};
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &t) != 0) return std::nullopt;
  return t;
}

base::Status apply_child_terminal_modes(const PtySlave& slave, const ChildTerminalModes& modes) {
  termios t{};
  if (modes.copied) {
    t = *modes.copied;
  } else if (::tcgetattr(slave.fd(), &t) != 0) {
    return std::unexpected(base::last_os_error("failed to read the PTY's modes"));
  }
  // The flag is only ever added: copied modes that already have it keep it when `utf8` is false.
  if (modes.utf8) t.c_iflag |= IUTF8;
  if (::tcsetattr(slave.fd(), TCSANOW, &t) != 0)
    return std::unexpected(base::last_os_error("failed to set the PTY's modes"));
  return {};
}

base::Result<PtyPair> open_pty(WinSize size, const ChildTerminalModes& modes) {
  auto pair = open_pty(size);
  if (!pair) return pair;
  if (auto set = apply_child_terminal_modes(pair->slave, modes); !set)
    return std::unexpected(std::move(set).error());
  return pair;
}

}  // namespace velomink::pty
