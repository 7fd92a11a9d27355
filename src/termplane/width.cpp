/*
 * Counts a character's terminal columns, holding utf8proc's answer within 0 to 2, ASCII decided
 * directly.
 */
#include "termplane/width.hpp"

#include <utf8proc.h>

namespace velomink::termplane {

int display_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

}  // namespace velomink::termplane
