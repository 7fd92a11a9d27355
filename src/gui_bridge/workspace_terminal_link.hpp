#pragma once
// The GUI workspace-terminal link: we are the TCP client of the GUI host. Events go out through
// a 64-event queue and a writer thread that owns the connection, reconnects and sends a
// heartbeat after a quiet second (so a connection the host closed is noticed within a second
// even when nothing happens); lines the host never took before its connection failed are
// written again on the next one. One reader thread per connection queues the host's commands
// and calls the link's command notifier after each, so that the taker need not poll.
// The link is silent: every failure is absorbed by dropping, skipping or reconnecting.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gui_bridge/link_timing.hpp"
#include "gui_bridge/socket.hpp"
#include "gui_bridge/unacknowledged_lines.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"

namespace velomink::gui_bridge {

inline constexpr std::size_t kEventQueueCapacity = 64;
// Longest received line, its line feed included.
inline constexpr std::size_t kMaxReceivedLine = 524'288;

class WorkspaceTerminalLink {
 public:
  // `on_command` is called after each command the host sent has been queued, from a reader
  // thread, with no lock held; it must be cheap and must not block.
  WorkspaceTerminalLink(SocketAddress address, std::string token, LinkTiming timing = {},
                        std::function<void()> on_command = {});
  // Stops the writer and every reader (through the stop pipe) and joins them.
  ~WorkspaceTerminalLink();
  WorkspaceTerminalLink(const WorkspaceTerminalLink&) = delete;
  WorkspaceTerminalLink& operator=(const WorkspaceTerminalLink&) = delete;

  // Never blocks: the event is dropped when 64 are already waiting.
  void publish(GuiWorkspaceTerminalEvent event);
  // The oldest command the host sent, if any.
  std::optional<GuiWorkspaceTerminalCommand> try_recv();

 private:
  struct ReaderSlot {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void writer_loop();
  // The next event, a heartbeat after a quiet interval, or none when stopping.
  std::optional<GuiWorkspaceTerminalEvent> next_event();
  void start_reader(Fd handle);
  void reader_loop(Fd handle);
  // False when the reader must end.
  bool take_line(std::string_view line);

  SocketAddress address_;
  std::string token_;
  LinkTiming timing_;
  const std::function<void()> on_command_;
  StopPipe stop_;

  std::mutex events_mutex_;
  std::condition_variable events_ready_;
  std::deque<GuiWorkspaceTerminalEvent> events_;
  bool stopping_ = false;

  std::mutex commands_mutex_;
  std::deque<GuiWorkspaceTerminalCommand> commands_;

  std::list<std::unique_ptr<ReaderSlot>> readers_;  // touched by the writer thread only
  std::thread writer_;
};

// Starts the process-wide link when it is not started and the environment names an address and
// a token; otherwise does nothing (the next publication looks again).
void init_gui_workspace_terminal_bridge();
// Starts the link if it can, then queues the event or drops it.
void publish_gui_workspace_terminal_event(GuiWorkspaceTerminalEvent event);
// The oldest queued command; none when the link is not started or nothing is queued.
std::optional<GuiWorkspaceTerminalCommand> try_recv_gui_workspace_terminal_command();
// Installs what the process-wide link calls after each command it has queued (see
// WorkspaceTerminalLink), replacing the one before; it also holds for a link started later. The
// callback must be cheap and may be called after its installer has stopped taking commands.
void set_gui_workspace_terminal_command_notifier(std::function<void()> notify);

}  // namespace velomink::gui_bridge
