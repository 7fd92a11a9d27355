#pragma once
// The GUI relay-state link: one write-only TCP connection to the GUI host, one compact JSON
// line per relay state. Best effort: publishers never wait, only the newest state reaches a
// slow or absent host, and nothing is ever logged or reported.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "gui_bridge/link_timing.hpp"
#include "gui_bridge/socket.hpp"
#include "gui_bridge/unacknowledged_lines.hpp"

namespace velomink::gui_bridge {

enum class GuiRelayStateKind { wait = 0, syncing = 1, paired = 2, error = 3 };

std::string_view gui_relay_state_kind_name(GuiRelayStateKind kind);

struct GuiRelayState {
  std::uint64_t revision = 0;
  GuiRelayStateKind state = GuiRelayStateKind::wait;
  std::optional<std::string> code;
  std::optional<bool> retryable;
  std::optional<std::string> message;
  bool operator==(const GuiRelayState&) const = default;
};

// {"token":...,"snapshot":{"revision":N,"state":"...",["code","retryable","message"]}} + "\n".
base::Result<std::string> encode_gui_relay_state_line(std::string_view token,
                                                      const GuiRelayState& state);

// One link: a queue of reports and the thread that writes them. The process-wide link below
// is one of these that lives until the process ends; tests make their own and stop them.
// Between reports the thread watches its connection: when the host closes or resets it before
// its side took the last report, that report is written again on a new connection, so a GUI
// host that reconnects never keeps showing a state that is over.
class RelayStateReporter {
 public:
  RelayStateReporter(SocketAddress address, std::string token, LinkTiming timing = {});
  ~RelayStateReporter();  // closes the queue, stops the thread and joins it
  RelayStateReporter(const RelayStateReporter&) = delete;
  RelayStateReporter& operator=(const RelayStateReporter&) = delete;

  // Takes the next revision and queues the report; never waits for the network.
  void publish(GuiRelayStateKind kind, std::optional<std::string> code = std::nullopt,
               std::optional<bool> retryable = std::nullopt,
               std::optional<std::string> message = std::nullopt);

 private:
  void run();
  // The newest of the queued reports (and `current`); false when the queue is closed.
  bool take_newest(std::optional<GuiRelayState>& current);
  // Waits for the next report, or for the connection to fail with a report it never
  // delivered (then that report); false when stopping.
  bool next_report(Fd& connection, UnacknowledgedLines<GuiRelayState>& written,
                   std::optional<GuiRelayState>& current);

  SocketAddress address_;
  std::string token_;
  LinkTiming timing_;
  std::atomic<std::uint64_t> revision_{0};
  std::mutex mutex_;
  std::deque<GuiRelayState> queue_;  // the newest report not taken yet: at most one
  bool closed_ = false;
  WakePipe wake_;
  StopPipe stop_;
  std::thread thread_;
};

// Sets the process-wide link up when it is not yet and the environment names an address and a
// token; otherwise leaves it off (every publish looks again).
void init_gui_relay_state_reporter();

// Publishes an error report (an empty code becomes "unknown", control characters are removed
// from the message). Dropped while the link is off.
void publish_gui_relay_error(std::string_view code, bool retryable, std::string_view message);

// Publishes wait, syncing or paired. Dropped while the link is off.
void publish_gui_relay_state(GuiRelayStateKind kind);

}  // namespace velomink::gui_bridge
