#pragma once
// Character counts and padding of the command line's texts. Validation, decoding, lossy
// decoding and trimming are base's (base/utf8.hpp, base/text.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace velomink::cli::text {

// Unicode scalar values in valid UTF-8 (each invalid subpart counts one).
[[nodiscard]] std::size_t char_count(std::string_view s);
// `s` followed by blanks up to `width` characters; a longer text is kept whole.
[[nodiscard]] std::string pad_right(std::string_view s, std::size_t width);

}  // namespace velomink::cli::text
