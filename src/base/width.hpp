#pragma once
// Display widths in terminal cells, from utf8proc's Unicode tables (never libc wcwidth): the one
// rule the screen model, the launcher's drawing and the local output filters measure by, so
// that a text is as wide everywhere as the mirrored screen makes it.

namespace velomink::base {

// C0 controls, DEL and C1 controls.
[[nodiscard]] constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// 0 for control characters, combining and other zero-width characters, 2 for East Asian Wide
// and Fullwidth characters and most emoji, else 1.
[[nodiscard]] int char_width(char32_t c);

}  // namespace velomink::base
