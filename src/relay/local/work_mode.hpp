#pragma once
// The session's work mode: Remote (the app is connected and the PTY has the app's size) or
// Local (the relay connection is closed and the PTY follows the local terminal), switched by
// Ctrl-G on the local keyboard.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pty/pty.hpp"

namespace velomink::relay::local::work_mode {

enum class WorkMode : std::uint8_t { Remote, Local };

// "Remote" or "Local", as log lines write it.
std::string_view work_mode_name(WorkMode m);

struct PtyWorkMode {
  WorkMode mode = WorkMode::Remote;
  // The app's size (columns, rows) last accepted in remote mode.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> remote_size;
  // The next size the app reports is to be accepted, stored and applied.
  bool accept_app_size = true;
  bool operator==(const PtyWorkMode&) const = default;
};

struct WorkModeCell {
  mutable std::mutex mutex;
  PtyWorkMode value;
};

WorkMode current_pty_work_mode(const WorkModeCell& cell);

// One Ctrl-G: flips the mode and returns the new one. Returning to remote mode without an
// established remote size makes the next app size count.
WorkMode toggle_work_mode(PtyWorkMode& state);

// A size the PTY may take: columns and rows 1 to 4096, and at most 262,144 cells once the
// columns are 5 or more. Pixel sizes pass through.
pty::WinSize clamp_pty_size(pty::WinSize size);

// The size the PTY takes on entering local mode: the local terminal's window when it is known,
// else the session's first size, clamped.
pty::WinSize local_mode_pty_size(std::optional<pty::WinSize> local, pty::WinSize initial);

// "None" or "Some((c, r))" as the mode-switch log line writes the cached app size.
std::string format_cached_app_size(const std::optional<std::pair<std::uint16_t, std::uint16_t>>& s);

}  // namespace velomink::relay::local::work_mode
