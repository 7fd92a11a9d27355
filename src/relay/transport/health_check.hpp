#pragma once
// The relay health check as the pairing run performs it: it always ends in a verdict. A relay
// that is down, slow (over 3 s), redirects, answers with an error status or serves something
// other than the health document gives Unknown.

#include <chrono>
#include <memory>
#include <string>

#include "relay/runtime/task.hpp"
#include "relay/transport/compatibility.hpp"
#include "relay/transport/tls_roots.hpp"

namespace velomink::relay::compatibility {

inline constexpr std::chrono::seconds kHealthTimeout{3};

struct HealthCheckConfig {
  const runtime::Sleeper* sleeper = &runtime::real_sleeper();
  std::shared_ptr<const transport::TlsRoots> roots = transport::TlsRoots::embedded();
};

runtime::Task<RelayCompatibility> check_relay_health(std::string relay_url,
                                                     HealthCheckConfig config = {});

}  // namespace velomink::relay::compatibility
