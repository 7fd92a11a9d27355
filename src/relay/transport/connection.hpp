#pragma once
// The program's WebSocket link to the relay: connecting and joining within fixed limits, sending
// with a time-out, re-joining with back-off, and the queues the relay session uses around it.
//
// A connection has two halves that two tasks may use at once: the writer (one sender at a
// time) and the reader (one reader at a time). Every operation hops onto the connection's own
// strand, so callers may run on any executor. An operation that loses a race (it is
// cancelled) closes the connection: the halves are unusable afterwards.
//
// Relay coroutine code only: this header brings in Asio (never Beast).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/runtime/task.hpp"
#include "relay/secure/secure.hpp"
#include "relay/transport/tls_roots.hpp"

namespace velomink::relay::transport {

using runtime::Task;

// Beyond this a received message fails its connection; nothing is allocated past it.
inline constexpr std::size_t kMaxRelayMessageBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kSendTimeout{10};

enum class LogLevel : std::uint8_t { Info, Warn, Error, Debug };
using LogFn = std::function<void(LogLevel, const std::string&)>;

// How connections are made. Production code keeps the defaults; tests inject a fast clock and
// their own root certificates.
struct TransportConfig {
  const runtime::Sleeper* sleeper = &runtime::real_sleeper();
  std::shared_ptr<const TlsRoots> roots = TlsRoots::embedded();
  LogFn log;  // may be empty
};

struct WsMessage {
  enum class Kind : std::uint8_t { Binary, Text };
  Kind kind = Kind::Binary;
  base::Bytes data;
  bool operator==(const WsMessage&) const = default;
};

class WsConnection;  // the WebSocket itself; defined where Beast is

class RelayWriter {
 public:
  RelayWriter() = default;
  explicit RelayWriter(std::shared_ptr<WsConnection> connection)
      : connection_(std::move(connection)) {}
  // One binary message, without a time limit (see send_with_timeout).
  Task<base::Status> send(base::Bytes message) const;
  // Closes the connection at once (both halves).
  void close() const;
  // What was sent and has not reached the relay yet, in bytes (0 when not connected).
  [[nodiscard]] std::size_t unsent_bytes() const;
  [[nodiscard]] bool valid() const { return connection_ != nullptr; }
  [[nodiscard]] const std::shared_ptr<WsConnection>& connection() const { return connection_; }

 private:
  std::shared_ptr<WsConnection> connection_;
};

class RelayReader {
 public:
  RelayReader() = default;
  explicit RelayReader(std::shared_ptr<WsConnection> connection)
      : connection_(std::move(connection)) {}
  // The next data message (pings and pongs are answered and skipped); an error when the
  // connection ended or failed. The relay's orderly close (its close frame, answered, then the
  // end of TCP) is the error of kind base::ErrorKind::ClosedByPeer.
  Task<base::Result<WsMessage>> next() const;
  // Calls `observer` (on the connection's strand) for every ping, pong or close frame read;
  // next() never returns those.
  void on_control_frame(std::function<void()> observer) const;
  void close() const;
  [[nodiscard]] bool valid() const { return connection_ != nullptr; }

 private:
  std::shared_ptr<WsConnection> connection_;
};

struct RelayConnection {
  RelayWriter writer;
  RelayReader reader;
};

// Unbounded queues of the relay session: new writer halves after a reconnect, and requests
// for a reconnect.
using WriterUpdates =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, RelayWriter)>;
using ReconnectSignals =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
inline constexpr std::size_t kUnboundedQueue = std::size_t{1} << 40;

// The wait after the n-th failed attempt (n from 1): 1, 2, 4, 8, 16, then 30 s.
std::chrono::seconds backoff_delay(std::uint32_t n);

class RelayTransportReconnect {
 public:
  RelayTransportReconnect(std::string ws_url,
                          std::shared_ptr<const secure::CliSecureHandshake> handshake,
                          TransportConfig config = {})
      : ws_url_(std::move(ws_url)), handshake_(std::move(handshake)), config_(std::move(config)) {}

  [[nodiscard]] const std::string& ws_url() const { return ws_url_; }
  [[nodiscard]] const secure::CliSecureHandshake& handshake() const { return *handshake_; }
  [[nodiscard]] const std::shared_ptr<const secure::CliSecureHandshake>& shared_handshake() const {
    return handshake_;
  }
  [[nodiscard]] const TransportConfig& config() const { return config_; }

  // Connects again until it succeeds (logging each failure and backing off), puts the new
  // writer on `updates` and returns the new reader. Fails only with "relay writer update
  // channel closed" (or when the caller cancels it).
  Task<base::Result<RelayReader>> run(WriterUpdates& updates) const;

 private:
  std::string ws_url_;
  std::shared_ptr<const secure::CliSecureHandshake> handshake_;
  TransportConfig config_;
};

// Opens the WebSocket (TLS for wss) within 30 s and sends the run's join frame within 10 s.
Task<base::Result<RelayConnection>> connect_relay(const RelayTransportReconnect& transport);

// Sends one binary message within 10 s.
Task<base::Status> send_with_timeout(const RelayWriter& writer, base::Bytes message,
                                     const runtime::Sleeper& sleeper = runtime::real_sleeper());

// Takes every waiting signal without waiting for more; true when there was any.
bool drain_reconnect_signals(ReconnectSignals& signals);

// Waits, up to `limit`, until every connection that was ended has been closed by the relay
// too. A socket closed while the relay's messages lie unread in it resets the link, and the
// relay then loses what it had received from us and not read yet (the end's last messages):
// the program must not exit before those closes are done. True when none is left.
bool wait_for_closing_connections(std::chrono::milliseconds limit);

}  // namespace velomink::relay::transport
