#pragma once
#include <cstdint>

namespace velomink::termplane {

// Display width of a printable character in a non-East-Asian context: 0 (combining and other
// zero-width characters), 1 or 2 (East Asian Wide and Fullwidth, most emoji).
int display_width(char32_t c);

}  // namespace velomink::termplane
