#pragma once
// A stand-in for the desktop GUI host: a TCP listener on 127.0.0.1 that accepts the links'
// connections and reads and writes their JSON lines, checking the token of every line it reads.
// It can stop listening and listen again on the same port, drop or reset a connection, and
// accept a connection it never reads (with a small receive buffer, so the sender blocks soon).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui_bridge/relay_state.hpp"
#include "gui_bridge/socket.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"

namespace velomink::test_support {

using namespace std::chrono_literals;

// How long a read or an accept waits when the test gives no time: a ceiling that only bounds a
// hang (a loaded machine may take seconds for what is usually at once). A test that shows that
// nothing comes gives its own, short time.
inline constexpr std::chrono::milliseconds kHostWait = 10s;

class HostConnection {
 public:
  explicit HostConnection(gui_bridge::Fd fd) : fd_(std::move(fd)) {}
  // The next line, its line feed included; none on a time-out or the end of the stream.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kHostWait);
  // The next workspace-terminal line decoded; none when nothing came, it did not decode, it is
  // not an event or its token is not `token`.
  std::optional<gui_bridge::GuiWorkspaceTerminalEvent> read_event(
      std::string_view token, std::chrono::milliseconds timeout = kHostWait);
  // The next event that is not a heartbeat.
  std::optional<gui_bridge::GuiWorkspaceTerminalEvent> read_non_heartbeat(
      std::string_view token, std::chrono::milliseconds timeout = kHostWait);
  // The next relay-state line parsed; none when nothing came, the line is not exactly the
  // relay-state shape or its token is not `token`.
  std::optional<gui_bridge::GuiRelayState> read_relay_state(
      std::string_view token, std::chrono::milliseconds timeout = kHostWait);
  bool write(std::string_view bytes);
  bool send_command(std::string_view token, const gui_bridge::GuiWorkspaceTerminalCommand& command);
  // True when the peer closed the connection within the time-out (pending data is skipped).
  bool wait_closed(std::chrono::milliseconds timeout = kHostWait);
  void close() { fd_.reset(); }
  // Closes with a reset, so the peer's next send fails at once.
  void abort();

 private:
  gui_bridge::Fd fd_;
  std::string buffered_;
};

class GuiHostDouble {
 public:
  // Listens on 127.0.0.1 at a free port. A receive buffer size (bytes) applies to every
  // accepted connection: a small one lets a host that never reads stall the sender quickly.
  explicit GuiHostDouble(std::optional<int> receive_buffer = std::nullopt);
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] gui_bridge::SocketAddress socket_address() const;
  // Stops accepting (connects are refused) and starts again on the same port.
  void stop_listening() { listener_.reset(); }
  void listen_again();
  // The next connection, or none within the time-out.
  std::unique_ptr<HostConnection> accept(std::chrono::milliseconds timeout = kHostWait);

 private:
  void listen_on(std::uint16_t port);
  gui_bridge::Fd listener_;
  std::uint16_t port_ = 0;
  std::optional<int> receive_buffer_;
};

}  // namespace velomink::test_support
