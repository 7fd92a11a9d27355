#include "relay/transport/connection.hpp"

#include <limits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "relay/transport/detail.hpp"

namespace velomink::relay::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using detail::Ended;
using detail::kNoThrow;
using tcp = asio::ip::tcp;

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  explicit WsConnection(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~WsConnection() = default;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  virtual Task<base::Status> open(const detail::Endpoint& endpoint, std::shared_ptr<const TlsRoots> roots) = 0;
  virtual Task<base::Status> write(std::shared_ptr<base::Bytes> message) = 0;
  virtual Task<base::Result<WsMessage>> read() = 0;
  // Closes the socket; pending operations end with an error. Runs on the strand.
  virtual void abort() = 0;

  const asio::any_io_executor& strand() const { return strand_; }
  void close_soon() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->abort(); });
  }

 private:
  asio::any_io_executor strand_;
};

namespace {

template <bool Tls>
class WsImpl final : public WsConnection {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  using WsConnection::WsConnection;

  Task<base::Status> open(const detail::Endpoint& ep, std::shared_ptr<const TlsRoots> roots) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if constexpr (Tls) {
      auto ctx = detail::make_tls_context(*roots);
      if (!ctx) co_return std::unexpected(std::move(ctx).error());
      tls_ = std::move(*ctx);
      ws_.emplace(strand(), *tls_);
    } else {
      ws_.emplace(strand());
    }
    tcp::resolver resolver(strand());
    auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kNoThrow);
    if (rec) co_return base::fail(fmt::format("failed to resolve {}: {}", ep.host, rec.message()));
    auto& socket = beast::get_lowest_layer(*ws_);
    auto [cec, connected] = co_await socket.async_connect(results, kNoThrow);
    if (cec) co_return base::fail(fmt::format("failed to connect to {}:{}: {}", ep.host, ep.port, cec.message()));
    if constexpr (Tls) {
      SSL* ssl = ws_->next_layer().native_handle();
      detail::prepare_tls(ssl, ep.host);
      auto [tec] = co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
      if (tec) co_return base::fail("TLS handshake failed: " + detail::tls_error_text(ssl, tec));
    }
    ws_->read_message_max(kMaxRelayMessageBytes);
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "velomink/0.1.4");
    }));
    auto [wec] = co_await ws_->async_handshake(ep.host_header, ep.target, kNoThrow);
    if (wec) co_return base::fail("WebSocket handshake failed: " + wec.message());
    ws_->binary(true);
    co_return base::Status{};
  }

  Task<base::Status> write(std::shared_ptr<base::Bytes> message) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!ws_) co_return base::fail("not connected");
    auto [ec, n] = co_await ws_->async_write(asio::buffer(*message), kNoThrow);
    if (ec) co_return base::fail(ec.message());
    co_return base::Status{};
  }

  Task<base::Result<WsMessage>> read() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!ws_) co_return base::fail("not connected");
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, kNoThrow);
    if (ec == websocket::error::closed) co_return base::fail("connection closed by relay");
    if (ec) co_return base::fail(ec.message());
    WsMessage m;
    m.kind = ws_->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    const auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
    m.data.assign(p, p + buffer_.size());
    buffer_.clear();
    co_return m;
  }

  void abort() override {
    if (!ws_) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer buffer_;
};

base::Error cancelled_error() { return base::Error("operation cancelled"); }

}  // namespace

Task<base::Status> RelayWriter::send(base::Bytes message) const {
  if (!connection_) co_return base::fail("not connected");
  auto conn = connection_;
  auto shared = std::make_shared<base::Bytes>(std::move(message));
  std::function<Task<base::Status>()> op = [conn, shared] { return conn->write(shared); };
  std::function<void()> abort = [conn] { conn->abort(); };
  auto task = detail::guarded<base::Status>(conn->strand(), std::move(op), std::move(abort),
                                            nullptr, std::nullopt);
  auto outcome = co_await std::move(task);
  if (outcome.first != Ended::Done) co_return std::unexpected(cancelled_error());
  co_return std::move(*outcome.second);
}

void RelayWriter::close() const {
  if (connection_) connection_->close_soon();
}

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

void RelayReader::close() const {
  if (connection_) connection_->close_soon();
}

std::chrono::seconds backoff_delay(std::uint32_t n) {
  if (n == 0) n = 1;
  const std::uint32_t exponent = std::min<std::uint32_t>(n, 6) - 1;
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 30));
}

Task<base::Status> send_with_timeout(const RelayWriter& writer, base::Bytes message,
                                     const runtime::Sleeper& sleeper) {
  if (!writer.valid()) co_return base::fail(base::Error("not connected").context("WebSocket send failed"));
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
  if (how == Ended::TimedOut) co_return base::fail("WebSocket send timed out");
  if (how == Ended::Cancelled) co_return std::unexpected(cancelled_error());
  if (!*r) co_return std::unexpected(std::move(*r).error().context("WebSocket send failed"));
  co_return base::Status{};
}

Task<base::Result<RelayConnection>> connect_relay(const RelayTransportReconnect& transport) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string& url = transport.ws_url();
  const auto connect_error = "failed to connect relay " + url;
  auto endpoint = detail::parse_endpoint(url, "ws", "wss");
  if (!endpoint) co_return std::unexpected(std::move(endpoint).error().context(connect_error));

  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  std::shared_ptr<WsConnection> conn;
  if (endpoint->tls) conn = std::make_shared<WsImpl<true>>(strand);
  else conn = std::make_shared<WsImpl<false>>(strand);

  const auto& config = transport.config();
  auto roots = config.roots ? config.roots : TlsRoots::embedded();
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
      if (!updates.is_open() || !updates.try_send(boost::system::error_code{}, connection->writer)) {
        connection->writer.close();
        co_return base::fail("relay writer update channel closed");
      }
      if (config_.log) config_.log(LogLevel::Info, "reconnected to relay");
      co_return std::move(connection->reader);
    }
    const bool stop = co_await runtime::cancelled();
    if (stop) co_return std::unexpected(cancelled_error());
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
    if (config_.log)
      config_.log(LogLevel::Warn, fmt::format("relay reconnect attempt {} failed: {}", attempt,
                                              connection.error().one_line()));
    auto wait = config_.sleeper->sleep(backoff_delay(attempt));
    const bool waited = co_await std::move(wait);
    if (!waited)
      co_return std::unexpected(cancelled_error());
  }
}

bool drain_reconnect_signals(ReconnectSignals& signals) {
  bool any = false;
  while (signals.try_receive([&](boost::system::error_code) { any = true; })) {
  }
  return any;
}

}  // namespace velomink::relay::transport
