#include "relay/session/reports.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "gui_bridge/env.hpp"
#include "relay/log/log.hpp"

namespace velomink::relay {

RelayErrorCodeInfo relay_error_code_info(std::optional<protocol::RelayErrorCode> code) {
  // In the codes' index order.
  static constexpr std::array<RelayErrorCodeInfo, 13> kCodes{{
      {"invalid_room_id", false},
      {"server_at_capacity", true},
      {"join_timeout", true},
      {"frame_too_large", false},
      {"invalid_join", false},
      {"join_room_role_mismatch", false},
      {"peer_not_registered", false},
      {"admission_rejected", false},
      {"join_notification_failed", true},
      {"heartbeat_timeout", true},
      {"rate_limited", true},
      {"room_expired", false},
      {"app_session_taken", false},
  }};
  if (!code) return {"unknown", false};
  return kCodes.at(static_cast<std::size_t>(*code));
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

const ReportSinks& ReportSinks::system() {
  static const ReportSinks sinks{
      .log = [](std::string_view level, std::string_view message) {
        logging::log_line(level, message);
      },
      .gui_session_id = [] { return gui_bridge::gui_session_id(); },
      .publish_error =
          [](std::string_view code, bool retryable, std::string_view message) {
            gui_bridge::publish_gui_relay_error(code, retryable, message);
          },
      .publish_state = [](gui_bridge::GuiRelayStateKind kind) {
        gui_bridge::publish_gui_relay_state(kind);
      },
  };
  return sinks;
}

void report_gui_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code,
                            const ReportSinks& sinks) {
  const std::string cleaned = without_control_characters(message);
  const auto info = relay_error_code_info(code);
  const auto session = sinks.gui_session_id ? sinks.gui_session_id() : std::nullopt;
  const char* retryable = info.retryable ? "true" : "false";
  const std::string line =
      session ? fmt::format("relay error gui_session={} code={} retryable={} message={}", *session,
                            info.name, retryable, cleaned)
              : fmt::format("relay error code={} retryable={} message={}", info.name, retryable,
                            cleaned);
  if (sinks.log) sinks.log("WARN", line);
  if (sinks.publish_error) sinks.publish_error(info.name, info.retryable, cleaned);
}

void report_gui_terminal_state(std::string_view state, const ReportSinks& sinks) {
  const auto session = sinks.gui_session_id ? sinks.gui_session_id() : std::nullopt;
  if (sinks.log) {
    sinks.log("INFO", session ? fmt::format("app terminal {} gui_session={}", state, *session)
                              : fmt::format("app terminal {}", state));
  }
  using gui_bridge::GuiRelayStateKind;
  std::optional<GuiRelayStateKind> kind;
  if (state == "disconnected") kind = GuiRelayStateKind::wait;
  if (state == "syncing") kind = GuiRelayStateKind::syncing;
  if (state == "live") kind = GuiRelayStateKind::paired;
  if (kind && sinks.publish_state) sinks.publish_state(*kind);
}

}  // namespace velomink::relay
