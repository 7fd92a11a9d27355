#pragma once
// Two small tasks that carry to the output task what cannot wake it by itself:
//
// - the workspace event pump: the workspace shells' transport events (started, output, exit)
//   as PtyEvent::Shell, then the service's own workspace events (such as progress lines of long
//   git operations) as workspace_event messages, each on `pty_events` in the order drained,
//   waiting for room;
// - the GUI command pump: every shell command the GUI host has sent, in order, as
//   TerminalV2Control::GuiWorkspaceCommand on `control_requests`.
//
// Neither polls. Each installs a notifier on its source, drains at once, then sleeps until the
// notifier rings and drains again, so an idle session costs no wake-up at all. A ring that
// comes while the pump drains or sends is kept for its next wait, so nothing queued is left
// lying until some later ring. Each ends when its channel turns out closed (the output task has
// gone): what it holds then is dropped. Otherwise it runs until aborted; an abort during a wait
// (for a ring, or for room on `pty_events`) ends it there. The notifier may still be called
// after the pump has ended (from a shell's reader thread, say): it then does nothing.
//
// Started by the session driver on the session's strand once the workspace service exists (the
// wait relies on running on a strand: the notifier reaches the pump by posting to its
// executor), and aborted when the output task has finished.
//
// Relay coroutine code only: this header brings in Asio.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gui_bridge/workspace_terminal_lines.hpp"
#include "protocol/workspace/event.hpp"
#include "relay/runtime/task.hpp"
#include "relay/session/state.hpp"
#include "workspace/shell/shell_manager.hpp"

namespace velomink::workspace {
class WorkspaceService;
}

namespace velomink::relay::session {

// Installs the callback a source calls, from any thread, after it has queued something.
using SetNotifier = std::function<void(std::function<void()>)>;

// What the workspace event pump drains on each wake.
struct WorkspaceEventSource {
  std::function<std::vector<workspace::ShellTransportEvent>()> drain_shell_events;
  std::function<std::vector<protocol::WorkspaceEventEnvelope>()> drain_workspace_events;
  // One notifier for both queues.
  SetNotifier set_notifier;
};
// The service's shell manager and its event queue.
WorkspaceEventSource workspace_service_event_source(
    std::shared_ptr<workspace::WorkspaceService> service);

struct GuiCommandSource {
  // The next queued GUI command, none when nothing is waiting.
  std::function<std::optional<gui_bridge::GuiWorkspaceTerminalCommand>()> take;
  SetNotifier set_notifier;
};
// The process-wide GUI workspace-terminal link's queue (also once the link starts later).
GuiCommandSource gui_bridge_command_source();

runtime::Task<void> workspace_event_pump(WorkspaceEventSource source,
                                         std::shared_ptr<SessionChannels> channels);
// The driver's entry point.
runtime::Task<void> workspace_event_pump(std::shared_ptr<workspace::WorkspaceService> service,
                                         std::shared_ptr<SessionChannels> channels);

runtime::Task<void> gui_workspace_command_pump(
    std::shared_ptr<SessionChannels> channels,
    GuiCommandSource source = gui_bridge_command_source());

}  // namespace velomink::relay::session
