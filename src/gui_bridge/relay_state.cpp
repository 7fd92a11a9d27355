#include "gui_bridge/relay_state.hpp"

#include <pthread.h>

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "gui_bridge/env.hpp"
#include "gui_bridge/utf8.hpp"

namespace velomink::gui_bridge {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string_view gui_relay_state_kind_name(GuiRelayStateKind kind) {
  switch (kind) {
    case GuiRelayStateKind::wait:
      return "wait";
    case GuiRelayStateKind::syncing:
      return "syncing";
    case GuiRelayStateKind::paired:
      return "paired";
    case GuiRelayStateKind::error:
      return "error";
  }
  return "error";
}

base::Result<std::string> encode_gui_relay_state_line(std::string_view token,
                                                      const GuiRelayState& state) {
  Json snapshot = Json::object();
  snapshot["revision"] = state.revision;
  snapshot["state"] = std::string(gui_relay_state_kind_name(state.state));
  if (state.code) snapshot["code"] = *state.code;
  if (state.retryable) snapshot["retryable"] = *state.retryable;
  if (state.message) snapshot["message"] = *state.message;
  Json line = Json::object();
  line["token"] = std::string(token);
  line["snapshot"] = std::move(snapshot);
  try {
    std::string out = line.dump(-1, ' ', false, Json::error_handler_t::strict);
    out.push_back('\n');
    return out;
  } catch (const Json::exception& e) {
    return base::fail(std::string("cannot write the relay state line: ") + e.what());
  }
}

RelayStateReporter::RelayStateReporter(SocketAddress address, std::string token, LinkTiming timing)
    : address_(address), token_(std::move(token)), timing_(timing) {
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "vm-gui-state");
    run();
  });
}

RelayStateReporter::~RelayStateReporter() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  stop_.signal();
  if (thread_.joinable()) thread_.join();
}

void RelayStateReporter::publish(GuiRelayStateKind kind, std::optional<std::string> code,
                                 std::optional<bool> retryable,
                                 std::optional<std::string> message) {
  GuiRelayState state{revision_.fetch_add(1) + 1, kind, std::move(code), retryable,
                      std::move(message)};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Only the newest report is ever sent, so only it is kept: a host that stops reading holds
    // the thread in its send, and the reports published meanwhile must not pile up.
    queue_.clear();
    queue_.push_back(std::move(state));
  }
  wake_.wake();
}

bool RelayStateReporter::take_newest(std::optional<GuiRelayState>& current) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  if (!queue_.empty()) {
    current = std::move(queue_.back());
    queue_.clear();
  }
  return true;
}

bool RelayStateReporter::next_report(Fd& connection, UnacknowledgedLines<GuiRelayState>& written,
                                     std::optional<GuiRelayState>& current) {
  for (;;) {
    wake_.drain();
    if (!take_newest(current)) return false;
    if (current) return true;
    // Nothing to send: sleep until a report comes, the stop, or the host's side of the
    // connection goes away (only its close or reset wakes us, not what it writes).
    pollfd fds[3] = {{wake_.read_fd(), POLLIN, 0},
                     {stop_.read_fd(), POLLIN, 0},
                     {connection.valid() ? connection.get() : -1, POLLRDHUP, 0}};
    const int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) return false;
    if (fds[2].revents != 0) {
      auto lost = written.take_lost(acknowledged_bytes(connection.get()));
      connection.reset();
      // The newest of what it never delivered; a newer queued report still wins above.
      if (!lost.empty()) current = std::move(lost.back());
      if (!take_newest(current)) return false;
      if (current) return true;
    }
  }
}

void RelayStateReporter::run() {
  Fd connection;
  UnacknowledgedLines<GuiRelayState> written;
  for (;;) {
    std::optional<GuiRelayState> current;
    if (!next_report(connection, written, current)) return;
    for (;;) {
      // A host that has closed the connection would lose the line: the report is newer than
      // anything that connection may have lost, so only a new connection is needed.
      if (connection.valid() && peer_closed(connection.get())) connection.reset();
      if (!connection.valid()) {
        connection = connect_tcp(address_, timing_.connect_timeout, stop_.read_fd());
        if (!connection.valid()) {
          if (!take_newest(current)) return;
          if (retry_pause(timing_, stop_.read_fd())) return;
          continue;
        }
        written.start(acknowledged_bytes(connection.get()));
      }
      const auto line = encode_gui_relay_state_line(token_, *current);
      if (!line) break;  // the report is dropped
      if (send_all(connection.get(), *line, stop_.read_fd())) {
        written.acknowledged(acknowledged_bytes(connection.get()));
        written.written(line->size(), *current);
        break;
      }
      connection.reset();
      if (!take_newest(current)) return;
    }
  }
}

namespace {

// Set once, never cleared: the link lives for the rest of the process.
std::atomic<RelayStateReporter*> g_reporter{nullptr};

RelayStateReporter* process_reporter() {
  init_gui_relay_state_reporter();
  return g_reporter.load(std::memory_order_acquire);
}

}  // namespace

void init_gui_relay_state_reporter() {
  if (g_reporter.load(std::memory_order_acquire) != nullptr) return;
  // Serialised, so that racing publishers start one reporter thread, not one each.
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  if (g_reporter.load(std::memory_order_acquire) != nullptr) return;
  auto endpoint = env_link_endpoint(kStateAddrVar, kStateTokenVar);
  if (!endpoint) return;
  try {
    // Kept for the rest of the process.
    g_reporter.store(new RelayStateReporter(endpoint->address, std::move(endpoint->token)),
                     std::memory_order_release);
  } catch (const std::system_error&) {
    // No thread to be had: the link stays off and the next publish tries again.
  }
}

void publish_gui_relay_error(std::string_view code, bool retryable, std::string_view message) {
  auto* reporter = process_reporter();
  if (reporter == nullptr) return;
  reporter->publish(GuiRelayStateKind::error, code.empty() ? "unknown" : std::string(code),
                    retryable, without_control_characters(message));
}

void publish_gui_relay_state(GuiRelayStateKind kind) {
  auto* reporter = process_reporter();
  if (reporter == nullptr) return;
  reporter->publish(kind);
}

}  // namespace velomink::gui_bridge
