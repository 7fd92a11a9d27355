#pragma once
// Certificates made at test time with OpenSSL: a test CA and server certificates that are
// good, expired, self-signed or for another host.

#include <string>

namespace velomink::test_support {

enum class ServerCert { Valid, Expired, SelfSigned, WrongHost };

struct TestPki {
  std::string ca_pem;    // the root a client is given
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // and its key
};

// Valid: signed by the CA for "localhost" and 127.0.0.1. Expired: same, but its time ended
// yesterday. WrongHost: signed by the CA for "relay.invalid" only. SelfSigned: signed by
// itself, for localhost and 127.0.0.1, not by the CA.
TestPki make_test_pki(ServerCert kind);

}  // namespace velomink::test_support
