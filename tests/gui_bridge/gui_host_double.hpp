#pragma once
// A stand-in for the desktop GUI host: a TCP listener on 127.0.0.1 that accepts the links'
// connections and reads and writes their JSON lines. It can stop listening and listen again on
// the same port, and drop a connection, so tests can see reconnects.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui_bridge/socket.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"

namespace velomink::gui_bridge::host_test {

using namespace std::chrono_literals;

class HostConnection {
 public:
  explicit HostConnection(Fd fd) : fd_(std::move(fd)) {}
  // The next line, its line feed included; none on a time-out or the end of the stream.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 2000ms);
  // The next workspace-terminal line decoded; none when nothing came, it did not decode or its
  // token is not `token`.
  std::optional<GuiWorkspaceTerminalEvent> read_event(std::string_view token,
                                                      std::chrono::milliseconds timeout = 2000ms);
  // The next event that is not a heartbeat.
  std::optional<GuiWorkspaceTerminalEvent> read_non_heartbeat(
      std::string_view token, std::chrono::milliseconds timeout = 2000ms);
  bool write(std::string_view bytes);
  bool send_command(std::string_view token, const GuiWorkspaceTerminalCommand& command);
  // True when the peer closed the connection within the time-out (pending data is skipped).
  bool wait_closed(std::chrono::milliseconds timeout = 2000ms);
  void close() { fd_.reset(); }
  // Closes with a reset, so the peer's next send fails at once.
  void abort();

 private:
  Fd fd_;
  std::string buffered_;
};

class GuiHostDouble {
 public:
  // Listens on 127.0.0.1 at a free port.
  GuiHostDouble();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] SocketAddress socket_address() const;
  // Stops accepting (connects are refused) and starts again on the same port.
  void stop_listening() { listener_.reset(); }
  void listen_again();
  // The next connection, or none within the time-out.
  std::unique_ptr<HostConnection> accept(std::chrono::milliseconds timeout = 2000ms);

 private:
  void listen_on(std::uint16_t port);
  Fd listener_;
  std::uint16_t port_ = 0;
};

}  // namespace velomink::gui_bridge::host_test
