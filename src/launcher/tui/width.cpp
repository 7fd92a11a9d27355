#include "launcher/tui/width.hpp"

#include "base/utf8.hpp"
#include <utf8proc.h>


namespace velomink::tui {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) width += static_cast<std::size_t>(char_width(base::decode_utf8_next(text, i)));
  return width;
}

}  // namespace velomink::tui
