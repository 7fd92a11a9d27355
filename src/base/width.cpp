/*
 * Measures a character in terminal cells, clamping utf8proc's answer to between 0 and 2.
 */
#include "base/width.hpp"

#include <utf8proc.h>

namespace velomink::base {

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (is_control(c)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

}  // namespace velomink::base
