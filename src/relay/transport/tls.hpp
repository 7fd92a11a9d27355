#pragma once
// TLS client pieces shared by the wss and https units: the verifying context and the checks a
// handshake is made with. Included only by src/relay/transport/*.cpp.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "relay/transport/tls_roots.hpp"

namespace velomink::relay::transport::detail {

namespace asio = boost::asio;

// A client context that verifies peers against `roots` only.
base::Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const TlsRoots& roots);
// SNI (names only) and the name or address the certificate must carry.
void prepare_tls(SSL* ssl, const std::string& host);
// The handshake error with the verifier's reason when the certificate was refused.
std::string tls_error_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace velomink::relay::transport::detail
