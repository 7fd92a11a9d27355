#pragma once
// Text helpers of the previews: UTF-8 checks, ASCII lower-casing and the extension rule.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velomink::workspace::files {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is invalid
// or cut short.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view s);
// Strict UTF-8 validity (overlong forms, surrogates and values past U+10FFFF fail).
[[nodiscard]] bool is_valid_utf8(std::string_view s);
// The bytes as UTF-8, each invalid byte replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// ASCII lower-casing (A to Z only).
[[nodiscard]] std::string ascii_lower(std::string_view s);
// The extension of a final path component: after its last '.', none when there is no '.', when
// the only '.' is the first character, when the name is "..", or when it is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> extension_of(std::string_view name);

}  // namespace velomink::workspace::files
