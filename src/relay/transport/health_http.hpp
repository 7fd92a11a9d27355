#pragma once
// The Beast HTTP code the plain and TLS health fetches share, as a template over the stream the
// request goes over. Each of health_plain.cpp and health_tls.cpp instantiates it once; this
// header brings in Beast and is included by those two units only.

#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/version.hpp"
#include "relay/transport/compatibility.hpp"
#include "relay/transport/health_fetch.hpp"

namespace velomink::relay::transport::detail {

namespace beast = boost::beast;
namespace http = beast::http;

template <class Stream>
class HealthHttp : public HealthFetch {
 public:
  using HealthFetch::HealthFetch;

  Task<HealthFetchResult> run() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    const Endpoint& ep = endpoint();
    asio::ip::tcp::resolver resolver(strand());
    auto [rec, results] = co_await resolver.async_resolve(ep.host, ep.port, kNoThrow);
    if (rec)
      co_return std::unexpected(fmt::format("failed to resolve {}: {}", ep.host, rec.message()));
    auto made = make_stream();
    if (!made) co_return std::unexpected(std::move(made).error());
    auto [cec, e] = co_await beast::get_lowest_layer(*stream_).async_connect(results, kNoThrow);
    if (cec) co_return std::unexpected(cec.message());
    auto secured = co_await secure();
    if (!secured) co_return std::unexpected(std::move(secured).error());
    auto got = co_await exchange();
    co_return std::move(got);
  }

  void abort() override {
    boost::system::error_code ignored;
    if (stream_) beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

 protected:
  // Makes `stream_` once the name is resolved.
  virtual std::expected<void, std::string> make_stream() = 0;
  // Runs once TCP is connected, before the request is sent (the TLS handshake).
  virtual Task<std::expected<void, std::string>> secure() {
    co_return std::expected<void, std::string>{};
  }

  std::optional<Stream> stream_;

 private:
  Task<HealthFetchResult> exchange() {
    const Endpoint& ep = endpoint();
    http::request<http::empty_body> req{http::verb::get, ep.target, 11};
    req.set(http::field::host, ep.host_header);
    req.set(http::field::user_agent, base::kUserAgent);
    req.set(http::field::accept, "application/json");
    auto [wec, wn] = co_await http::async_write(*stream_, req, kNoThrow);
    if (wec) co_return std::unexpected(wec.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(compatibility::kMaxHealthBodyBytes);
    auto [rec, rn] = co_await http::async_read(*stream_, buffer_, parser, kNoThrow);
    if (rec == http::error::body_limit)
      co_return std::unexpected(std::string("health document too large"));
    if (rec) co_return std::unexpected(rec.message());
    auto& res = parser.get();
    HealthReply out;
    out.status = res.result_int();
    const auto canonical = http::obsolete_reason(res.result());
    out.reason =
        canonical == "<unknown-status>" ? std::string(res.reason()) : std::string(canonical);
    out.body = std::move(res.body());
    co_return out;
  }

  beast::flat_buffer buffer_;
};

}  // namespace velomink::relay::transport::detail
