#pragma once
// The modes a new pseudo-terminal starts with. A program in it should edit lines the way the
// user's own terminal does, so the PTY takes a copy of that terminal's modes when there is one
// (as a remote login copies them), and otherwise keeps the kernel's defaults. IUTF8 is set
// whenever the locale is UTF-8: without it the line discipline's erase removes one byte of a
// multi-byte character, and `read`, Python's input() and every prompt without readline keep
// the broken rest.

#include <termios.h>

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "pty/pty.hpp"

namespace velomink::pty {

struct ChildTerminalModes {
  // The user's terminal as it was before anything changed it (raw mode comes later), or
  // nothing for the kernel's defaults.
  std::optional<termios> copied;
  bool utf8 = false;  // IUTF8 on
};

// Whether a locale name (a value of LC_ALL, LC_CTYPE or LANG) is a UTF-8 one: it contains
// "UTF-8" or "utf8" in any case.
bool locale_name_is_utf8(std::string_view name);
// Whether an environment names a UTF-8 locale: the first of LC_ALL, LC_CTYPE and LANG that is
// set and not empty, by locale_name_is_utf8. `lookup` gives a variable's
// value or nothing.
bool locale_is_utf8(const std::function<std::optional<std::string_view>(std::string_view)>& lookup);
// The same, of this process's own environment.
bool process_locale_is_utf8();
// The same, of the environment a command will run with.
bool command_locale_is_utf8(const CommandBuilder& command);

// The modes the local terminal on `fd` has now, when it is a terminal.
std::optional<termios> terminal_modes_of(int fd);

// Puts `modes` on the slave side of a new PTY (before anything runs in it).
base::Status apply_child_terminal_modes(const PtySlave& slave, const ChildTerminalModes& modes);

// open_pty(size), then the modes.
base::Result<PtyPair> open_pty(WinSize size, const ChildTerminalModes& modes);

}  // namespace velomink::pty
