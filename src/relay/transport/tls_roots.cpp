#include "relay/transport/tls_roots.hpp"

#include <string_view>

namespace velomink::relay::transport {

// Defined in the source generated at build time from the distribution's Mozilla bundle.
std::string_view embedded_root_pem();

std::shared_ptr<const TlsRoots> TlsRoots::embedded() {
  static const auto roots = std::make_shared<const TlsRoots>(std::string(embedded_root_pem()));
  return roots;
}

}  // namespace velomink::relay::transport
