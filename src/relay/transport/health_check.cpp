#include "relay/transport/health_check.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "relay/transport/detail.hpp"

namespace velomink::relay::compatibility {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using transport::detail::Ended;
using transport::detail::kNoThrow;
using runtime::Task;

namespace {

// One GET of the health document; no redirect is followed. Its value is the body or the
// error's text.
struct Fetch {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

class HealthFetch : public std::enable_shared_from_this<HealthFetch> {
 public:
  HealthFetch(asio::any_io_executor strand, transport::detail::Endpoint ep,
              std::shared_ptr<const transport::TlsRoots> roots)
      : strand_(std::move(strand)), ep_(std::move(ep)), roots_(std::move(roots)) {}

  const asio::any_io_executor& strand() const { return strand_; }

  Task<std::expected<Fetch, std::string>> run() {
    co_await asio::this_coro::throw_if_cancelled(false);
    tcp::resolver resolver(strand_);
    auto [rec, results] = co_await resolver.async_resolve(ep_.host, ep_.port, kNoThrow);
    if (rec) co_return std::unexpected(fmt::format("failed to resolve {}: {}", ep_.host, rec.message()));
    if (ep_.tls) {
      auto ctx = transport::detail::make_tls_context(*roots_);
      if (!ctx) co_return std::unexpected(ctx.error().one_line());
      tls_ctx_ = std::move(*ctx);
      tls_.emplace(strand_, *tls_ctx_);
      auto [cec, e] = co_await beast::get_lowest_layer(*tls_).async_connect(results, kNoThrow);
      if (cec) co_return std::unexpected(cec.message());
      transport::detail::prepare_tls(tls_->native_handle(), ep_.host);
      auto [tec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow);
      if (tec) co_return std::unexpected(transport::detail::tls_error_text(tls_->native_handle(), tec));
      co_return co_await exchange(*tls_);
    }
    plain_.emplace(strand_);
    auto [cec, e] = co_await plain_->async_connect(results, kNoThrow);
    if (cec) co_return std::unexpected(cec.message());
    co_return co_await exchange(*plain_);
  }

  void abort() {
    boost::system::error_code ignored;
    if (plain_) plain_->socket().close(ignored);
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ignored);
  }

 private:
  template <class Stream>
  Task<std::expected<Fetch, std::string>> exchange(Stream& stream) {
    http::request<http::empty_body> req{http::verb::get, ep_.target, 11};
    req.set(http::field::host, ep_.host_header);
    req.set(http::field::user_agent, "velomink/0.1.4");
    req.set(http::field::accept, "application/json");
    auto [wec, wn] = co_await http::async_write(stream, req, kNoThrow);
    if (wec) co_return std::unexpected(wec.message());
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxHealthBodyBytes);
    auto [rec, rn] = co_await http::async_read(stream, buffer_, parser, kNoThrow);
    if (rec == http::error::body_limit) co_return std::unexpected(std::string("health document too large"));
    if (rec) co_return std::unexpected(rec.message());
    auto& res = parser.get();
    Fetch out;
    out.status = res.result_int();
    const auto canonical = http::obsolete_reason(res.result());
    out.reason = canonical == "<unknown-status>" ? std::string(res.reason()) : std::string(canonical);
    out.body = std::move(res.body());
    co_return out;
  }

  asio::any_io_executor strand_;
  transport::detail::Endpoint ep_;
  std::shared_ptr<const transport::TlsRoots> roots_;
  std::unique_ptr<asio::ssl::context> tls_ctx_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
};

}  // namespace

runtime::Task<RelayCompatibility> check_relay_health(std::string relay_url,
                                                     HealthCheckConfig config) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto url = relay_health_url(relay_url);
  if (!url) co_return RelayCompatibility::unknown(url.error());
  auto ep = transport::detail::parse_endpoint(*url, "http", "https");
  if (!ep) co_return RelayCompatibility::unknown(ep.error().one_line());
  auto roots = config.roots ? config.roots : transport::TlsRoots::embedded();
  auto executor = co_await asio::this_coro::executor;
  auto fetch = std::make_shared<HealthFetch>(asio::make_strand(executor),
                                             std::move(*ep), std::move(roots));
  using Got = std::expected<Fetch, std::string>;
  std::function<Task<Got>()> op = [fetch] { return fetch->run(); };
  std::function<void()> abort = [fetch] { fetch->abort(); };
  auto task = transport::detail::guarded<Got>(fetch->strand(), std::move(op), std::move(abort),
                                              config.sleeper, runtime::Millis(kHealthTimeout));
  auto outcome = co_await std::move(task);
  const Ended how = outcome.first;
  auto& got = outcome.second;
  if (how == Ended::TimedOut) co_return RelayCompatibility::unknown("operation timed out");
  if (how == Ended::Cancelled) co_return RelayCompatibility::unknown("operation cancelled");
  if (!*got) co_return RelayCompatibility::unknown(got->error());
  const Fetch& f = **got;
  if (f.status < 200 || f.status > 299)
    co_return RelayCompatibility::unknown(
        fmt::format("health endpoint returned {} {}", f.status, f.reason));
  auto doc = parse_relay_health(f.body);
  if (!doc) co_return RelayCompatibility::unknown(doc.error().one_line());
  co_return evaluate_relay_health(*doc, kCliVersion);
}

}  // namespace velomink::relay::compatibility
