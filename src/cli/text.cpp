/*
 * Measures and pads text by decoded characters, not bytes, so multi-byte text still lines up.
 */
#include "cli/text.hpp"

#include "base/utf8.hpp"
namespace velomink::cli::text {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // The decoder moves i forward; the loop itself only counts the steps.
  for (std::size_t i = 0; i < s.size(); ++n) base::decode_utf8_next(s, i);
  return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = char_count(s); n < width; ++n) out += ' ';
  return out;
}

}  // namespace velomink::cli::text
