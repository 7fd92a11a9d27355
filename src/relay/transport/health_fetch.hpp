#pragma once
// The health document's GET as the Beast-free verdict code sees it: the plain (http) and TLS
// (https) fetches are compiled in units of their own (health_plain.cpp, health_tls.cpp) so the
// two build side by side. Included only by src/relay/transport/*.cpp.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "relay/runtime/task.hpp"
#include "relay/transport/detail.hpp"
#include "relay/transport/tls_roots.hpp"

namespace velomink::relay::transport::detail {

struct HealthReply {
  unsigned status = 0;
  std::string reason;
  std::string body;
};
// The reply, or the error's text.
using HealthFetchResult = std::expected<HealthReply, std::string>;

// One GET of the health document; no redirect is followed.
class HealthFetch {
 public:
  HealthFetch(asio::any_io_executor strand, Endpoint ep)
      : strand_(std::move(strand)), ep_(std::move(ep)) {}
  virtual ~HealthFetch() = default;
  HealthFetch(const HealthFetch&) = delete;
  HealthFetch& operator=(const HealthFetch&) = delete;

  virtual Task<HealthFetchResult> run() = 0;
  // Closes the socket; the pending step ends with an error. Runs on the strand.
  virtual void abort() = 0;
  const asio::any_io_executor& strand() const { return strand_; }

 protected:
  const Endpoint& endpoint() const { return ep_; }

 private:
  asio::any_io_executor strand_;
  Endpoint ep_;
};

std::shared_ptr<HealthFetch> make_plain_health_fetch(asio::any_io_executor strand, Endpoint ep);
std::shared_ptr<HealthFetch> make_tls_health_fetch(asio::any_io_executor strand, Endpoint ep,
                                                   std::shared_ptr<const TlsRoots> roots);

}  // namespace velomink::relay::transport::detail
