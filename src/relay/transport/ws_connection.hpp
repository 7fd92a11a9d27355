#pragma once
// The WebSocket behind RelayWriter and RelayReader, as the Beast-free code sees it: the plain
// (ws) and TLS (wss) streams are compiled in units of their own (ws_plain.cpp, ws_tls.cpp) so
// the two build side by side. Included only by src/relay/transport/*.cpp.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/runtime/task.hpp"
#include "relay/transport/connection.hpp"
#include "relay/transport/detail.hpp"
#include "relay/transport/tls_roots.hpp"

namespace velomink::relay::transport {

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~WsConnection() = default;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  virtual Task<base::Status> open(const detail::Endpoint& endpoint,
                                  std::shared_ptr<const TlsRoots> roots) = 0;
  virtual Task<base::Status> write(std::shared_ptr<base::Bytes> message) = 0;
  virtual Task<base::Result<WsMessage>> read() = 0;
  // Ends the connection; pending operations end with an error. What was written still reaches
  // the relay: the socket is closed only once the relay has closed its side (or after a bound),
  // see `wait_for_closing_connections`. Runs on the strand.
  virtual void abort() = 0;
  // Bytes written to the socket that the peer has not acknowledged yet (0 when closed): what
  // closing it now could lose.
  [[nodiscard]] virtual std::size_t unsent_bytes() const { return 0; }

  // Told of every control frame (ping, pong, close) the connection reads, which the WebSocket
  // answers by itself and never hands to a reader; called on the strand.
  void on_control_frame(std::function<void()> observer) {
    std::lock_guard lock(observer_mutex_);
    control_observer_ = std::move(observer);
  }

  const boost::asio::any_io_executor& strand() const { return strand_; }
  void close_soon() {
    boost::asio::dispatch(strand_, [self = shared_from_this()] { self->abort(); });
  }

 protected:
  void control_frame_read() {
    std::function<void()> observer;
    {
      std::lock_guard lock(observer_mutex_);
      observer = control_observer_;
    }
    if (observer) observer();
  }

 private:
  boost::asio::any_io_executor strand_;
  std::mutex observer_mutex_;
  std::function<void()> control_observer_;
};

namespace detail {

// Counts the connections whose close is still under way, for `wait_for_closing_connections`.
void closing_started();
void closing_ended();

// One close under way, counted from its start until this is destroyed: also when the runtime
// stops first and destroys the close unfinished, so that no later end waits for it.
class ClosingCount {
 public:
  ClosingCount() { closing_started(); }
  ClosingCount(ClosingCount&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  ClosingCount(const ClosingCount&) = delete;
  ClosingCount& operator=(const ClosingCount&) = delete;
  ClosingCount& operator=(ClosingCount&&) = delete;
  ~ClosingCount() {
    if (counted_) closing_ended();
  }

 private:
  bool counted_ = true;
};

// A connection that is not open yet; `open` resolves, connects and shakes hands.
std::shared_ptr<WsConnection> make_plain_ws_connection(boost::asio::any_io_executor strand);
std::shared_ptr<WsConnection> make_tls_ws_connection(boost::asio::any_io_executor strand);

}  // namespace detail

}  // namespace velomink::relay::transport
