/*
 * Supplies the plain TCP stream for the shared health fetch: it is made on the fetch's strand, and
 * with no `secure` override the request follows once TCP connects.
 */
#include "relay/transport/health_http.hpp"

namespace velomink::relay::transport::detail {

namespace {

class PlainHealthFetch final : public HealthHttp<beast::tcp_stream> {
 public:
  using HealthHttp::HealthHttp;

 protected:
  std::expected<void, std::string> make_stream() override {
    stream_.emplace(strand());
    return {};
  }
};

}  // namespace

std::shared_ptr<HealthFetch> make_plain_health_fetch(asio::any_io_executor strand, Endpoint ep) {
  return std::make_shared<PlainHealthFetch>(std::move(strand), std::move(ep));
}

}  // namespace velomink::relay::transport::detail
