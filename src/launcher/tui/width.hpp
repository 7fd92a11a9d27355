#pragma once
// Display widths in terminal cells, from the same Unicode tables the screen model uses.

#include <cstddef>
#include <string_view>

namespace velomink::tui {

// 0 for combining and other zero-width characters, 2 for East Asian Wide and Fullwidth
// characters and most emoji, else 1. Control characters are 0 and are never drawn.
int char_width(char32_t c);
[[nodiscard]] bool is_control(char32_t c);
// The width of a UTF-8 text (invalid bytes count as U+FFFD, control characters as nothing).
std::size_t text_width(std::string_view text);

}  // namespace velomink::tui
