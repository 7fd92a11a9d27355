#pragma once
// Text helpers of the previews: ASCII lower-casing and the extension rule (UTF-8 itself is
// base's).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velomink::workspace::files {

// ASCII lower-casing (A to Z only).
[[nodiscard]] std::string ascii_lower(std::string_view s);
// The extension of a final path component: after its last '.', none when there is no '.', when
// the only '.' is the first character, when the name is "..", or when it is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> extension_of(std::string_view name);

}  // namespace velomink::workspace::files
