/*
 * Turns a workspace request, an input event or a terminal patch into one line of key=value text.
 * Input is matched against a few exact key sequences, and raw output is scanned for complete CSI
 * sequences. The patch line puts counts from the patch's operations beside the mirror's state and
 * the flags of that scan. The scan keeps nothing between calls, so a sequence split over two feeds
 * sets no flag in either.
 */
#include "relay/session/diagnostics.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "protocol/encoded_len.hpp"
#include "protocol/workspace/response.hpp"
#include "relay/local/output_filter.hpp"
#include "relay/log/log.hpp"

namespace velomink::relay::diagnostics {

namespace {

std::string_view error_code_name(protocol::WorkspaceErrorCode code) {
  const auto& names = protocol::msgpack::EnumTraits<protocol::WorkspaceErrorCode>::variants;
  // The enumerator's value is the index, so the table must list the names in the enumerators'
  // order.
  return names.at(static_cast<std::size_t>(code));
}

std::string_view decision_name(protocol::DedupeOutcome d) {
  switch (d) {
    case protocol::DedupeOutcome::Accept:
      return "Accept";
    case protocol::DedupeOutcome::Duplicate:
      return "Duplicate";
    case protocol::DedupeOutcome::Gap:
      return "Gap";
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when an outcome is added.
  return "Gap";
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

// The view borrows the bytes, so it must not outlive them.
std::string_view as_text(base::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// A negative duration counts as zero, and the rest is cut, not rounded: 1,999,999 ns is logged as
// 1.
std::string workspace_diagnostic_line(const protocol::WorkspaceRequest& request,
                                      std::chrono::nanoseconds elapsed,
                                      std::uint64_t response_bytes,
                                      std::optional<protocol::WorkspaceErrorCode> error_code) {
  // Whole milliseconds; a nanosecond count always fits once divided.
  const auto ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0) / 1'000'000);
  return fmt::format("workspace_request op={} elapsed_ms={} response_bytes={} error_code={}",
                     request.op_name(), ms, response_bytes,
                     error_code ? error_code_name(*error_code) : std::string_view("none"));
}

InputPreview input_preview_from_env() {
  return std::getenv("VELOMINK_TERMINAL_DEBUG") != nullptr ? InputPreview::Shown
                                                           : InputPreview::Hidden;
}

std::string_view input_control_name(base::ByteView bytes) {
  // The whole input must equal one sequence, so two arrow presses arriving together, or an arrow
  // sent as ESC O A, give "other".
  const std::string_view text = as_text(bytes);
  if (text == "\x1b[A") return "arrow_up";
  if (text == "\x1b[B") return "arrow_down";
  if (text == "\x1b[C") return "arrow_right";
  if (text == "\x1b[D") return "arrow_left";
  if (text == "\x1b[5~") return "page_up";
  if (text == "\x1b[6~") return "page_down";
  return "other";
}

std::string terminal_input_diagnostic_line(std::string_view kind, std::string_view stream,
                                           std::uint64_t input_seq, base::ByteView bytes,
                                           protocol::DedupeOutcome decision, InputPreview preview) {
  // The preview is built only when shown; when hidden, the line still tells the byte count and the
  // control name.
  return fmt::format(
      "terminal_input_diag kind={} stream={} input_seq={} decision={} bytes={} control={} "
      "raw_preview={}",
      kind, stream, input_seq, decision_name(decision), bytes.size(), input_control_name(bytes),
      preview == InputPreview::Shown ? logging::format_byte_preview(bytes) : std::string("hidden"));
}

RawOutputFlags scan_raw_output(base::ByteView raw) {
  RawOutputFlags flags;
  const std::string_view text = as_text(raw);
  std::size_t i = 0;
  // Two bytes are needed to see a CSI start, so empty input and a lone ESC at the end set nothing.
  while (i + 1 < text.size()) {
    if (text[i] != '\x1b' || text[i + 1] != '[') {
      ++i;
      continue;
    }
    // Skips parameters up to the final byte, 0x40 to 0x7E. For ESC [ 2 ; 5 r at index 0, j runs
    // from 2 to 5 and the scan resumes at 6. Bytes from 0x80 up never end a sequence, whether char
    // is signed or not.
    std::size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
    // Stopping here loses nothing: "[" is itself in the final range, so the rest cannot hold
    // another CSI start.
    if (j == text.size()) break;  // unfinished: the flags cover complete sequences only
    const char final_byte = text[j];
    flags.csi_r |= final_byte == 'r';
    flags.csi_scroll |= final_byte == 'S' || final_byte == 'T';
    flags.alt |= local::output_filter::is_alt_screen_mode_sequence(text.substr(i, j - i + 1));
    i = j + 1;
  }
  return flags;
}

std::string terminal_patch_diagnostic_line(std::string_view kind, base::ByteView raw,
                                           const terminal_core::TerminalCore& mirror,
                                           const protocol::TerminalPatchV2& patch) {
  return terminal_patch_diagnostic_line(kind, raw, mirror.debug_snapshot(), patch);
}

std::string terminal_patch_diagnostic_line(std::string_view kind, base::ByteView raw,
                                           const terminal_core::TerminalDebugSnapshot& mirror,
                                           const protocol::TerminalPatchV2& patch) {
  std::size_t append_rows = 0;
  std::size_t replace_rows = 0;
  std::size_t scroll_region_ops = 0;
  std::optional<bool> switch_alt;
  for (const auto& op : patch.ops) {
    // Appended rows are counted one by one, the other kinds per operation: one append of three
    // rows adds 3 to append_rows but 1 to ops. Of several alternate-screen switches the last is
    // reported.
    if (const auto* a = std::get_if<protocol::PatchOp::AppendScrollback>(&op.value))
      append_rows += a->rows.size();
    else if (std::holds_alternative<protocol::PatchOp::ReplaceRow>(op.value))
      ++replace_rows;
    else if (std::holds_alternative<protocol::PatchOp::ScrollRegion>(op.value))
      ++scroll_region_ops;
    else if (const auto* s = std::get_if<protocol::PatchOp::SwitchAltScreen>(&op.value))
      switch_alt = s->active;
  }
  const std::size_t encoded = protocol::terminal_patch_v2_encoded_len(patch);
  // SIZE_MAX is not logged as a length; the line shows 0 instead.
  const std::size_t plain_bytes = encoded == SIZE_MAX ? 0 : encoded;
  const auto flags = scan_raw_output(raw);
  // Arguments match the placeholders by position, so two swapped numbers would still format
  // without an error. switch_alt has three states, with None for a patch that holds no switch.
  return fmt::format(
      "terminal_patch_diag kind={} bytes={} patch_plain_bytes={} seq={} ops={} append_rows={} "
      "replace_rows={} scroll_region_ops={} switch_alt={} attrs={} core_history={} "
      "vt_scrollback={} frozen={} alt={} size={}x{} raw_csi_r={} raw_csi_scroll={} raw_alt={} "
      "raw_preview={}",
      kind, raw.size(), plain_bytes, patch.to_state_seq, patch.ops.size(), append_rows,
      replace_rows, scroll_region_ops,
      switch_alt ? (*switch_alt ? "Some(true)" : "Some(false)") : "None", patch.attrs.size(),
      mirror.core_history, mirror.vt_scrollback, flag(mirror.frozen), flag(mirror.alt), mirror.cols,
      mirror.rows, flag(flags.csi_r), flag(flags.csi_scroll), flag(flags.alt),
      logging::format_byte_preview(raw));
}

}  // namespace velomink::relay::diagnostics
