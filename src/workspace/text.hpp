#pragma once
// The text rules of names the workspace services share: the Unicode lower-case form used for
// ordering and matching (names themselves are decoded with base::utf8_lossy), ASCII lower-casing
// and the extension rule that previews and archive listings decide by.

#include <optional>
#include <string>
#include <string_view>

namespace velomink::workspace {

// The full Unicode lower-case mapping of valid UTF-8 text (ASCII handled without ICU).
std::string unicode_lower(std::string_view utf8);

// ASCII lower-casing (A to Z only).
[[nodiscard]] std::string ascii_lower(std::string_view s);
// The extension of a final path component: after its last '.', none when there is no '.', when
// the only '.' is the first character, when the name is "..", or when it is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> extension_of(std::string_view name);

}  // namespace velomink::workspace
