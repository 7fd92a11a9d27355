#pragma once
// Two small periodic tasks that carry to the output task what cannot wake it by itself:
//
// - the workspace event pump (every 50 ms): the workspace shells' transport events (started,
//   output, exit) as PtyEvent::Shell, then the service's own workspace events (such as progress
//   lines of long git operations) as workspace_event messages, each on `pty_events` in the
//   order drained, waiting for room;
// - the GUI command pump (every 20 ms): every shell command the GUI host has sent, in order, as
//   TerminalV2Control::GuiWorkspaceCommand on `control_requests`.
//
// Each ticks at once, then an interval after the end of every tick. Each ends when its channel
// turns out closed (the output task has gone): what it holds then is dropped. Otherwise it runs
// until aborted; an abort during a wait (the interval, or room on `pty_events`) ends it there.
//
// Started by the session driver once the workspace service exists, each on a strand of its own,
// and aborted when the output task has finished:
//
//   event_pump.start(asio::make_strand(executor), workspace_event_pump(service, channels));
//   command_pump.start(asio::make_strand(executor), gui_workspace_command_pump(channels));
//   ...
//   event_pump.abort();
//   command_pump.abort();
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

inline constexpr runtime::Millis kWorkspaceEventPumpInterval{50};
inline constexpr runtime::Millis kGuiCommandPumpInterval{20};

// What the workspace event pump drains on each tick.
struct WorkspaceEventSource {
  std::function<std::vector<workspace::ShellTransportEvent>()> drain_shell_events;
  std::function<std::vector<protocol::WorkspaceEventEnvelope>()> drain_workspace_events;
};
// The service's shell manager and its event queue.
WorkspaceEventSource workspace_service_event_source(std::shared_ptr<workspace::WorkspaceService> service);

// The next queued GUI command, none when nothing is waiting.
using GuiCommandSource = std::function<std::optional<gui_bridge::GuiWorkspaceTerminalCommand>()>;
// The process-wide GUI workspace-terminal link's queue.
GuiCommandSource gui_bridge_command_source();

runtime::Task<void> workspace_event_pump(WorkspaceEventSource source, std::shared_ptr<SessionChannels> channels,
                                         const runtime::Sleeper& sleeper = runtime::real_sleeper());
// The driver's entry point.
runtime::Task<void> workspace_event_pump(std::shared_ptr<workspace::WorkspaceService> service,
                                         std::shared_ptr<SessionChannels> channels);

runtime::Task<void> gui_workspace_command_pump(std::shared_ptr<SessionChannels> channels,
                                               GuiCommandSource source = gui_bridge_command_source(),
                                               const runtime::Sleeper& sleeper = runtime::real_sleeper());

}  // namespace velomink::relay::session
