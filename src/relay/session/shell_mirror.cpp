#include "relay/session/shell_mirror.hpp"

#include <fmt/format.h>

#include <utility>

#include "gui_bridge/utf8.hpp"
#include "gui_bridge/workspace_terminal_link.hpp"
#include "relay/log/log.hpp"
#include "terminal_core/core.hpp"
#include "workspace/workspace_service.hpp"

namespace velomink::relay::session {

using protocol::PlainMsg;
using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using terminal_core::WorkspaceTerminalAction;
using terminal_core::WorkspaceTerminalHost;
using workspace::ShellTransportEvent;
using Messages = std::vector<PlainMsg>;

namespace {

Messages wrap(std::vector<TerminalStreamV2> streams) {
  Messages out;
  out.reserve(streams.size());
  for (auto& s : streams) out.push_back(PlainMsg{std::move(s)});
  return out;
}

// The request's text may come from the app or the GUI host: no control characters reach the log.
void drop_request(std::string_view what, std::string_view why) {
  logging::log_warn(
      fmt::format("workspace shell: {} dropped: {}", what, gui_bridge::without_control_characters(why)));
}

base::Result<Messages> started(WorkspaceShellSlot& slot, const protocol::ShellDescriptor& shell) {
  WorkspaceShellSlot::Mirrored fresh{shell.shell_id, WorkspaceTerminalHost(shell.cols, shell.rows)};
  auto& core = fresh.host.core();
  auto snapshot =
      terminal_core::build_snapshot_messages(core, false, terminal_core::scrollback_window_rows(core));
  if (!snapshot) return std::unexpected(snapshot.error().to_error());
  auto streams = terminal_core::stream_messages_from_plain(std::move(*snapshot));
  if (!streams) return std::unexpected(streams.error().to_error());
  slot.mirrored = std::move(fresh);
  return wrap(std::move(*streams));
}

bool mirrors(const WorkspaceShellSlot& slot, std::string_view shell_id) {
  return slot.mirrored && slot.mirrored->shell_id == shell_id;
}

gui_bridge::GuiWorkspaceTerminalEvent gui_event(const ShellTransportEvent& event) {
  using E = gui_bridge::GuiWorkspaceTerminalEvent;
  if (const auto* s = std::get_if<ShellTransportEvent::Started>(&event.value)) {
    return E{E::Started{s->descriptor.shell_id}};
  }
  if (const auto* o = std::get_if<ShellTransportEvent::Output>(&event.value)) {
    return E{E::Output{o->shell_id, o->bytes}};
  }
  const auto& x = std::get<ShellTransportEvent::Exit>(event.value);
  return E{E::Exit{x.shell_id, x.code}};
}

}  // namespace

base::Result<Messages> workspace_terminal_transport_messages(WorkspaceShellSlot& slot,
                                                             const ShellTransportEvent& event) {
  if (const auto* s = std::get_if<ShellTransportEvent::Started>(&event.value)) {
    // The app's first stream request may have mirrored the shell before its start came
    // through the pump. Starting over would reset the stream's input numbering under the app,
    // which would then see its next keystrokes dropped as a gap.
    if (mirrors(slot, s->descriptor.shell_id)) return Messages{};
    return started(slot, s->descriptor);
  }
  if (const auto* o = std::get_if<ShellTransportEvent::Output>(&event.value)) {
    if (!mirrors(slot, o->shell_id)) return Messages{};
    auto streams = slot.mirrored->host.feed_output(o->bytes);
    if (!streams) return std::unexpected(streams.error().to_error());
    return wrap(std::move(*streams));
  }
  const auto& x = std::get<ShellTransportEvent::Exit>(event.value);
  if (!mirrors(slot, x.shell_id)) return Messages{};
  slot.mirrored.reset();
  Messages out;
  out.push_back(PlainMsg{TerminalStreamV2{std::string(terminal_core::kWorkspaceStreamId),
                                          TerminalStreamMessageV2{TerminalStreamMessageV2::Exit{x.code}}}});
  return out;
}

GuiShellEventSink gui_bridge_shell_event_sink() {
  return [](gui_bridge::GuiWorkspaceTerminalEvent e) {
    gui_bridge::publish_gui_workspace_terminal_event(std::move(e));
  };
}

WorkspaceShellMirror::WorkspaceShellMirror(std::shared_ptr<workspace::WorkspaceService> service,
                                           GuiShellEventSink gui)
    : service_(std::move(service)), gui_(std::move(gui)) {}

base::Result<Messages> WorkspaceShellMirror::on_shell_event(const ShellTransportEvent& event) {
  if (gui_) gui_(gui_event(event));
  return workspace_terminal_transport_messages(slot_, event);
}

base::Result<Messages> WorkspaceShellMirror::on_stream(const TerminalStreamV2& stream) {
  if (!service_) return Messages{};
  auto& shells = service_->shells();
  if (!slot_.mirrored) {
    auto listed = shells.list();
    if (listed.empty()) return Messages{};  // no shell runs: nothing to answer
    auto made = started(slot_, listed.front());
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto outcome = slot_.mirrored->host.handle_message(stream);
  if (!outcome) {
    drop_request("app stream request", outcome.error().message());
    return Messages{};
  }
  for (auto& action : outcome->actions) {
    workspace::WsStatus done;
    if (auto* input = std::get_if<WorkspaceTerminalAction::Input>(&action.value)) {
      done = shells.write_active(std::move(input->bytes));
    } else if (const auto* resize = std::get_if<WorkspaceTerminalAction::Resize>(&action.value)) {
      auto id = shells.active_shell_id();
      if (!id) {
        drop_request("app resize", "shell was not found");
        return Messages{};
      }
      done = shells.resize(*id, resize->cols, resize->rows);
    } else if (auto id = shells.active_shell_id()) {
      done = shells.close(*id);
    }
    if (!done) {
      drop_request("app stream request", done.error().display());
      return Messages{};
    }
  }
  return wrap(std::move(outcome->messages));
}

void WorkspaceShellMirror::on_gui_command(const gui_bridge::GuiWorkspaceTerminalCommand& command) {
  using C = gui_bridge::GuiWorkspaceTerminalCommand;
  if (std::holds_alternative<C::Detach>(command.value)) return;
  if (!service_) {
    drop_request("GUI shell command", "shell was not found");
    return;
  }
  workspace::WsStatus done;
  if (std::holds_alternative<C::Attach>(command.value)) {
    // A shell that already runs is left as it is; its record is of no use here.
    constexpr std::uint16_t kAttachCols = 80;
    constexpr std::uint16_t kAttachRows = 24;
    auto shell = service_->ensure_workspace_shell(kAttachCols, kAttachRows);
    if (!shell) done = std::unexpected(std::move(shell.error()));
  } else if (const auto* input = std::get_if<C::Input>(&command.value)) {
    done = service_->shells().write_active(input->bytes);
  } else if (const auto* resize = std::get_if<C::Resize>(&command.value)) {
    done = service_->resize_workspace_shell(resize->cols, resize->rows);
  } else {
    done = service_->close_workspace_shell();
  }
  if (!done) drop_request("GUI shell command", done.error().display());
}

}  // namespace velomink::relay::session
