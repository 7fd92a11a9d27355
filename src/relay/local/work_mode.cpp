/*
 * Switches a session between its two modes and works out the terminal size that goes with them.
 * The shared state sits in a cell behind a mutex, which the reader locks itself, while the toggle
 * works on the bare state and leaves any locking to its caller.
 */
#include "relay/local/work_mode.hpp"

#include <algorithm>

namespace velomink::relay::local::work_mode {

std::string_view work_mode_name(WorkMode m) {
  return m == WorkMode::Remote ? "Remote" : "Local";
}

WorkMode current_pty_work_mode(const WorkModeCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value.mode;
}

WorkMode toggle_work_mode(PtyWorkMode& state) {
  if (state.mode == WorkMode::Local) {
    // An app size accepted earlier survives a spell in local mode, so a new one is wanted only if
    // none was stored.
    state.accept_app_size = !state.remote_size.has_value();
    state.mode = WorkMode::Remote;
  } else {
    state.mode = WorkMode::Local;
  }
  return state.mode;
}

pty::WinSize clamp_pty_size(pty::WinSize size) {
  const auto clamp = [](std::uint16_t v) { return std::clamp<std::uint16_t>(v, 1, 4096); };
  size.cols = clamp(size.cols);
  size.rows = clamp(size.rows);
  if (size.cols >= 5) {
    // Columns win and rows give way: 300 x 4096 becomes 300 x 873. The cap bites only above 64
    // columns, since 262144 / 64 is already 4096.
    size.rows = std::min<std::uint16_t>(size.rows, static_cast<std::uint16_t>(262144 / size.cols));
  }
  return size;
}

pty::WinSize local_mode_pty_size(std::optional<pty::WinSize> local, pty::WinSize initial) {
  const bool usable = local && local->rows != 0 && local->cols != 0;
  return clamp_pty_size(usable ? *local : initial);
}

std::string format_cached_app_size(
    const std::optional<std::pair<std::uint16_t, std::uint16_t>>& s) {
  if (!s) return "None";
  return "Some((" + std::to_string(s->first) + ", " + std::to_string(s->second) + "))";
}

}  // namespace velomink::relay::local::work_mode
