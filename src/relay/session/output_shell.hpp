#pragma once
// The workspace shell's share of the output task: its events from the workspace event pump,
// the app's terminal_stream_v2 requests and the GUI host's shell commands.
//
// For now these mirror nothing: a shell event and a stream request produce no messages and a
// GUI command does nothing, so the main terminal's session runs without the workspace shell.
// The shell mirror replaces these bodies with the same signatures.

#include <vector>

#include "base/error.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"
#include "protocol/plain_msg.hpp"
#include "workspace/shell/shell_manager.hpp"

namespace velomink::relay::session {

// The mirror of the workspace shell the app is shown (none yet).
struct WorkspaceShellSlot {};

// The terminal_stream_v2 messages for one shell event (before the terminal_streams check).
base::Result<std::vector<protocol::PlainMsg>> workspace_terminal_transport_messages(
    WorkspaceShellSlot& slot, const workspace::ShellTransportEvent& event);

// The answer to one stream request of the app (terminal_streams is on).
base::Result<std::vector<protocol::PlainMsg>> workspace_terminal_stream_messages(
    WorkspaceShellSlot& slot, const protocol::TerminalStreamV2& stream);

// One workspace shell command of a GUI host.
base::Status apply_gui_workspace_command(const gui_bridge::GuiWorkspaceTerminalCommand& command);

}  // namespace velomink::relay::session
