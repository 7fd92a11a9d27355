#pragma once
// The Unicode lower-case form the workspace services use for ordering and matching (names
// themselves are decoded with base::utf8_lossy).

#include <string>
#include <string_view>

namespace velomink::workspace {

// The full Unicode lower-case mapping of valid UTF-8 text (ASCII handled without ICU).
std::string unicode_lower(std::string_view utf8);

}  // namespace velomink::workspace
