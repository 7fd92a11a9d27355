#include "relay/transport/detail.hpp"

#include <boost/url/parse.hpp>

namespace velomink::relay::transport::detail {

base::Result<Endpoint> parse_endpoint(std::string_view url, std::string_view plain_scheme,
                                      std::string_view secure_scheme) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::fail(parsed.error().message());
  Endpoint e;
  const auto scheme = parsed->scheme();
  if (scheme == secure_scheme)
    e.tls = true;
  else if (scheme != plain_scheme)
    return base::fail("unsupported URL scheme " + std::string(scheme));
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    e.host = std::string(parsed->encoded_host_address());
  } else {
    e.host = parsed->host();
  }
  if (e.host.empty()) return base::fail("URL has no host");
  // An empty port ("host:") is the scheme's own, as if the ':' were not there.
  e.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                         : std::string(e.tls ? "443" : "80");
  e.host_header = std::string(parsed->encoded_host_and_port());
  e.target = std::string(parsed->encoded_path());
  // After a host the path is empty or begins with '/'; the parser lets a port with letters in
  // it ("host:4relay/") end at its digits and leaves the rest as a path without one.
  if (!e.target.empty() && e.target.front() != '/')
    return base::fail("URL has an invalid port: " + std::string(parsed->encoded_authority()));
  if (e.target.empty()) e.target = "/";
  if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
  return e;
}

}  // namespace velomink::relay::transport::detail
