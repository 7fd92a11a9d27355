#pragma once
// The Beast WebSocket code the plain and TLS connections share, as a template over the stream
// beneath the WebSocket. Each of ws_plain.cpp and ws_tls.cpp instantiates it once, for its own
// stream; this header brings in Beast and is included by those two units only.

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/version.hpp"
#include "relay/transport/ws_connection.hpp"

namespace velomink::relay::transport::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The largest sealed frame the relay session sends (its output task's limit); the WebSocket
// header goes out of a buffer of its own.
inline constexpr std::size_t kWriteBufferBytes = 1024 * 1024;

template <class Next>
class WsStream : public WsConnection {
 public:
  using WsConnection::WsConnection;

  Task<base::Status> open(const Endpoint& ep, std::shared_ptr<const TlsRoots> roots) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto made = make_stream(*roots);
    if (!made) co_return std::move(made);
    asio::ip::tcp::resolver resolver(strand());
    auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kNoThrow);
    if (rec) co_return base::fail(fmt::format("failed to resolve {}: {}", ep.host, rec.message()));
    auto& socket = beast::get_lowest_layer(*ws_);
    auto [cec, connected] = co_await socket.async_connect(results, kNoThrow);
    if (cec)
      co_return base::fail(
          fmt::format("failed to connect to {}:{}: {}", ep.host, ep.port, cec.message()));
    // Asio opens sockets without close-on-exec: no program started later may inherit the relay.
    ::fcntl(socket.socket().native_handle(), F_SETFD, FD_CLOEXEC);
    // Keystrokes, their acknowledgements and small patches are latency-bound: without this a
    // small frame can wait on the peer's delayed ACK (about 40 ms) behind the one before it.
    boost::system::error_code nodelay_ec;
    socket.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
    auto secured = co_await secure(ep);
    if (!secured) co_return std::move(secured);
    ws_->read_message_max(kMaxRelayMessageBytes);
    // A client masks what it sends through this buffer and writes it one buffer-full at a
    // time: at Beast's 4 KiB a frame of patches took dozens of socket writes (and strand
    // hops); sized for the largest frame the session sends, each frame is one write.
    ws_->write_buffer_bytes(kWriteBufferBytes);
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    // Pings and pongs are traffic too: a relay that keeps an idle link alive with pings only
    // must not look silent.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_read_ = true;
      control_frame_read();
    });
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, base::kUserAgent);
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
    // A write that this side's own close ended (a replaced or abandoned connection) is no fault
    // of the link's, whether it was under way or came after the close.
    if (ec && closing_)
      co_return base::fail(base::Error(ec.message()).with_kind(base::ErrorKind::ClosedHere));
    if (ec) co_return base::fail(ec.message());
    co_return base::Status{};
  }

  Task<base::Result<WsMessage>> read() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!ws_) co_return base::fail("not connected");
    buffer_.clear();
    auto [ec, n] = co_await ws_->async_read(buffer_, kNoThrow);
    // The relay's close frame, answered and followed by the end of TCP: an orderly end (a
    // restart, a deploy, an idle close), which the caller tells from a failure by its kind. A
    // relay that resets TCP right after its close frame fails the answer's write, and ends the
    // link in order all the same.
    if (ec == websocket::error::closed || (ec && close_read_))
      co_return base::fail(
          base::Error("connection closed by relay").with_kind(base::ErrorKind::ClosedByPeer));
    // A read that this side's own close ended (a replaced or abandoned connection) is no fault
    // of the link's.
    if (ec && closing_)
      co_return base::fail(base::Error(ec.message()).with_kind(base::ErrorKind::ClosedHere));
    if (ec) co_return base::fail(ec.message());
    WsMessage m;
    m.kind = ws_->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
    const auto* p = static_cast<const std::uint8_t*>(buffer_.data().data());
    m.data.assign(p, p + buffer_.size());
    buffer_.clear();
    co_return m;
  }

  std::size_t unsent_bytes() const override {
    if (!ws_) return 0;
    const auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (!socket.is_open()) return 0;
    int queued = 0;
    if (::ioctl(const_cast<asio::ip::tcp::socket&>(socket).native_handle(), SIOCOUTQ, &queued) !=
            0 ||
        queued < 0)
      return 0;
    return static_cast<std::size_t>(queued);
  }

  void abort() override {
    if (!ws_ || closing_) return;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (!socket.is_open()) return;
    closing_ = true;
    // The sending side is shut behind what was written, and the socket stays open, read and
    // dropped, until the relay closes its side: closed at once with the relay's messages unread,
    // it would reset the link, and the relay would lose what it had not read of ours yet.
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket.cancel(ignored);
    auto self = std::static_pointer_cast<WsStream>(shared_from_this());
    asio::co_spawn(strand(), linger(std::move(self), ClosingCount{}), asio::detached);
  }

 private:
  // How long a closing connection waits for the relay to close its side.
  static constexpr std::chrono::seconds kLingerLimit{2};

  static Task<void> linger(std::shared_ptr<WsStream> self, ClosingCount counted) {
    using namespace asio::experimental::awaitable_operators;
    auto& socket = beast::get_lowest_layer(*self->ws_).socket();
    asio::steady_timer limit(self->strand(), kLingerLimit);
    std::array<char, 16 * 1024> scratch{};
    while (true) {
      // Named first: g++ 12 miscompiles a co_await inside a condition.
      auto step =
          socket.async_read_some(asio::buffer(scratch), kNoThrow) || limit.async_wait(kNoThrow);
      auto outcome = co_await std::move(step);
      if (outcome.index() != 0) break;
      auto [ec, n] = std::get<0>(outcome);
      if (ec) break;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    { [[maybe_unused]] ClosingCount ended = std::move(counted); }
  }

 protected:
  // Makes `ws_` (and what it runs over), before anything is resolved.
  virtual base::Status make_stream(const TlsRoots& roots) = 0;
  // Runs once TCP is connected, before the WebSocket handshake (the TLS handshake).
  virtual Task<base::Status> secure(const Endpoint&) { co_return base::Status{}; }

  std::optional<websocket::stream<Next>> ws_;

 private:
  beast::flat_buffer buffer_;
  bool closing_ = false;
  bool close_read_ = false;  // the relay's close frame has been read
};

}  // namespace velomink::relay::transport::detail
