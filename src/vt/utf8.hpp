#pragma once
// UTF-8 pieces shared by the parser and by whoever has to clean child-supplied text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/utf8.hpp"

namespace velomink::vt {

inline constexpr char32_t kReplacementChar = base::kReplacementCharacter;

// Incremental decoder for one character at a time. An ill-formed sequence yields one U+FFFD for
// its longest valid prefix (the "maximal subpart" rule), and the byte that broke it is then
// decoded afresh.
class Utf8Decoder {
 public:
  enum class Step : std::uint8_t {
    need_more,  // byte consumed, character not complete
    done,       // byte consumed, `value()` is the character
    invalid,    // byte consumed, it is ill-formed by itself: U+FFFD
    rejected,   // byte NOT consumed: the pending prefix is U+FFFD, feed the byte again
  };

  [[nodiscard]] bool pending() const { return need_ != 0; }
  [[nodiscard]] char32_t value() const { return cp_; }
  // Drops a pending prefix.
  void reset() { need_ = 0; }

  // For a lead byte (>= 0x80, no character pending): starts a character or reports it invalid.
  Step start(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) {
      begin(b & 0x1Fu, 1, 0x80, 0xBF);
    } else if (b >= 0xE0 && b <= 0xEF) {
      begin(b & 0x0Fu, 2, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);
    } else if (b >= 0xF0 && b <= 0xF4) {
      begin(b & 0x07u, 3, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);
    } else {
      return Step::invalid;
    }
    return Step::need_more;
  }
  // For the next byte of a pending character.
  Step next(std::uint8_t b) {
    if (b < lo_ || b > hi_) {
      need_ = 0;
      return Step::rejected;
    }
    cp_ = (cp_ << 6) | (b & 0x3Fu);
    lo_ = 0x80;
    hi_ = 0xBF;
    return --need_ == 0 ? Step::done : Step::need_more;
  }

 private:
  void begin(char32_t bits, std::uint8_t need, std::uint8_t lo, std::uint8_t hi) {
    cp_ = bits;
    need_ = need;
    lo_ = lo;
    hi_ = hi;
  }

  char32_t cp_ = 0;
  std::uint8_t need_ = 0;
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;
};

// Encoding and the lossy decoding of child-supplied text (a window title) are base's, by the
// same maximal-subpart rule as the decoder above.
using base::encode_utf8;
inline std::string to_valid_utf8(std::span<const std::uint8_t> bytes) {
  return base::utf8_lossy(bytes);
}

}  // namespace velomink::vt
