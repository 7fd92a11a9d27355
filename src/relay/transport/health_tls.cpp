/*
 * Runs the shared health fetch over TLS. Once the name is resolved, the context is built from the
 * given roots and the stream on top of it; after TCP connects, the handshake runs with the host
 * checks set, and only its success lets the HTTP request go out. Failures come back as text.
 */
#include <boost/beast/ssl.hpp>

#include "relay/transport/health_http.hpp"
#include "relay/transport/tls.hpp"

namespace velomink::relay::transport::detail {

namespace {

class TlsHealthFetch final : public HealthHttp<beast::ssl_stream<beast::tcp_stream>> {
 public:
  TlsHealthFetch(asio::any_io_executor strand, Endpoint ep, std::shared_ptr<const TlsRoots> roots)
      : HealthHttp(std::move(strand), std::move(ep)), roots_(std::move(roots)) {}
  TlsHealthFetch(const TlsHealthFetch&) = delete;
  TlsHealthFetch& operator=(const TlsHealthFetch&) = delete;
  // The stream uses the context to the end: it goes first (members of this class would
  // otherwise be destroyed before the base's stream).
  ~TlsHealthFetch() override { stream_.reset(); }

 protected:
  std::expected<void, std::string> make_stream() override {
    auto ctx = make_tls_context(*roots_);
    if (!ctx) return std::unexpected(ctx.error().one_line());
    tls_ = std::move(*ctx);
    stream_.emplace(strand(), *tls_);
    return {};
  }

  Task<std::expected<void, std::string>> secure() override {
    SSL* ssl = stream_->native_handle();
    // The checks must be set before the handshake, since that is when the certificate is verified
    // against them.
    prepare_tls(ssl, endpoint().host);
    auto [tec] = co_await stream_->async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (tec) co_return std::unexpected(tls_error_text(ssl, tec));
    co_return std::expected<void, std::string>{};
  }

 private:
  // Held by the fetch because the context is built from them only after name resolution, long
  // after the constructor has returned.
  std::shared_ptr<const TlsRoots> roots_;
  std::unique_ptr<asio::ssl::context> tls_;
};

}  // namespace

std::shared_ptr<HealthFetch> make_tls_health_fetch(asio::any_io_executor strand, Endpoint ep,
                                                   std::shared_ptr<const TlsRoots> roots) {
  return std::make_shared<TlsHealthFetch>(std::move(strand), std::move(ep), std::move(roots));
}

}  // namespace velomink::relay::transport::detail
