/*
 * Converts between text and raw bytes, either as a view of the same memory or as an owned copy.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velomink::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Borrows: the view must not outlive the text behind it, and as_chars has the same rule.
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}
inline std::string_view as_chars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::string to_string(ByteView b) {
  return std::string(as_chars(b));
}

// Constant-time equality of two byte strings (length is not secret).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace velomink::base
