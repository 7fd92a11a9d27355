#pragma once
// Display widths in terminal cells, by the rule the screen model uses (base::char_width).

#include <cstddef>
#include <string_view>

#include "base/width.hpp"

namespace velomink::tui {

// Control characters are 0 wide and are never drawn.
using base::char_width;
using base::is_control;
// The width of a UTF-8 text (invalid bytes count as U+FFFD, control characters as nothing).
std::size_t text_width(std::string_view text);

}  // namespace velomink::tui
