#pragma once
// One log line per executed workspace request, per input event from the app and per terminal
// patch sent, each in a fixed key=value layout. These only format; the callers write them at
// INFO, the input and patch lines only while the session's diagnostics are on.
//
// App input is what the user types (passwords included): its byte preview is shown only when
// VELOMINK_TERMINAL_DEBUG is set, never merely because the session kind turned diagnostics on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "protocol/input_dedupe.hpp"
#include "protocol/terminal/records.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "terminal_core/core.hpp"

namespace velomink::relay::diagnostics {

// "workspace_request op=read_file elapsed_ms=1500 response_bytes=2048 error_code=none".
std::string workspace_diagnostic_line(const protocol::WorkspaceRequest& request,
                                      std::chrono::nanoseconds elapsed,
                                      std::uint64_t response_bytes,
                                      std::optional<protocol::WorkspaceErrorCode> error_code);

// Whether the input line may show the typed bytes.
enum class InputPreview : std::uint8_t { Hidden, Shown };
// Shown exactly when VELOMINK_TERMINAL_DEBUG is present (any value). Read on every call.
InputPreview input_preview_from_env();

// "arrow_up", "arrow_down", "arrow_right", "arrow_left", "page_up", "page_down" or "other".
std::string_view input_control_name(base::ByteView bytes);

// "terminal_input_diag kind=… stream=… input_seq=… decision=Accept bytes=… control=…
// raw_preview=…"; raw_preview is "hidden" unless `preview` is Shown.
std::string terminal_input_diagnostic_line(std::string_view kind, std::string_view stream,
                                           std::uint64_t input_seq, base::ByteView bytes,
                                           protocol::DedupeOutcome decision, InputPreview preview);

// What the raw child output of a feed holds: complete CSI sequences ending in "r" (scroll
// region), in "S" or "T" (scroll), and private mode sets/resets of 47, 1047 or 1049.
struct RawOutputFlags {
  bool csi_r = false;
  bool csi_scroll = false;
  bool alt = false;
  bool operator==(const RawOutputFlags&) const = default;
};
RawOutputFlags scan_raw_output(base::ByteView raw);

// "terminal_patch_diag kind=… bytes=… patch_plain_bytes=… seq=… ops=… …" for one patch of a
// feed of `raw` bytes, with the mirror as it is after the feed.
std::string terminal_patch_diagnostic_line(std::string_view kind, base::ByteView raw,
                                           const terminal_core::TerminalCore& mirror,
                                           const protocol::TerminalPatchV2& patch);
std::string terminal_patch_diagnostic_line(std::string_view kind, base::ByteView raw,
                                           const terminal_core::TerminalDebugSnapshot& mirror,
                                           const protocol::TerminalPatchV2& patch);

}  // namespace velomink::relay::diagnostics
