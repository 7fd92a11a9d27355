/*
 * Adds up the cell widths of a text's characters, relying on the decoder to advance the index.
 */
#include "launcher/tui/width.hpp"

#include "base/utf8.hpp"

namespace velomink::tui {

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();)
    width += static_cast<std::size_t>(char_width(base::decode_utf8_next(text, i)));
  return width;
}

}  // namespace velomink::tui
