#include "relay/session/pumps.hpp"

#include <utility>

#include "gui_bridge/workspace_terminal_link.hpp"
#include "workspace/workspace_service.hpp"

namespace velomink::relay::session {

WorkspaceEventSource workspace_service_event_source(std::shared_ptr<workspace::WorkspaceService> service) {
  WorkspaceEventSource source;
  source.drain_shell_events = [service] { return service->shells().drain_transport_events(); };
  source.drain_workspace_events = [service] { return service->drain_events(); };
  return source;
}

GuiCommandSource gui_bridge_command_source() {
  return [] { return gui_bridge::try_recv_gui_workspace_terminal_command(); };
}

runtime::Task<void> workspace_event_pump(WorkspaceEventSource source, std::shared_ptr<SessionChannels> channels,
                                         const runtime::Sleeper& sleeper) {
  for (;;) {
    // The shells' events go first: a workspace event drained in the same tick is younger.
    for (auto& event : source.drain_shell_events()) {
      auto send = send_pty_event(channels->pty_events, PtyEvent{PtyEvent::Shell{std::move(event)}});
      const bool queued = co_await std::move(send);
      if (!queued) co_return;
    }
    for (auto& envelope : source.drain_workspace_events()) {
      auto send = send_pty_event(channels->pty_events, PtyEvent{PtyEvent::Plain{protocol::PlainMsg{std::move(envelope)}}});
      const bool queued = co_await std::move(send);
      if (!queued) co_return;
    }
    auto wait = sleeper.sleep(kWorkspaceEventPumpInterval);
    const bool slept = co_await std::move(wait);
    if (!slept) co_return;
  }
}

runtime::Task<void> workspace_event_pump(std::shared_ptr<workspace::WorkspaceService> service,
                                         std::shared_ptr<SessionChannels> channels) {
  auto pump = workspace_event_pump(workspace_service_event_source(std::move(service)), std::move(channels));
  co_await std::move(pump);
}

runtime::Task<void> gui_workspace_command_pump(std::shared_ptr<SessionChannels> channels, GuiCommandSource source,
                                               const runtime::Sleeper& sleeper) {
  for (;;) {
    while (auto command = source()) {
      TerminalV2Control request{TerminalV2Control::GuiWorkspaceCommand{std::move(*command)}};
      if (!send_control(channels->control_requests, std::move(request))) co_return;
    }
    auto wait = sleeper.sleep(kGuiCommandPumpInterval);
    const bool slept = co_await std::move(wait);
    if (!slept) co_return;
  }
}

}  // namespace velomink::relay::session
