/*
 * Plays the host's end of the link over blocking loopback sockets, with poll in front of each
 * accept and read to bound the wait. Accepted connections own their descriptors and do not depend
 * on the listener, so listening can stop and resume while they stay open. The event and
 * relay-state readers both go through read_line, which keeps bytes beyond the line feed in
 * buffered_ for the next call. A line they reject is already consumed, and their empty result does
 * not tell a time-out from a wrong token or shape.
 */
#include "support/gui_host_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velomink::test_support {

using gui_bridge::Fd;
using gui_bridge::GuiRelayState;
using gui_bridge::GuiRelayStateKind;
using gui_bridge::GuiWorkspaceTerminalCommand;
using gui_bridge::GuiWorkspaceTerminalEvent;
using gui_bridge::GuiWorkspaceTerminalMessage;

namespace {

// True means that the next accept or recv has something to report, which may be the end of the
// stream or an error and not data. A signal that interrupts poll is no result, so the wait is
// started again.
bool wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

}  // namespace

// The deadline is fixed once, so a peer that sends a line in small pieces cannot stretch the wait.
// A partial line stays buffered after a time-out, and the next call goes on from it.
std::optional<std::string> HostConnection::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the socket and the clock. With "a\nb" buffered, the call
    // returns "a\n" at once, even after the connection was closed, and keeps "b".
    if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is checked before polling because a negative time-out would make poll wait
    // without end.
    if (!fd_.valid() || left.count() <= 0 || !wait_readable(fd_.get(), left)) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<GuiWorkspaceTerminalEvent> HostConnection::read_event(
    std::string_view token, std::chrono::milliseconds timeout) {
  const auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto envelope = gui_bridge::decode_gui_workspace_terminal_line(*line);
  if (!envelope || envelope->token != token) return std::nullopt;
  auto* event = std::get_if<GuiWorkspaceTerminalEvent>(&envelope->message.value);
  if (event == nullptr) return std::nullopt;
  return *event;
}

// All reads share one deadline, so a steady stream of heartbeats still ends in a time-out. Any
// line that read_event rejects ends the search at once.
std::optional<GuiWorkspaceTerminalEvent> HostConnection::read_non_heartbeat(
    std::string_view token, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = read_event(token, left);
    if (!event) return std::nullopt;
    if (!std::holds_alternative<GuiWorkspaceTerminalEvent::Heartbeat>(event->value)) return event;
  }
}

std::optional<GuiRelayState> HostConnection::read_relay_state(std::string_view token,
                                                              std::chrono::milliseconds timeout) {
  const auto line = read_line(timeout);
  if (!line) return std::nullopt;
  using Json = nlohmann::ordered_json;
  // With exceptions switched off, bad JSON gives a discarded value, which is not an object and
  // fails the next check. The ordered type keeps the members as sent, so the check can demand that
  // the token comes first.
  const Json j = Json::parse(*line, nullptr, false);
  if (!j.is_object() || j.size() != 2 || j.begin().key() != "token" || !j.contains("snapshot") ||
      j["token"] != token) {
    return std::nullopt;
  }
  const Json& s = j["snapshot"];
  if (!s.is_object() || !s.contains("revision") || !s.contains("state")) return std::nullopt;
  static constexpr std::pair<const char*, GuiRelayStateKind> kKinds[] = {
      {"wait", GuiRelayStateKind::wait},
      {"syncing", GuiRelayStateKind::syncing},
      {"paired", GuiRelayStateKind::paired},
      {"error", GuiRelayStateKind::error}};
  GuiRelayState state;
  try {
    state.revision = s["revision"].get<std::uint64_t>();
    const auto kind = s["state"].get<std::string>();
    const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds),
                                     [&](const auto& k) { return kind == k.first; });
    if (found == std::end(kKinds)) return std::nullopt;
    state.state = found->second;
    // These three are optional; an absent one leaves the field at its default.
    if (s.contains("code")) state.code = s["code"].get<std::string>();
    if (s.contains("retryable")) state.retryable = s["retryable"].get<bool>();
    if (s.contains("message")) state.message = s["message"].get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;  // a member of the wrong type
  }
  return state;
}

// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into a false result; without it SIGPIPE would end the test process.
bool HostConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool HostConnection::send_command(std::string_view token,
                                  const GuiWorkspaceTerminalCommand& command) {
  const auto line =
      gui_bridge::encode_gui_workspace_terminal_line(token, GuiWorkspaceTerminalMessage{command});
  return line && write(*line);
}

bool HostConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_.get(), left)) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    // A reset counts as closed just as an orderly end does.
    if (n <= 0) return true;
  }
}

void HostConnection::abort() {
  // Lingering for zero seconds makes the close drop unsent data and send a reset.
  const linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.reset();
}

GuiHostDouble::GuiHostDouble(std::optional<int> receive_buffer) : receive_buffer_(receive_buffer) {
  listen_on(0);
}

// Port 0 lets the system choose. The members change only after bind and listen succeeded, so a
// throw leaves the earlier port and listener in place.
void GuiHostDouble::listen_on(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set on the listener, so that the accepted sockets start with it (window scaling is agreed
  // during the handshake).
  if (receive_buffer_) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer_, sizeof *receive_buffer_);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error(std::string("GUI host double cannot listen: ") + std::strerror(errno));
  }
  // The system's choice is known only after binding, so it is read back for address() and
  // listen_again().
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  listener_ = std::move(fd);
}

// Call stop_listening first: while the old listener holds the port, bind fails and this throws.
void GuiHostDouble::listen_again() {
  listen_on(port_);
}

gui_bridge::SocketAddress GuiHostDouble::socket_address() const {
  return *gui_bridge::parse_socket_address(address());
}

// Null after a time-out, and at once while listening is stopped.
std::unique_ptr<HostConnection> GuiHostDouble::accept(std::chrono::milliseconds timeout) {
  if (!listener_.valid() || !wait_readable(listener_.get(), timeout)) return nullptr;
  Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd.valid()) return nullptr;
  return std::make_unique<HostConnection>(std::move(fd));
}

}  // namespace velomink::test_support
