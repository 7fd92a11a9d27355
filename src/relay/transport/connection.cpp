/*
 * Opens, uses and re-opens the relay link. Opening, sending and receiving each go through
 * detail::guarded, which runs the operation on the connection's strand while the caller waits on
 * its own executor. connect_relay opens the socket, sends the join frame and hands out a writer
 * and a reader that share one WsConnection; run repeats this until it succeeds and passes the
 * writer on through the channel. An operation that is cancelled or times out has its connection
 * aborted, so the caller needs a new connection, not a retry. Separately, a process-wide count of
 * closing connections lets the program wait for them before it exits.
 */
#include "relay/transport/connection.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "relay/runtime/async.hpp"
#include "relay/transport/detail.hpp"
#include "relay/transport/ws_connection.hpp"

namespace velomink::relay::transport {

namespace asio = boost::asio;
using detail::Ended;

namespace {

base::Error cancelled_error() {
  return base::Error("operation cancelled");
}

// `count` is read and changed only under `mutex`; `none_left` signals its return to zero.
struct ClosingConnections {
  std::mutex mutex;
  std::condition_variable none_left;
  int count = 0;
};

ClosingConnections& closing_connections() {
  static ClosingConnections closing;
  return closing;
}

}  // namespace

// Must be matched by exactly one closing_ended(): a missing one keeps the count above zero, and
// wait_for_closing_connections then uses up its whole limit.
void detail::closing_started() {
  auto& c = closing_connections();
  std::lock_guard lock(c.mutex);
  ++c.count;
}

void detail::closing_ended() {
  auto& c = closing_connections();
  std::lock_guard lock(c.mutex);
  if (--c.count == 0) c.none_left.notify_all();
}

bool wait_for_closing_connections(std::chrono::milliseconds limit) {
  auto& c = closing_connections();
  std::unique_lock lock(c.mutex);
  // The predicate is tested before any sleep, so a count of zero returns true at once. When the
  // limit runs out the result is the predicate's last value, hence false while connections remain.
  return c.none_left.wait_for(lock, limit, [&] { return c.count == 0; });
}

Task<base::Status> RelayWriter::send(base::Bytes message) const {
  if (!connection_) co_return base::fail("not connected");
  auto conn = connection_;
  // The write runs detached and can outlive this coroutine after a cancellation, so the closure
  // shares ownership of both the bytes and the connection. Sharing also means a copied
  // std::function does not copy the message.
  auto shared = std::make_shared<base::Bytes>(std::move(message));
  std::function<Task<base::Status>()> op = [conn, shared] { return conn->write(shared); };
  std::function<void()> abort = [conn] { conn->abort(); };
  auto task = detail::guarded<base::Status>(conn->strand(), std::move(op), std::move(abort),
                                            nullptr, std::nullopt);
  auto outcome = co_await std::move(task);
  // With no limit passed, TimedOut cannot occur: anything but Done is a cancellation, and the
  // optional result is then empty.
  if (outcome.first != Ended::Done) co_return std::unexpected(cancelled_error());
  co_return std::move(*outcome.second);
}

void RelayWriter::close() const {
  if (connection_) connection_->close_soon();
}

std::size_t RelayWriter::unsent_bytes() const {
  return connection_ ? connection_->unsent_bytes() : 0;
}

// Cancelling a pending read aborts the whole connection, so a reader that loses a race takes the
// writer down with it.
Task<base::Result<WsMessage>> RelayReader::next() const {
  if (!connection_) co_return base::fail("not connected");
  auto conn = connection_;
  std::function<Task<base::Result<WsMessage>>()> op = [conn] { return conn->read(); };
  std::function<void()> abort = [conn] { conn->abort(); };
  auto task = detail::guarded<base::Result<WsMessage>>(conn->strand(), std::move(op),
                                                       std::move(abort), nullptr, std::nullopt);
  auto outcome = co_await std::move(task);
  if (outcome.first != Ended::Done) co_return std::unexpected(cancelled_error());
  co_return std::move(*outcome.second);
}

void RelayReader::on_control_frame(std::function<void()> observer) const {
  if (connection_) connection_->on_control_frame(std::move(observer));
}

void RelayReader::close() const {
  if (connection_) connection_->close_soon();
}

// Doubles from 1 s: n = 3 gives 1 << 2 = 4 s, and n = 6 gives 1 << 5 = 32, capped to 30 s. Larger
// n are treated as 6, which keeps the shift in range; 0 is treated as 1 because the subtraction
// would otherwise wrap.
std::chrono::seconds backoff_delay(std::uint32_t n) {
  if (n == 0) n = 1;
  const std::uint32_t exponent = std::min<std::uint32_t>(n, 6) - 1;
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 30));
}

Task<base::Status> send_with_timeout(const RelayWriter& writer, base::Bytes message,
                                     const runtime::Sleeper& sleeper) {
  if (!writer.valid())
    co_return base::fail(base::Error("not connected").context("WebSocket send failed"));
  // The writer's own send, bounded by the limit; a send that runs out of time closes the
  // connection (a half-written message cannot be taken back).
  auto conn = writer.connection();
  auto shared = std::make_shared<base::Bytes>(std::move(message));
  std::function<Task<base::Status>()> op = [conn, shared] { return conn->write(shared); };
  std::function<void()> abort = [conn] { conn->abort(); };
  auto task = detail::guarded<base::Status>(conn->strand(), std::move(op), std::move(abort),
                                            &sleeper, runtime::Millis(kSendTimeout));
  auto outcome = co_await std::move(task);
  const Ended how = outcome.first;
  auto& r = outcome.second;
  // `r` holds a value only when the outcome is Done, so both other outcomes must return before it
  // is dereferenced.
  if (how == Ended::TimedOut) co_return base::fail("WebSocket send timed out");
  if (how == Ended::Cancelled) co_return std::unexpected(cancelled_error());
  if (!*r) co_return std::unexpected(std::move(*r).error().context("WebSocket send failed"));
  co_return base::Status{};
}

Task<base::Result<RelayConnection>> connect_relay(const RelayTransportReconnect& transport) {
  // Cancellation is then seen as a returned outcome instead of an exception thrown from the next
  // co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string& url = transport.ws_url();
  const auto connect_error = "failed to connect relay " + url;
  auto endpoint = detail::parse_endpoint(url, "ws", "wss");
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error().context(connect_error));

  auto executor = co_await asio::this_coro::executor;
  // The open and a possible abort both run on this strand, so they never touch the connection at
  // the same time.
  auto strand = asio::make_strand(executor);
  std::shared_ptr<WsConnection> conn = endpoint->tls ? detail::make_tls_ws_connection(strand)
                                                     : detail::make_plain_ws_connection(strand);

  const auto& config = transport.config();
  auto roots = config.roots ? config.roots : TlsRoots::embedded();
  // Kept alive by the closure, since a timed-out open may still be unwinding after this coroutine
  // has returned.
  auto ep = std::make_shared<detail::Endpoint>(*endpoint);
  std::function<Task<base::Status>()> op = [conn, ep, roots] { return conn->open(*ep, roots); };
  std::function<void()> abort = [conn] { conn->abort(); };
  auto task = detail::guarded<base::Status>(conn->strand(), std::move(op), std::move(abort),
                                            config.sleeper, runtime::Millis(kConnectTimeout));
  auto outcome = co_await std::move(task);
  const Ended how = outcome.first;
  auto& opened = outcome.second;
  if (how == Ended::TimedOut) co_return base::fail("relay connection timed out");
  if (how == Ended::Cancelled) co_return std::unexpected(cancelled_error());
  if (!*opened) co_return std::unexpected(std::move(*opened).error().context(connect_error));

  auto frame = protocol::encode_frame(secure::secure_join_frame(transport.handshake()));
  if (!frame) {
    conn->close_soon();
    co_return base::fail(frame.error().text());
  }
  RelayConnection out{RelayWriter(conn), RelayReader(conn)};
  base::Bytes join = std::move(*frame);
  // The join has its own limit, which starts once the socket is open: one attempt can take the 30
  // s of the connect plus the 10 s of the send.
  auto send = send_with_timeout(out.writer, std::move(join), *config.sleeper);
  auto sent = co_await std::move(send);
  if (!sent) {
    conn->close_soon();
    co_return std::unexpected(std::move(sent).error().context("failed to send secure join frame"));
  }
  co_return out;
}

Task<base::Result<RelayReader>> RelayTransportReconnect::run(WriterUpdates& updates) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint32_t attempt = 0;
  while (true) {
    auto attempt_task = connect_relay(*this);
    auto connection = co_await std::move(attempt_task);
    if (connection) {
      // With the channel closed nobody would receive the writer, so the fresh connection is closed
      // instead of being left joined.
      if (!updates.is_open()) {
        connection->writer.close();
        co_return base::fail("relay writer update channel closed");
      }
      // Not try_send: Asio refuses it on a channel with room once a waiting receive on it has
      // been cancelled (the output task's receive loses races all the time). An unbounded
      // queue completes the send at once.
      updates.async_send(boost::system::error_code{}, connection->writer, asio::detached);
      if (config_.log) config_.log(LogLevel::Info, "reconnected to relay");
      co_return std::move(connection->reader);
    }
    // Asked before the failure is counted and logged, because a cancelled connect_relay also comes
    // back as an error and must end the loop, not start another wait.
    const bool stop = co_await runtime::cancelled();
    if (stop) co_return std::unexpected(cancelled_error());
    // Saturates: wrapping to 0 would restart the back-off at 1 s.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    if (config_.log)
      config_.log(LogLevel::Warn, fmt::format("relay reconnect attempt {} failed: {}", attempt,
                                              connection.error().one_line()));
    auto wait = config_.sleeper->sleep(backoff_delay(attempt));
    const bool waited = co_await std::move(wait);
    // A sleep that did not run its full time means the caller was cancelled.
    if (!waited) co_return std::unexpected(cancelled_error());
  }
}

// Folds queued requests into one: three waiting signals give a single true, and an immediate
// second call gives false if none arrived in between.
bool drain_reconnect_signals(ReconnectSignals& signals) {
  bool any = false;
  while (signals.try_receive([&](boost::system::error_code) { any = true; })) {
  }
  return any;
}

}  // namespace velomink::relay::transport
