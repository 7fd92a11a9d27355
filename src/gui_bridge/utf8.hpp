#pragma once
#include <string>
#include <string_view>

namespace velomink::gui_bridge {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text without trailing characters of the Unicode White_Space property. The text must be
// valid UTF-8.
std::string_view trim_trailing_unicode_space(std::string_view text);

// The text without C0 controls, DEL and the C1 controls (U+0080 to U+009F); everything else,
// invalid UTF-8 included, unchanged.
std::string without_control_characters(std::string_view text);

}  // namespace velomink::gui_bridge
