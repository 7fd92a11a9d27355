#pragma once
// UTF-8 as the command line, the settings files and the user's texts need it: validation,
// lossy decoding (each invalid sequence becomes one U+FFFD), character counts and trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace velomink::cli::text {

[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The text with every maximal invalid subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view s);
// Unicode scalar values in valid UTF-8 (invalid bytes count one each).
[[nodiscard]] std::size_t char_count(std::string_view s);
// `s` followed by blanks up to `width` characters; a longer text is kept whole.
[[nodiscard]] std::string pad_right(std::string_view s, std::size_t width);
// `s` without Unicode white space (the White_Space property) at both ends; `s` must be valid.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view s);

// Decodes the scalar value at s[i] and advances i; an invalid sequence yields U+FFFD and
// advances over its maximal invalid prefix.
char32_t decode_next(std::string_view s, std::size_t& i, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t c);

}  // namespace velomink::cli::text
