#pragma once
// The root certificates relay servers are verified against: the Mozilla set, embedded in the
// program when it is built (the system's store is never consulted). Tests hand in their own CA.

#include <memory>
#include <string>

namespace velomink::relay::transport {

class TlsRoots {
 public:
  explicit TlsRoots(std::string pem) : pem_(std::move(pem)) {}
  [[nodiscard]] const std::string& pem() const { return pem_; }

  // The embedded set.
  static std::shared_ptr<const TlsRoots> embedded();
  // A test's own root set in PEM form.
  static std::shared_ptr<const TlsRoots> from_pem(std::string pem) {
    return std::make_shared<const TlsRoots>(std::move(pem));
  }

 private:
  std::string pem_;
};

}  // namespace velomink::relay::transport
