#pragma once
// Relay error frames and the app's terminal state turned into log lines and reports for a
// desktop GUI host. A relay error frame changes nothing else: the session keeps its
// connection and does not reconnect because of it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui_bridge/relay_state.hpp"
#include "protocol/frame.hpp"

namespace velomink::relay {

// The name is "unknown" for a frame without a code.
using protocol::RelayErrorCodeInfo;
RelayErrorCodeInfo relay_error_code_info(std::optional<protocol::RelayErrorCode> code);

// Where reports go; system() is the session log, the GUI session id of the environment and the
// process-wide GUI relay-state link (dropped while no GUI host is configured).
struct ReportSinks {
  std::function<void(std::string_view level, std::string_view message)> log;
  std::function<std::optional<std::string>()> gui_session_id;
  std::function<void(std::string_view code, bool retryable, std::string_view message)>
      publish_error;
  std::function<void(gui_bridge::GuiRelayStateKind)> publish_state;
  static const ReportSinks& system();
};

// An `error` frame during a live session: a WARN line and the GUI error report, both with the
// message cleaned of control characters.
void report_gui_relay_error(std::string_view message, std::optional<protocol::RelayErrorCode> code,
                            const ReportSinks& sinks = ReportSinks::system());

// The app's terminal became "disconnected", "syncing" or "live" (wait, syncing, paired for the
// GUI host). Any other state text is only logged.
void report_gui_terminal_state(std::string_view state,
                               const ReportSinks& sinks = ReportSinks::system());

}  // namespace velomink::relay
