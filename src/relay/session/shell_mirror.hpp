#pragma once
// The workspace shell's share of the output task. The app sees the shell as its second terminal
// stream, "workspace_shell", carried in terminal_stream_v2 messages and mirrored like the main
// terminal; a linked GUI host sees the shell's raw events. Both can drive the shell: the app
// through its stream messages (input, resize, close, acknowledgements, resume and snapshot
// requests), the GUI host through its shell commands.
//
// A bad request of either (wrong stream, input gap, no shell, a failed shell call) is logged as
// a warning and dropped: the shell is a side show and must not end the session's output. Only
// the mirror's own failures (building a snapshot, feeding output) are errors.
//
// Used by the output task alone; the shell manager and the service lock their own state. In a
// live session the calls that can wait on the shell (a write it does not read, a close that
// gives its processes their grace) run off the output loop, through ShellActionQueue, so the
// main terminal's mirroring never waits on the shell.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/session/state.hpp"
#include "terminal_core/workspace_terminal.hpp"
#include "workspace/service_error.hpp"
#include "workspace/shell/shell_manager.hpp"

namespace velomink::workspace {
class WorkspaceService;
}

namespace velomink::relay::session {

// The mirror of the most recently started workspace shell, if any.
struct WorkspaceShellSlot {
  struct Mirrored {
    std::string shell_id;
    terminal_core::WorkspaceTerminalHost host;
  };
  std::optional<Mirrored> mirrored;
};

// One shell event as the terminal_stream_v2 messages for the app: a start replaces the mirror
// (its snapshot; nothing when that shell is mirrored already), output of the mirrored shell is fed
// to it, its exit empties the slot with one `exit`. Events of any other shell yield nothing. On
// error the slot is as it was for a start.
base::Result<std::vector<protocol::PlainMsg>> workspace_terminal_transport_messages(
    WorkspaceShellSlot& slot, const workspace::ShellTransportEvent& event);

// Where the shell's events go for the GUI host; the bridge drops them when no host is linked.
using GuiShellEventSink = std::function<void(gui_bridge::GuiWorkspaceTerminalEvent)>;
GuiShellEventSink gui_bridge_shell_event_sink();

// The actions on the workspace shell (input, resize, close, from the app or the GUI host),
// carried out one after the other in the order they were queued, each on a thread of the
// runtime's request pool, so that a shell that stops reading holds up nothing but its own
// queue. The stream messages that follow an action (the acknowledgement of input) are sent on
// pty_events once it has succeeded; a failed action is logged as a WARN and its messages are
// dropped. While more than `input_limit` bytes of input wait for the shell, further input is
// dropped with a WARN (once until the shell has caught up). Thread-safe.
class ShellActionQueue {
 public:
  static constexpr std::size_t kInputLimit = std::size_t{1} << 20;

  struct Item {
    std::function<workspace::WsStatus()> action;  // empty: only messages to send in turn
    std::string what;                             // names the request in a WARN line
    std::vector<protocol::PlainMsg> answers;      // sent once the action has succeeded
    std::size_t input_bytes = 0;                  // the input the action writes
  };

  explicit ShellActionQueue(std::shared_ptr<SessionChannels> channels,
                            std::size_t input_limit = kInputLimit);

  // False when the item's input was dropped because too much input waits already.
  bool push(Item item);
  // Input queued or being written, in bytes.
  [[nodiscard]] std::size_t queued_input() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class WorkspaceShellMirror {
 public:
  // Without a service no shell is ever found: stream requests and GUI commands are dropped.
  // Without an action queue (outside a live session) the shell's actions run at once, in the
  // caller, and their messages are the answer.
  explicit WorkspaceShellMirror(std::shared_ptr<workspace::WorkspaceService> service = nullptr,
                                GuiShellEventSink gui = gui_bridge_shell_event_sink(),
                                std::shared_ptr<ShellActionQueue> actions = nullptr);

  // A shell event from the workspace event pump: published to the GUI host, then mirrored.
  base::Result<std::vector<protocol::PlainMsg>> on_shell_event(
      const workspace::ShellTransportEvent& event);
  // One terminal_stream_v2 of the app (the caller has checked that the app uses streams). A
  // running shell that is not mirrored yet is mirrored first. The answer: acknowledgements,
  // snapshots, resume answers; with an action queue, the acknowledgements of input leave
  // through the queue after the input was written, the rest at once.
  base::Result<std::vector<protocol::PlainMsg>> on_stream(const protocol::TerminalStreamV2& stream);
  // One shell command of the GUI host. What it causes comes back as shell events.
  void on_gui_command(const gui_bridge::GuiWorkspaceTerminalCommand& command);

  [[nodiscard]] const WorkspaceShellSlot& slot() const { return slot_; }

 private:
  base::Result<std::vector<protocol::PlainMsg>> queue_stream_actions(
      terminal_core::WorkspaceTerminalOutcome outcome);
  void queue_gui_command(const gui_bridge::GuiWorkspaceTerminalCommand& command);

  std::shared_ptr<workspace::WorkspaceService> service_;
  GuiShellEventSink gui_;
  std::shared_ptr<ShellActionQueue> actions_;
  WorkspaceShellSlot slot_;
};

}  // namespace velomink::relay::session
