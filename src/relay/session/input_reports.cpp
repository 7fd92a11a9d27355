/*
 * Turns session events into log lines and GUI updates. The two report functions act at once: each
 * asks for the GUI session id, logs one line that carries the id when there is one, then publishes
 * to the GUI. The two line builders only format and return a string, so writing it is left to the
 * caller. Nothing is remembered between calls.
 */
#include "relay/session/input_reports.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "gui_bridge/env.hpp"
#include "gui_bridge/relay_state.hpp"
#include "relay/log/log.hpp"

namespace velomink::relay::session {

namespace {

// Drops C0, DEL and C1 characters (U+0000-001F, U+007F-009F) from relay-supplied text.
std::string without_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where plain char is signed a UTF-8 byte such as 0xC3 would be negative and
    // the test below would drop it as a control.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // In UTF-8 a C1 character is 0xC2 followed by 0x80-0x9F, so both bytes go: C2 85 vanishes,
    // while C2 A9 is kept. The size test keeps a final 0xC2 from reading past the end.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Indexed by the numeric value of RelayErrorCode, so the order must follow the enumerators. The
// bool is the retryable flag.
constexpr std::array<std::pair<std::string_view, bool>, 13> kRelayErrorCodes{{
    {"invalid_room_id", false}, {"server_at_capacity", true}, {"join_timeout", true},
    {"frame_too_large", false}, {"invalid_join", false}, {"join_room_role_mismatch", false},
    {"peer_not_registered", false}, {"admission_rejected", false},
    {"join_notification_failed", true}, {"heartbeat_timeout", true}, {"rate_limited", true},
    {"room_expired", false}, {"app_session_taken", false}}};

// Matches the whole input, so an arrow sequence with anything before or after it, or an empty
// input, is "other".
std::string_view control_name(base::ByteView b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (s == "\x1b[A") return "arrow_up";
  if (s == "\x1b[B") return "arrow_down";
  if (s == "\x1b[C") return "arrow_right";
  if (s == "\x1b[D") return "arrow_left";
  if (s == "\x1b[5~") return "page_up";
  if (s == "\x1b[6~") return "page_down";
  return "other";
}

std::string_view decision_name(protocol::DedupeOutcome d) {
  switch (d) {
    case protocol::DedupeOutcome::Accept: return "Accept";
    case protocol::DedupeOutcome::Duplicate: return "Duplicate";
    case protocol::DedupeOutcome::Gap: return "Gap";
  }
  // Reached only by a value outside the named enumerators.
  return "Gap";
}

}  // namespace

void report_terminal_state(std::string_view state) {
  const auto session = gui_bridge::gui_session_id();
  logging::log_info(session ? fmt::format("app terminal {} gui_session={}", state, *session)
                            : fmt::format("app terminal {}", state));
  // A state other than these three is logged above but publishes nothing.
  if (state == "disconnected") gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayStateKind::wait);
  if (state == "syncing") gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayStateKind::syncing);
  if (state == "live") gui_bridge::publish_gui_relay_state(gui_bridge::GuiRelayStateKind::paired);
}

void report_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code) {
  // Cleaned once for both the log and the GUI; a newline in the message cannot split the log line.
  const std::string cleaned = without_controls(message);
  const auto [name, retryable] = code ? kRelayErrorCodes[static_cast<std::size_t>(*code)]
                                      : std::pair<std::string_view, bool>{"unknown", false};
  const auto session = gui_bridge::gui_session_id();
  logging::log_warn(session ? fmt::format("relay error gui_session={} code={} retryable={} message={}",
                                          *session, name, retryable, cleaned)
                            : fmt::format("relay error code={} retryable={} message={}", name,
                                          retryable, cleaned));
  gui_bridge::publish_gui_relay_error(name, retryable, cleaned);
}

std::string input_diagnostic_line(std::string_view kind, std::string_view stream,
                                  std::uint64_t input_seq, base::ByteView bytes,
                                  protocol::DedupeOutcome decision) {
  return fmt::format(
      "terminal_input_diag kind={} stream={} input_seq={} decision={} bytes={} control={} raw_preview={}",
      kind, stream, input_seq, decision_name(decision), bytes.size(), control_name(bytes),
      logging::format_byte_preview(bytes));
}

std::string workspace_request_line(const protocol::WorkspaceRequest& request,
                                   std::chrono::nanoseconds elapsed, std::uint64_t response_bytes,
                                   std::optional<protocol::WorkspaceErrorCode> error_code) {
  // A negative duration is raised to 0 first, since the unsigned cast would turn it into a huge
  // number. Division truncates: 1,999,999 ns is logged as 1.
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0) / 1'000'000);
  using Names = protocol::msgpack::EnumTraits<protocol::WorkspaceErrorCode>;
  const std::string_view code =
      error_code ? Names::variants[static_cast<std::size_t>(*error_code)] : std::string_view("none");
  return fmt::format("workspace_request op={} elapsed_ms={} response_bytes={} error_code={}",
                     request.op_name(), ms, response_bytes, code);
}

}  // namespace velomink::relay::session
