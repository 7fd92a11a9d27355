#pragma once
// The workspace shells: the user's shell started in the project directory in a pseudo-terminal
// of its own, at most one live at a time. What the relay session forwards (a shell started, a
// chunk of output, a shell ended) is collected by drain_transport_events; an installed notifier
// says when there is something to collect, so the collector need not poll.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/workspace/response_records.hpp"
#include "workspace/project_root.hpp"
#include "workspace/service_error.hpp"
#include "workspace/shell/shell.hpp"

namespace velomink::workspace {

struct ShellTransportEvent {
  struct Started {
    protocol::ShellDescriptor descriptor;
    bool operator==(const Started&) const = default;
  };
  struct Output {
    std::string shell_id;
    base::Bytes bytes;  // one chunk of 1 to 32,768 bytes
    bool operator==(const Output&) const = default;
  };
  struct Exit {
    std::string shell_id;
    std::optional<std::int32_t> code;
    bool operator==(const Exit&) const = default;
  };
  std::variant<Started, Output, Exit> value;
  bool operator==(const ShellTransportEvent&) const = default;
};

// Tells a waiter that something has been queued for it. The waiter installs its callback (one
// at a time; the next replaces it); a queue calls notify() after each item it has queued, from
// whichever thread queued it, with none of its own locks held. The callback must be cheap and
// must not call back into the queue; it may be called after the waiter has stopped waiting.
class EventNotifier {
 public:
  void set(std::function<void()> notify);
  void notify() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::function<void()>> notify_;
};

struct ShellOptions {
  // The program to start; nothing: the shell_program rule.
  std::optional<std::string> program;
  // How long a closed shell's processes get after SIGHUP before SIGKILL.
  std::chrono::milliseconds close_grace{1000};
};

class ShellManager {
 public:
  explicit ShellManager(ProjectRoot root, ShellOptions options = {});
  ShellManager(const ShellManager&) = delete;
  ShellManager& operator=(const ShellManager&) = delete;
  ~ShellManager();

  // A new shell of that size (0 becomes 1); "workspace is busy" while another one runs.
  WsResult<protocol::ShellSnapshot> create(std::uint16_t cols, std::uint16_t rows);
  // The live shells' descriptors (none of them exited), ordered by title.
  [[nodiscard]] std::vector<protocol::ShellDescriptor> list() const;
  [[nodiscard]] std::optional<std::string> active_shell_id() const;
  // The shell under that id, live or ended, while it is still held.
  [[nodiscard]] WsResult<std::shared_ptr<Shell>> find_shell(std::string_view shell_id) const;
  // Keystrokes for the live shell. Waits while the shell does not read them, until it does or
  // its input is stopped (then "workspace I/O failed").
  WsStatus write_active(base::Bytes bytes);
  // Stops the shell's input: a write waiting for the shell to read gives up, and so does every
  // later one. Never waits; for a shell about to be closed. An unknown id: nothing happens.
  void stop_input(std::string_view shell_id) const;
  WsStatus resize(std::string_view shell_id, std::uint16_t cols, std::uint16_t rows);
  // Ends the shell: its input stopped, SIGHUP to its process group and session, SIGKILL after
  // the grace period, the leader reaped and the reader thread ended; its Exit is queued for the
  // next drain.
  WsStatus close(std::string_view shell_id);
  // Closes every shell; the first failure stops and is returned.
  WsStatus close_all();
  // Queued events first, then per shell (ended ones first): Started once, its output chunks,
  // and Exit once, after which an ended shell is forgotten.
  std::vector<ShellTransportEvent> drain_transport_events();
  // Called whenever the next drain has something new: a shell created, a chunk of output read
  // (from that shell's reader thread), a shell ended or closed.
  void set_event_notifier(std::function<void()> notify);

 private:
  void terminate(Shell& shell) const;

  ProjectRoot root_;
  ShellOptions options_;
  mutable std::mutex shells_mutex_;
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells_;
  std::mutex transport_mutex_;
  std::deque<ShellTransportEvent> transport_;
  // Shared with the reader threads, which may outlive a closed shell's entry.
  std::shared_ptr<EventNotifier> notifier_ = std::make_shared<EventNotifier>();
};

}  // namespace velomink::workspace
