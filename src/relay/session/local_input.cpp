/*
 * Reads the local keyboard in chunks, lets a decider split each read into mode switches, a session
 * end and bytes for the child, and carries them out in that order. A mode switch flips the shared
 * work mode under its mutex, then stores the new PTY size in the shared cells and sends control
 * requests; the resize itself is done by the task that handles them. Bytes for the child go
 * through the shared PTY writer.
 */
#include "relay/session/local_input.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "relay/local/keyboard.hpp"
#include "relay/log/log.hpp"
#include "relay/pairing/control.hpp"
#include "relay/session/events.hpp"

namespace velomink::relay::session {

namespace {

using local::work_mode::WorkMode;
using C = TerminalV2Control;

constexpr std::size_t kReadChunk = 8192;

void control(const LocalInputArgs& a, TerminalV2Control request) {
  (void)send_control(a.channels->control_requests, std::move(request));
}

void write_out(const LocalInputArgs& a, std::string_view bytes) {
  const auto& out = a.cells->status_bar.output();
  if (out.write) out.write(bytes);
}

std::optional<pty::WinSize> local_window(const LocalInputArgs& a) {
  const auto& out = a.cells->status_bar.output();
  return out.local_size ? out.local_size() : std::nullopt;
}

void switch_to_local(const LocalInputArgs& a) {
  PtyCells& cells = *a.cells;
  local::chrome::force_render_terminal_chrome_for_status_bar(
      WorkMode::Local, cells.status_bar, a.raw_initial_size, cells.title_context);
  const pty::WinSize size =
      local::work_mode::local_mode_pty_size(local_window(a), a.raw_initial_size);
  logging::log_info(
      fmt::format("size: entering LocalMode from Ctrl-G; applied PTY resize to {}x{} (cols x rows)",
                  size.cols, size.rows));
  // The order matters: the output task closes the relay connection, then EndOutputBurst freezes
  // the transcript capture, then the size changes, and only then does BeginOutputBurst open a new
  // burst. Rows the resize redraw pushes off thus stay out of the transcript.
  control(a, C{C::EnterLocalMode{}});
  control(a, C{C::EndOutputBurst{}});
  if (a.gui_pipe_mode) write_out(a, pairing::remote_size_osc(0, 0));
  // Stored before the request goes out, so a SIGWINCH that finds the same size sends no second
  // resize.
  cells.pty_cols.store(size.cols);
  cells.pty_rows.store(size.rows);
  control(a, C{C::LocalResize{size}});
  control(a, C{C::BeginOutputBurst{}});
}

void switch_to_remote(const LocalInputArgs& a) {
  PtyCells& cells = *a.cells;
  local::chrome::render_terminal_chrome_for_status_bar(WorkMode::Remote, cells.status_bar,
                                                       a.raw_initial_size, cells.title_context);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> remote;
  {
    std::lock_guard lock(cells.work_mode.mutex);
    remote = cells.work_mode.value.remote_size;
  }
  logging::log_info(fmt::format("size: entering RemoteMode from Ctrl-G; cached app size={}",
                                local::work_mode::format_cached_app_size(remote)));
  control(a, C{C::EndOutputBurst{}});
  if (remote) {
    const std::uint16_t cols = effective_remote_resize_cols_for_session(a.kind, remote->first);
    const auto window = local_window(a);
    const auto [ec, er] = effective_remote_size(cols, remote->second, window);
    // An effective size under 20 columns or 5 rows is not applied: 19x40 leaves the PTY as it is,
    // while the burst and mode requests below still go out.
    if (ec >= 20 && er >= 5) {
      if (a.clear_on_clamp)
        local::chrome::clear_host_terminal_for_remote_clamp(ec, er, window,
                                                            cells.status_bar.output());
      if (a.gui_pipe_mode) write_out(a, pairing::remote_size_osc(ec, er));
      cells.pty_cols.store(ec);
      cells.pty_rows.store(er);
      control(a, C{C::Resize{make_resize_request(std::string(kRemoteModeStreamId), 0, 0, ec, er)}});
    }
  }
  // Sent even when no size was applied, to match the EndOutputBurst above. EnterRemoteMode comes
  // after the resize, so a snapshot made for it already has the new size.
  control(a, C{C::BeginOutputBurst{}});
  control(a, C{C::EnterRemoteMode{}});
  (void)signal_reconnect(a.channels->reconnect_signals);
}

// Ctrl-C's end: the child's whole group, the child itself, and the master released, so the
// driver sees the exit and tears the session down.
void end_session(const LocalInputArgs& a) {
  PtyCells& cells = *a.cells;
  cells.child_killer.with([&](pty::ChildKiller& killer) {
    // Through the kill handle, which refuses once the child has been reaped, so a recycled
    // process id is never signalled.
    if (a.child_pid && *a.child_pid <= static_cast<std::uint32_t>(INT32_MAX)) [[maybe_unused]]
      auto g = killer.signal_process_group(SIGKILL);
    [[maybe_unused]] auto k = killer.kill();
  });
  // Empties the shared optional; a resize request handled after this finds no master and is
  // skipped with a warning.
  cells.pty_master.with([](std::optional<pty::PtyMaster>& m) { m.reset(); });
}

// Performs one decided read; false when the thread is to end (`result` then holds why).
bool perform(const LocalInputArgs& a, local::keyboard::KeyboardStep step,
             const base::StopPipe& stop, base::Status& result) {
  // Each count is a full switch with its own requests, so a step with two of them ends in the mode
  // it started in.
  for (std::size_t i = 0; i < step.mode_switches; ++i) switch_work_mode(a);
  if (step.end_session) {
    // `result` is left at success: ending the session from the keyboard is not an error of this
    // thread.
    end_session(a);
    return false;
  }
  if (step.to_child.empty()) return true;
  auto written = a.cells->pty_writer.with(
      [&](pty::PtyWriter& w) { return w.write_all(base::as_bytes(step.to_child), &stop); });
  if (!written) {
    result = std::move(written);
    return false;
  }
  return true;
}

}  // namespace

void switch_work_mode(const LocalInputArgs& a) {
  WorkMode now;
  {
    // Only the flip is made under the lock. switch_to_remote() takes the same mutex to copy the
    // app's size, so calling it from inside this block would deadlock.
    std::lock_guard lock(a.cells->work_mode.mutex);
    now = local::work_mode::toggle_work_mode(a.cells->work_mode.value);
  }
  if (now == WorkMode::Local)
    switch_to_local(a);
  else
    switch_to_remote(a);
}

base::Status local_input_thread(LocalInputArgs args, const base::StopPipe& stop) {
  local::keyboard::KeyboardDecider decider(*args.clock);
  std::uint8_t buf[kReadChunk];
  base::Status result;
  while (true) {
    // A carried lone ESC wakes the reader when it falls due, even without further input.
    std::optional<std::chrono::milliseconds> timeout;
    if (const auto due = decider.wake_at()) {
      // Rounded up so that the reader does not wake before the ESC is due: 3.2 ms left becomes 4
      // ms. An overdue one gives zero or less and is raised to 1 ms.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*due - args.clock->steady_now());
      timeout = std::max(left, std::chrono::milliseconds(1));
    }
    auto r = base::read_some(args.input_fd, buf, &stop, timeout);
    if (!r) return std::unexpected(std::move(r).error());
    local::keyboard::KeyboardStep step;
    if (r->kind == base::ReadOutcome::Kind::TimedOut) {
      step = decider.on_idle(args.cells->session_kind);
    } else if (r->kind == base::ReadOutcome::Kind::Data) {
      step = decider.on_read(base::as_chars({buf, r->size}), args.cells->session_kind);
    } else {
      return {};  // end of input, or stopped
    }
    if (!perform(args, std::move(step), stop, result)) return result;
  }
}

}  // namespace velomink::relay::session
