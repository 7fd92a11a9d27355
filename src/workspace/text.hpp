#pragma once
// Text rules of the workspace services: file names shown as UTF-8 with invalid sequences
// replaced, and the Unicode lower-case form used for ordering and matching.

#include <string>
#include <string_view>

namespace velomink::workspace {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string decode_name(std::string_view bytes);
// The full Unicode lower-case mapping of valid UTF-8 text (ASCII handled without ICU).
std::string unicode_lower(std::string_view utf8);
// `utf8` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace velomink::workspace
