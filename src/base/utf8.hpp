#pragma once
// UTF-8, once for the whole program: strict validation (with where it failed), decoding one
// character at a time, the lossy conversion of outside bytes to text, and encoding.
//
// One rule for invalid input everywhere: each maximal invalid subpart (the longest prefix of
// a well-formed sequence that cannot be completed, or else a single byte) becomes one U+FFFD.
// So "\xE2\x82" is one U+FFFD, an overlong "\xC0\xAF" two, a surrogate "\xED\xA0\x80" three.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace velomink::base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Where the first invalid sequence starts, and its length (1 to 3); no length when the text
// ends inside a sequence that could still have been valid.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  bool operator==(const Utf8Error&) const = default;
};

// Nothing when the whole sequence is valid UTF-8 (overlong forms, surrogates and values past
// U+10FFFF are not), else the first error. ASCII runs are checked many bytes at a time.
[[nodiscard]] std::optional<Utf8Error> validate_utf8(ByteView bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The character at s[i], advancing i past it. An invalid sequence yields U+FFFD, sets *valid
// to false and advances over its maximal invalid subpart. `i` must be below s.size().
char32_t decode_utf8_next(std::string_view s, std::size_t& i, bool* valid = nullptr);

// The bytes as text, each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] std::string utf8_lossy(ByteView bytes);

// Writes the UTF-8 form of the scalar value `c` to out[0..4); returns the byte count (1 to 4).
std::size_t encode_utf8(char32_t c, char* out);
void append_utf8(std::string& out, char32_t c);

}  // namespace velomink::base
