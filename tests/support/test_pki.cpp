/*
 * Builds a throwaway CA and one server certificate in memory and returns them as PEM text.
 * make_test_pki() makes the CA first, then has make_cert() sign the server certificate with the
 * CA's key, or with the certificate's own key for the self-signed kind. A failure to make a key or
 * an extension, or to sign, throws std::runtime_error.
 */
#include "support/test_pki.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velomink::test_support {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  return key;
}

// `issuer` and `cert` give the extension code its context: "hash", for one, is computed from the
// public key of `cert`, so that key must be set before this call.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so our own extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Pass `issuer` and `issuer_key` together, or both null for a self-signed certificate. The times
// are seconds relative to now, and `san` is used only when `ca` is false.
Cert make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               long not_before_s, long not_after_s, const char* san) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls, so certificates get different serials: the first CA has 1, its server
  // certificate 2.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate is its own signer. The subject name has to be filled in by
  // now, as it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers everything set above.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// With no cipher or passphrase given, the key is written unencrypted and a server can load it
// without a prompt.
std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestPki make_test_pki(ServerCert kind) {
  constexpr long kDay = 24 * 3600;
  Key ca_key = new_key();
  Cert ca = make_cert("velomink test CA", ca_key.get(), nullptr, nullptr, true, -kDay, 30 * kDay,
                      nullptr);
  Key key = new_key();
  const char* local_san = "DNS:localhost,IP:127.0.0.1";
  Cert cert = [&] {
    switch (kind) {
      case ServerCert::Valid:
        return make_cert("localhost", key.get(), ca.get(), ca_key.get(), false, -kDay, 30 * kDay,
                         local_san);
      case ServerCert::Expired:
        // Valid from three days ago until one day ago. The CA itself is still in date, so only the
        // server certificate's time is wrong.
        return make_cert("localhost", key.get(), ca.get(), ca_key.get(), false, -3 * kDay, -kDay,
                         local_san);
      case ServerCert::WrongHost:
        return make_cert("relay.invalid", key.get(), ca.get(), ca_key.get(), false, -kDay,
                         30 * kDay, "DNS:relay.invalid");
      // Leaves the switch for the return below it, which passes no issuer. The CA is still made
      // and returned, but it has not signed this certificate.
      case ServerCert::SelfSigned:
        break;
    }
    return make_cert("localhost", key.get(), nullptr, nullptr, false, -kDay, 30 * kDay, local_san);
  }();
  return {pem_of(ca.get()), pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace velomink::test_support
