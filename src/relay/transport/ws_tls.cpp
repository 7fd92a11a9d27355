#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay/transport/tls.hpp"
#include "relay/transport/ws_stream.hpp"

namespace velomink::relay::transport::detail {

namespace {

class TlsWs final : public WsStream<beast::ssl_stream<beast::tcp_stream>> {
 public:
  using WsStream::WsStream;
  TlsWs(const TlsWs&) = delete;
  TlsWs& operator=(const TlsWs&) = delete;
  // The stream uses the context to the end: it goes first (members of this class would
  // otherwise be destroyed before the base's stream).
  ~TlsWs() override { ws_.reset(); }

 protected:
  base::Status make_stream(const TlsRoots& roots) override {
    auto ctx = make_tls_context(roots);
    if (!ctx) return std::unexpected(std::move(ctx).error());
    tls_ = std::move(*ctx);
    ws_.emplace(strand(), *tls_);
    return {};
  }

  Task<base::Status> secure(const Endpoint& ep) override {
    SSL* ssl = ws_->next_layer().native_handle();
    prepare_tls(ssl, ep.host);
    auto [tec] =
        co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (tec) co_return base::fail("TLS handshake failed: " + tls_error_text(ssl, tec));
    co_return base::Status{};
  }

 private:
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::shared_ptr<WsConnection> make_tls_ws_connection(asio::any_io_executor strand) {
  return std::make_shared<TlsWs>(std::move(strand));
}

}  // namespace velomink::relay::transport::detail
