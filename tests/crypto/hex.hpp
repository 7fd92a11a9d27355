/*
 * Turns hex literals into byte buffers or fixed-size arrays for the crypto tests, and bytes back
 * into hex, throwing on malformed or wrongly sized input so that a mistyped vector stops the test.
 */
#pragma once
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/encoding.hpp"
#include "crypto/types.hpp"

namespace velomink::crypto::testing {

inline base::Bytes hex(std::string_view text) {
  auto b = base::hex_decode(text);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  const base::Bytes b = hex(text);
  // The copy below reads exactly N bytes, so a shorter decode would be read past its end.
  if (b.size() != N) throw std::invalid_argument("wrong hex length in test");
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

inline Bytes32 hex32(std::string_view text) {
  return hex_array<32>(text);
}

template <class T>
std::string to_hex(const T& bytes) {
  return base::hex_encode(base::ByteView(bytes.data(), bytes.size()));
}

}  // namespace velomink::crypto::testing
