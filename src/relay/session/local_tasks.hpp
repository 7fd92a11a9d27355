#pragma once
// The session's two small tasks around the local terminal: the SIGWINCH listener (in local
// mode the PTY follows the local window), and the status-bar refresh that keeps the window
// title showing the current work mode.
//
// Relay coroutine code only: this header brings in Asio.

#include <chrono>
#include <memory>

#include "pty/pty.hpp"
#include "relay/runtime/task.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {

inline constexpr std::chrono::milliseconds kStatusBarRefreshInterval{1000};

// Listens to SIGWINCH until cancelled. While the session is in local mode each signal gives the
// PTY the local window's size (through the output task, which also resizes the mirror); in
// remote mode the app's size rules and the signal changes nothing. A failure to listen is
// logged and ends the task.
runtime::Task<void> sigwinch_task(std::shared_ptr<PtyCells> cells,
                                  std::shared_ptr<SessionChannels> channels,
                                  pty::WinSize raw_initial_size);

// What a SIGWINCH does: in local mode, the local window's size (else the first size), clamped,
// stored as the PTY's size and sent as a LocalResize. True when a resize was sent.
bool apply_local_window_size(PtyCells& cells, SessionChannels& channels,
                             pty::WinSize raw_initial_size);

// Writes the status title at once and then every second, until cancelled; the session's first
// size is the width when the local terminal reports none.
runtime::Task<void> status_bar_refresh_task(std::shared_ptr<PtyCells> cells,
                                            pty::WinSize raw_initial_size,
                                            const runtime::Sleeper& sleeper);

}  // namespace velomink::relay::session
