/*
 * Builds the verifying client context, sets what a connection's certificate must match, and words
 * a failed handshake. The context belongs to the caller and must outlive the streams made on it,
 * while the host checks are set on each connection before its handshake.
 */
#include "relay/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace velomink::relay::transport::detail {

base::Result<std::unique_ptr<asio::ssl::context>> make_tls_context(const TlsRoots& roots) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  BIO* bio = BIO_new_mem_buf(roots.pem().data(), static_cast<int>(roots.pem().size()));
  if (!bio) return base::fail("failed to read TLS root certificates");
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference to a certificate it adds, so ours is freed either way. A
    // certificate the store refuses is skipped; the call fails only when none was added.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on the bundle's end, which OpenSSL records as an error
  if (added == 0) return base::fail("no TLS root certificates");
  return ctx;
}

void prepare_tls(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // An address literal is matched against the certificate's IP entries and sends no SNI, which
  // carries host names only.
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  (void)address;
}

std::string tls_error_text(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return ec.message() + ": " + X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace velomink::relay::transport::detail
