/*
 * Keeps a terminal model of one workspace shell in step with the shell's events, and turns those
 * events and the app's stream requests into messages for the app. Shell events reach the GUI first
 * and then the slot; a stream request goes to the mirrored host, which names the answers and the
 * actions to carry out. With a ShellActionQueue the actions run later, one by one, on the request
 * pool, and input acknowledgements follow them through pty_events; without one they run inside the
 * call. The slot has no lock, so calls that use it on one mirror must not overlap.
 */
#include "relay/session/shell_mirror.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/overloaded.hpp"
#include "gui_bridge/utf8.hpp"
#include "gui_bridge/workspace_terminal_link.hpp"
#include "relay/log/log.hpp"
#include "relay/runtime/async.hpp"
#include "terminal_core/core.hpp"
#include "workspace/service/workspace_service.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;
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
  logging::log_warn(fmt::format("workspace shell: {} dropped: {}", what,
                                gui_bridge::without_control_characters(why)));
}

// Builds the new mirror in a local and moves it into the slot only once its snapshot messages
// exist, so a failure leaves the previous mirror as it was. The model starts from the shell's size
// alone: output written before this call is not in it.
base::Result<Messages> started(WorkspaceShellSlot& slot, const protocol::ShellDescriptor& shell) {
  WorkspaceShellSlot::Mirrored fresh{shell.shell_id, WorkspaceTerminalHost(shell.cols, shell.rows)};
  auto& core = fresh.host.core();
  auto snapshot = terminal_core::build_snapshot_messages(
      core, false, terminal_core::scrollback_window_rows(core));
  if (!snapshot) return std::unexpected(snapshot.error().to_error());
  auto streams = terminal_core::stream_messages_from_plain(std::move(*snapshot));
  if (!streams) return std::unexpected(streams.error().to_error());
  slot.mirrored = std::move(fresh);
  return wrap(std::move(*streams));
}

// False for an empty slot as well as for another id, which is how events of a shell that is not
// mirrored come to be ignored.
bool mirrors(const WorkspaceShellSlot& slot, std::string_view shell_id) {
  return slot.mirrored && slot.mirrored->shell_id == shell_id;
}

// Copies ids and bytes out of the event, because on_shell_event hands the same event to the mirror
// afterwards.
gui_bridge::GuiWorkspaceTerminalEvent gui_event(const ShellTransportEvent& event) {
  using E = gui_bridge::GuiWorkspaceTerminalEvent;
  return std::visit(base::Overloaded{
                        [](const ShellTransportEvent::Started& s) {
                          return E{E::Started{s.descriptor.shell_id}};
                        },
                        [](const ShellTransportEvent::Output& o) {
                          return E{E::Output{o.shell_id, o.bytes}};
                        },
                        [](const ShellTransportEvent::Exit& x) {
                          return E{E::Exit{x.shell_id, x.code}};
                        },
                    },
                    event.value);
}

workspace::WorkspaceServiceError shell_not_found() {
  return workspace::WorkspaceServiceError{protocol::WorkspaceErrorCode::NotFound,
                                          "shell was not found", false};
}

}  // namespace

// Applies one shell event to the slot and returns what the app is to be sent; an empty list means
// nothing. Output and Exit count only for the shell in the slot, while a Started of a different
// shell replaces the mirror even if one is there. With A mirrored, Started of B swaps in B, and a
// late Output of A then yields nothing.
base::Result<Messages> workspace_terminal_transport_messages(WorkspaceShellSlot& slot,
                                                             const ShellTransportEvent& event) {
  return std::visit(base::Overloaded{
                        [&](const ShellTransportEvent::Started& s) -> base::Result<Messages> {
                          // The app's first stream request may have mirrored the shell before its
                          // start came through the pump. Starting over would reset the stream's
                          // input numbering under the app, which would then see its next keystrokes
                          // dropped as a gap.
                          if (mirrors(slot, s.descriptor.shell_id)) return Messages{};
                          return started(slot, s.descriptor);
                        },
                        [&](const ShellTransportEvent::Output& o) -> base::Result<Messages> {
                          if (!mirrors(slot, o.shell_id)) return Messages{};
                          auto streams = slot.mirrored->host.feed_output(o.bytes);
                          if (!streams) return std::unexpected(streams.error().to_error());
                          return wrap(std::move(*streams));
                        },
                        [&](const ShellTransportEvent::Exit& x) -> base::Result<Messages> {
                          if (!mirrors(slot, x.shell_id)) return Messages{};
                          // With the slot empty, output that still trails in matches nothing, and
                          // the next stream request picks a shell from the service's list again.
                          slot.mirrored.reset();
                          Messages out;
                          out.push_back(PlainMsg{TerminalStreamV2{
                              std::string(terminal_core::kWorkspaceStreamId),
                              TerminalStreamMessageV2{TerminalStreamMessageV2::Exit{x.code}}}});
                          return out;
                        },
                    },
                    event.value);
}

// Shared by the queue object and the drain task, which holds its own pointer, so a drain can
// finish after the ShellActionQueue is gone. The mutex guards the fields below it except
// `input_failing`: only the drain task touches that one, and at most one drain runs at a time.
struct ShellActionQueue::State {
  State(std::shared_ptr<SessionChannels> c, std::size_t limit)
      : channels(std::move(c)), input_limit(limit) {}

  const std::shared_ptr<SessionChannels> channels;
  const std::size_t input_limit;
  mutable std::mutex mutex;
  std::deque<Item> items;
  // Bytes of input accepted and not yet finished with, those of the item being carried out
  // included.
  std::size_t queued_input = 0;
  bool draining = false;       // a drain task runs; it ends when the queue is empty
  bool warned_full = false;    // the drop of input has been logged since the shell last caught up
  bool input_failing = false;  // the last write failed (logged once for a run of failures)
};

namespace {

// Carries out the queued items one by one until none is left. Only the actions themselves run
// on the request pool; the messages go from here, in order, waiting for room on pty_events.
runtime::Task<void> drain_shell_actions(std::shared_ptr<ShellActionQueue::State> state) {
  // Cancellation must not surface as an exception: leaving the loop midway would keep `draining`
  // set, and no later push would start another drain.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  auto& pool = runtime::request_pool(asio::query(executor, asio::execution::context));
  for (;;) {
    ShellActionQueue::Item item;
    {
      std::lock_guard lock(state->mutex);
      // The check and the clearing of `draining` happen under the lock push takes, so a new item
      // is either seen here or its push finds no drain running and starts one.
      if (state->items.empty()) {
        state->draining = false;
        co_return;
      }
      item = std::move(state->items.front());
      state->items.pop_front();
    }
    // An item without an action counts as done, so the answers it carries are sent.
    bool done = true;
    if (item.action) {
      auto job = runtime::run_on_request_pool(pool, std::move(item.action));
      std::optional<workspace::WsStatus> status = co_await std::move(job);
      // No status at all is a failure just as a status holding an error is.
      done = status && *status;
      // Input queued for a shell that is being closed fails write after write: one line says it.
      const bool repeated = !done && item.input_bytes > 0 && state->input_failing;
      // Only input moves this flag; a failed resize in between is logged by itself and does not
      // end the run. If four writes fail, fail, succeed and fail, the first and the fourth are
      // logged.
      if (item.input_bytes > 0) state->input_failing = !done;
      if (!done && !repeated)
        drop_request(item.what,
                     status ? status->error().display() : std::string("the shell call failed"));
    }
    for (auto& answer : item.answers) {
      // A failed action takes its answers with it: an acknowledgement would claim a write that did
      // not succeed.
      if (!done) break;
      auto sent =
          send_pty_event(state->channels->pty_events, PtyEvent{PtyEvent::Plain{std::move(answer)}});
      const bool queued = co_await std::move(sent);
      // Only this item's answers stop here; the items still queued are carried out all the same.
      if (!queued) break;  // the output task has ended: nobody sends them
    }
    std::lock_guard lock(state->mutex);
    // Released only now, after the action and the sending of its answers, so a shell that does not
    // read keeps its bytes counted against the limit. Once the total is back within the limit, the
    // next drop gets a log line of its own.
    state->queued_input -= item.input_bytes;
    if (state->queued_input <= state->input_limit) state->warned_full = false;
  }
}

}  // namespace

ShellActionQueue::ShellActionQueue(std::shared_ptr<SessionChannels> channels,
                                   std::size_t input_limit)
    : state_(std::make_shared<State>(std::move(channels), input_limit)) {}

// Adds an item at the back, or refuses it with false. The limit is held against what is already
// queued, not against the new item, so the total can overshoot: with a limit of 100 and 90 queued,
// 50 more bytes are taken, making 140, and further input is refused until the total is 100 or
// less. An item with no input bytes is never refused, so a resize or a close gets into a full
// queue.
bool ShellActionQueue::push(Item item) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (item.input_bytes > 0 && state_->queued_input > state_->input_limit) {
      if (!state_->warned_full) {
        state_->warned_full = true;
        drop_request(item.what,
                     fmt::format("the shell has not read the {} bytes of input queued before it; "
                                 "further input is dropped until it does",
                                 state_->queued_input));
      }
      return false;
    }
    state_->queued_input += item.input_bytes;
    state_->items.push_back(std::move(item));
    // Decided under the lock, so two pushes at the same time cannot both start a drain.
    start = !state_->draining;
    state_->draining = true;
  }
  // Outside the lock, because the spawned task takes the same mutex. Nobody waits for the task;
  // the state it is handed keeps the channels alive until it ends.
  if (start) {
    auto strand = asio::make_strand(state_->channels->pty_events.get_executor());
    asio::co_spawn(strand, drain_shell_actions(state_), asio::detached);
  }
  return true;
}

std::size_t ShellActionQueue::queued_input() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued_input;
}

GuiShellEventSink gui_bridge_shell_event_sink() {
  return [](gui_bridge::GuiWorkspaceTerminalEvent e) {
    gui_bridge::publish_gui_workspace_terminal_event(std::move(e));
  };
}

// Each of the three may be empty: without a service, stream requests get no answer and GUI
// commands other than a detach are logged as dropped; without `gui`, shell events are not
// reported; without `actions`, shell calls run on the caller's thread.
WorkspaceShellMirror::WorkspaceShellMirror(std::shared_ptr<workspace::WorkspaceService> service,
                                           GuiShellEventSink gui,
                                           std::shared_ptr<ShellActionQueue> actions)
    : service_(std::move(service)), gui_(std::move(gui)), actions_(std::move(actions)) {}

// The GUI is told of each event passed in, also of a shell the slot does not mirror and also when
// the mirror then fails.
base::Result<Messages> WorkspaceShellMirror::on_shell_event(const ShellTransportEvent& event) {
  if (gui_) gui_(gui_event(event));
  return workspace_terminal_transport_messages(slot_, event);
}

// Lets the mirrored host judge one request of the app, then sees to the actions it names. A
// request the host refuses, or an action that fails, is logged and not returned as an error; the
// only error returned is a failure to set up the mirror.
base::Result<Messages> WorkspaceShellMirror::on_stream(const TerminalStreamV2& stream) {
  if (!service_) return Messages{};
  auto& shells = service_->shells();
  if (!slot_.mirrored) {
    auto listed = shells.list();
    if (listed.empty()) return Messages{};  // no shell runs: nothing to answer
    // Called to fill the slot; the snapshot it returns is not sent, since the reply is whatever
    // the host makes of the request below.
    auto made = started(slot_, listed.front());
    if (!made) return std::unexpected(std::move(made.error()));
  }
  auto outcome = slot_.mirrored->host.handle_message(stream);
  if (!outcome) {
    drop_request("app stream request", outcome.error().message());
    return Messages{};
  }
  if (actions_) return queue_stream_actions(std::move(*outcome));
  // Without a queue the first failure ends the list: later actions are skipped and none of the
  // outcome's messages go out.
  for (auto& action : outcome->actions) {
    std::string_view what = "app stream request";
    workspace::WsStatus done =
        std::visit(base::Overloaded{
                       [&](WorkspaceTerminalAction::Input& input) {
                         return shells.write_active(std::move(input.bytes));
                       },
                       [&](const WorkspaceTerminalAction::Resize& resize) -> workspace::WsStatus {
                         auto id = shells.active_shell_id();
                         if (!id) {
                           what = "app resize";
                           return workspace::ws_fail(shell_not_found());
                         }
                         return shells.resize(*id, resize.cols, resize.rows);
                       },
                       [&](const WorkspaceTerminalAction::Close&) -> workspace::WsStatus {
                         // With no active shell there is nothing left to close, so this counts as
                         // done, whereas a resize reports the missing shell.
                         if (auto id = shells.active_shell_id()) return shells.close(*id);
                         return {};
                       },
                   },
                   action.value);
    if (!done) {
      drop_request(what, done.error().display());
      return Messages{};
    }
  }
  return wrap(std::move(outcome->messages));
}

// Returns the messages that may leave now and queues the actions, with the acknowledgements riding
// on the last of them. For one Input with a snapshot and an acknowledgement, the snapshot is
// returned and the acknowledgement is sent by the drain once the write has succeeded. Needs both
// `service_` and `actions_`, which on_stream has checked.
base::Result<Messages> WorkspaceShellMirror::queue_stream_actions(
    terminal_core::WorkspaceTerminalOutcome outcome) {
  constexpr std::string_view kWhat = "app stream request";
  // The acknowledgement of input follows the write, behind whatever waits for the shell
  // before it. Snapshots and resume answers describe the mirror, which later patches build on,
  // so they leave at once.
  Messages after_actions;
  Messages now;
  // wrap puts a TerminalStreamV2 into each message, so get_if finds one and its result is used
  // without a null check.
  for (auto& message : wrap(std::move(outcome.messages))) {
    const bool ack = std::holds_alternative<protocol::InputAckV2>(
        message.get_if<TerminalStreamV2>()->message.value);
    (ack ? after_actions : now).push_back(std::move(message));
  }
  // The actions run later on the pool and may outlast this mirror, so they capture their own
  // pointer to the service and not `this`.
  auto service = service_;
  std::vector<ShellActionQueue::Item> items;
  for (auto& action : outcome.actions) {
    ShellActionQueue::Item item;
    item.what = kWhat;
    std::visit(base::Overloaded{
                   [&](WorkspaceTerminalAction::Input& input) {
                     // Must be read before the next statement moves the bytes away; it is what the
                     // queue counts against its limit.
                     item.input_bytes = input.bytes.size();
                     item.action = [service, bytes = std::move(input.bytes)]() mutable {
                       return service->shells().write_active(std::move(bytes));
                     };
                   },
                   [&](const WorkspaceTerminalAction::Resize& resize) {
                     item.what = "app resize";
                     item.action = [service, cols = resize.cols,
                                    rows = resize.rows]() -> workspace::WsStatus {
                       // Looked up when the item's turn comes, since the active shell may have
                       // changed while it waited.
                       auto id = service->shells().active_shell_id();
                       if (!id) return workspace::ws_fail(shell_not_found());
                       return service->shells().resize(*id, cols, rows);
                     };
                   },
                   [&](const WorkspaceTerminalAction::Close&) {
                     // Input still waiting for a shell about to be closed would hold the close up.
                     if (auto id = service->shells().active_shell_id())
                       service->shells().stop_input(*id);
                     // The id is looked up again here because the shell may have ended while
                     // earlier items ran; none left counts as success.
                     item.action = [service]() -> workspace::WsStatus {
                       auto id = service->shells().active_shell_id();
                       if (!id) return {};
                       return service->shells().close(*id);
                     };
                   },
               },
               action.value);
    items.push_back(std::move(item));
  }
  if (!after_actions.empty()) {
    // Acknowledgements without any action get an item of their own with no action and 0 bytes,
    // which is never refused and keeps them behind the answers queued earlier.
    if (items.empty()) items.push_back(ShellActionQueue::Item{{}, std::string(kWhat), {}, 0});
    items.back().answers = std::move(after_actions);
  }
  // A refused item is dropped together with any answers it carries, so those are not sent.
  for (auto& item : items) actions_->push(std::move(item));
  return now;
}

// Puts a GUI command into the same queue as the app's actions, so both reach the shell in the
// order pushed. No item here carries answers: a failure shows only in the log.
void WorkspaceShellMirror::queue_gui_command(
    const gui_bridge::GuiWorkspaceTerminalCommand& command) {
  using C = gui_bridge::GuiWorkspaceTerminalCommand;
  auto service = service_;
  ShellActionQueue::Item item;
  item.what = "GUI shell command";
  const bool queued =
      std::visit(base::Overloaded{
                     [&](const C::Input& input) {
                       item.input_bytes = input.bytes.size();
                       // The bytes are copied because the command is only borrowed and the action
                       // may run after this call has returned.
                       item.action = [service, bytes = input.bytes]() mutable {
                         return service->shells().write_active(std::move(bytes));
                       };
                       return true;
                     },
                     [&](const C::Resize& resize) {
                       item.action = [service, cols = resize.cols, rows = resize.rows] {
                         return service->resize_workspace_shell(cols, rows);
                       };
                       return true;
                     },
                     [&](const C::Close&) {
                       // Done now, as for the app's close, and not inside the action, which gets
                       // its turn only after the input ahead of it.
                       if (auto id = service->shells().active_shell_id())
                         service->shells().stop_input(*id);
                       item.action = [service] { return service->close_workspace_shell(); };
                       return true;
                     },
                     // Attaching starts the shell at once, and a detach changes nothing: neither
                     // waits in the queue.
                     [](const C::Attach&) { return false; },
                     [](const C::Detach&) { return false; },
                 },
                 command.value);
  if (queued) actions_->push(std::move(item));
}

// Carries out or queues one command of the GUI host. Detach leaves before the service check, so it
// is never logged as dropped. With a queue only Attach goes on to the visit below and runs on the
// caller's thread; without one, Input, Resize and Close do so too.
void WorkspaceShellMirror::on_gui_command(const gui_bridge::GuiWorkspaceTerminalCommand& command) {
  using C = gui_bridge::GuiWorkspaceTerminalCommand;
  if (std::holds_alternative<C::Detach>(command.value)) return;
  if (!service_) {
    drop_request("GUI shell command", "shell was not found");
    return;
  }
  if (actions_ && !std::holds_alternative<C::Attach>(command.value)) {
    queue_gui_command(command);
    return;
  }
  workspace::WsStatus done = std::visit(
      base::Overloaded{
          [&](const C::Attach&) -> workspace::WsStatus {
            // A shell that already runs is left as it is; its record is of no use here.
            constexpr std::uint16_t kAttachCols = 80;
            constexpr std::uint16_t kAttachRows = 24;
            auto shell = service_->ensure_workspace_shell(kAttachCols, kAttachRows);
            if (!shell) return std::unexpected(std::move(shell.error()));
            return {};
          },
          [&](const C::Input& input) { return service_->shells().write_active(input.bytes); },
          [&](const C::Resize& resize) {
            return service_->resize_workspace_shell(resize.cols, resize.rows);
          },
          [&](const C::Close&) { return service_->close_workspace_shell(); },
          [](const C::Detach&) -> workspace::WsStatus { return {}; },  // left above
      },
      command.value);
  if (!done) drop_request("GUI shell command", done.error().display());
}

}  // namespace velomink::relay::session
