#pragma once
// UTF-8 as the command line, the settings files and the user's texts need it. Validation,
// decoding, lossy decoding and trimming are base's (one rule for invalid sequences: each
// maximal invalid subpart becomes one U+FFFD); character counts and padding are the
// command line's own.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velomink::cli::text {

using base::append_utf8;
using base::is_valid_utf8;
using base::trim_unicode_whitespace;

// The text with every maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] inline std::string lossy_utf8(std::string_view s) { return base::utf8_lossy(s); }
// Decodes the scalar value at s[i] and advances i; an invalid sequence yields U+FFFD and
// advances over its maximal invalid subpart.
inline char32_t decode_next(std::string_view s, std::size_t& i, bool* valid = nullptr) {
  return base::decode_utf8_next(s, i, valid);
}
// Unicode scalar values in valid UTF-8 (each invalid subpart counts one).
[[nodiscard]] std::size_t char_count(std::string_view s);
// `s` followed by blanks up to `width` characters; a longer text is kept whole.
[[nodiscard]] std::string pad_right(std::string_view s, std::size_t width);

}  // namespace velomink::cli::text
