/*
 * Answers each workspace shell call with success and reads none of its arguments: the two message
 * functions return an empty list, not an error, so a caller simply has nothing to send.
 */
#include "relay/session/output_shell.hpp"

namespace velomink::relay::session {

base::Result<std::vector<protocol::PlainMsg>> workspace_terminal_transport_messages(
    WorkspaceShellSlot& /*slot*/, const workspace::ShellTransportEvent& /*event*/) {
  return std::vector<protocol::PlainMsg>{};
}

base::Result<std::vector<protocol::PlainMsg>> workspace_terminal_stream_messages(
    WorkspaceShellSlot& /*slot*/, const protocol::TerminalStreamV2& /*stream*/) {
  return std::vector<protocol::PlainMsg>{};
}

base::Status apply_gui_workspace_command(
    const gui_bridge::GuiWorkspaceTerminalCommand& /*command*/) {
  return {};
}

}  // namespace velomink::relay::session
