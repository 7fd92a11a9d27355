/*
 * Turns a relay address into a compatibility verdict in one chain: derive the health URL, split it
 * into an endpoint, fetch the document under a time limit, parse it and evaluate it against this
 * CLI's version. A step that fails ends the chain with an Unknown verdict carrying the reason, so
 * the caller has no separate error to handle.
 */
#include "relay/transport/health_check.hpp"

#include <fmt/format.h>

#include "relay/runtime/async.hpp"
#include "relay/transport/detail.hpp"
#include "relay/transport/health_fetch.hpp"

namespace velomink::relay::compatibility {

namespace asio = boost::asio;
using runtime::Task;
using transport::detail::Ended;

runtime::Task<RelayCompatibility> check_relay_health(std::string relay_url,
                                                     HealthCheckConfig config) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto url = relay_health_url(relay_url);
  if (!url) co_return RelayCompatibility::unknown(url.error());
  auto ep = transport::detail::parse_endpoint(*url, "http", "https");
  if (!ep) co_return RelayCompatibility::unknown(ep.error().one_line());
  auto roots = config.roots ? config.roots : transport::TlsRoots::embedded();
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // `ep->tls` is read before the chosen branch moves the endpoint out; `ep` must not be used after
  // this.
  std::shared_ptr<transport::detail::HealthFetch> fetch =
      ep->tls ? transport::detail::make_tls_health_fetch(strand, std::move(*ep), std::move(roots))
              : transport::detail::make_plain_health_fetch(strand, std::move(*ep));
  using Got = transport::detail::HealthFetchResult;
  std::function<Task<Got>()> op = [fetch] { return fetch->run(); };
  std::function<void()> abort = [fetch] { fetch->abort(); };
  auto task = transport::detail::guarded<Got>(fetch->strand(), std::move(op), std::move(abort),
                                              config.sleeper, runtime::Millis(kHealthTimeout));
  auto outcome = co_await std::move(task);
  const Ended how = outcome.first;
  auto& got = outcome.second;
  // `got` is empty unless the outcome is Done, so these two returns must come before it is
  // dereferenced.
  if (how == Ended::TimedOut) co_return RelayCompatibility::unknown("operation timed out");
  if (how == Ended::Cancelled) co_return RelayCompatibility::unknown("operation cancelled");
  if (!*got) co_return RelayCompatibility::unknown(got->error());
  const transport::detail::HealthReply& f = **got;
  // Redirects are not followed, so a 301 ends here as Unknown, its status and reason in the
  // message.
  if (f.status < 200 || f.status > 299)
    co_return RelayCompatibility::unknown(
        fmt::format("health endpoint returned {} {}", f.status, f.reason));
  auto doc = parse_relay_health(f.body);
  if (!doc) co_return RelayCompatibility::unknown(doc.error().one_line());
  co_return evaluate_relay_health(*doc, kCliVersion);
}

}  // namespace velomink::relay::compatibility
