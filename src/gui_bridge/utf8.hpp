#pragma once
#include <string>
#include <string_view>

namespace velomink::gui_bridge {

// The text without C0 controls, DEL and the C1 controls (U+0080 to U+009F); everything else,
// invalid UTF-8 included, unchanged.
std::string without_control_characters(std::string_view text);

}  // namespace velomink::gui_bridge
