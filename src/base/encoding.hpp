#pragma once
// Base64 (URL-safe without padding, standard with padding) and lower-case hex.
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velomink::base {

std::string base64url_encode(ByteView data);
// Strict: only the URL-safe alphabet, no padding, no whitespace, and the unused low bits of
// the last character must be zero. nullopt when the text is not such an encoding.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string base64_encode(ByteView data);
// Strict standard alphabet with '=' padding to a multiple of four; zero unused bits.
std::optional<Bytes> base64_decode(std::string_view text);

std::string hex_encode(ByteView data);
// Accepts upper and lower case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace velomink::base
