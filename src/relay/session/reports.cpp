/*
 * Turns a relay error or a change of the app's terminal state into one log line and at most one
 * report to the GUI host. Both report functions ask for the GUI session id first, log next and
 * publish last, and they reach the outside only through the callbacks of a ReportSinks. Each
 * callback may be empty: an empty one is skipped, and an empty id source reads as no session.
 */
#include "relay/session/reports.hpp"

#include <utility>

#include <fmt/format.h>

#include "gui_bridge/env.hpp"
#include "gui_bridge/utf8.hpp"
#include "relay/log/log.hpp"

namespace velomink::relay {

RelayErrorCodeInfo relay_error_code_info(std::optional<protocol::RelayErrorCode> code) {
  // A frame without a code counts as not retryable.
  if (!code) return {"unknown", false};
  return protocol::code_info(*code);
}

const ReportSinks& ReportSinks::system() {
  // Built on the first call and kept until the process exits, so the reference both report
  // functions take by default stays valid.
  static const ReportSinks sinks{
      .log = [](std::string_view level,
                std::string_view message) { logging::log_line(level, message); },
      .gui_session_id = [] { return gui_bridge::gui_session_id(); },
      .publish_error =
          [](std::string_view code, bool retryable, std::string_view message) {
            gui_bridge::publish_gui_relay_error(code, retryable, message);
          },
      .publish_state =
          [](gui_bridge::GuiRelayStateKind kind) { gui_bridge::publish_gui_relay_state(kind); },
  };
  return sinks;
}

void report_gui_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code,
                            const ReportSinks& sinks) {
  // Cleaned once, ahead of both uses, so the log and the GUI get the same text.
  const std::string cleaned = gui_bridge::without_control_characters(message);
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
