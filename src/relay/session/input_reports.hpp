#pragma once
// What the input side of a session says about itself: the GUI reports of the app's terminal
// state and of relay error frames, and the diagnostic lines of app input and workspace
// requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "protocol/frame.hpp"
#include "protocol/input_dedupe.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::relay::session {

// Where a session's log lines go: the session log in production, a recorder in tests.
using SessionLogFn = std::function<void(std::string_view level, std::string_view line)>;

// "disconnected", "syncing" or "live": logged, and published to a GUI host as wait, syncing
// or paired.
void report_terminal_state(std::string_view state);
// A relay error frame during a session: logged with control characters removed and published
// to a GUI host; the session keeps its connection.
void report_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code);

// "terminal_input_diag kind=… stream=… input_seq=… decision=… bytes=… control=… raw_preview=…"
std::string input_diagnostic_line(std::string_view kind, std::string_view stream,
                                  std::uint64_t input_seq, base::ByteView bytes,
                                  protocol::DedupeOutcome decision);
// "workspace_request op=… elapsed_ms=… response_bytes=… error_code=…"
std::string workspace_request_line(const protocol::WorkspaceRequest& request,
                                   std::chrono::nanoseconds elapsed, std::uint64_t response_bytes,
                                   std::optional<protocol::WorkspaceErrorCode> error_code);

}  // namespace velomink::relay::session
