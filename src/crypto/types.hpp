#pragma once
// Value types shared by the crypto primitives and the channel composition built on them.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace velomink::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kTagSize = 16;

// The error of every fallible crypto operation. The texts are shown to users and peers' logs as
// they stand.
enum class CryptoError : std::uint8_t {
  InvalidKeyMaterial = 0,
  EncryptionFailed = 1,
  DecryptionFailed = 2,
};

constexpr std::string_view message(CryptoError e) {
  switch (e) {
    case CryptoError::InvalidKeyMaterial:
      return "invalid key material";
    case CryptoError::EncryptionFailed:
      return "encryption failed";
    case CryptoError::DecryptionFailed:
      return "decryption failed";
  }
  return "invalid key material";
}
inline base::Error to_error(CryptoError e) {
  return base::Error(std::string(message(e)));
}

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

}  // namespace velomink::crypto
