/*
 * Turns code points into UTF-8 bytes and rewrites arbitrary bytes as well-formed UTF-8 by passing
 * them through the incremental decoder and re-encoding each result, with U+FFFD for what cannot be
 * decoded.
 */
#include "vt/utf8.hpp"

namespace velomink::vt {

std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  // The lead byte carries the top three bits and three continuation bytes carry six each, so
  // U+1F600 becomes F0 9F 98 80.
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

std::string to_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  char buf[4];
  auto put = [&](char32_t c) { out.append(buf, encode_utf8(c, buf)); };
  Utf8Decoder dec;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (!dec.pending()) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (dec.start(b) == Utf8Decoder::Step::invalid) {
        put(kReplacementChar);
      }
      continue;
    }
    // A rejected byte leaves the index alone but clears the pending prefix, so E2 41 gives U+FFFD
    // and then a plain A.
    switch (dec.next(b)) {
      case Utf8Decoder::Step::rejected:
        put(kReplacementChar);  // the byte is looked at again as a lead byte
        break;
      case Utf8Decoder::Step::done:
        put(dec.value());
        ++i;
        break;
      default:
        ++i;
        break;
    }
  }
  if (dec.pending()) put(kReplacementChar);
  return out;
}

}  // namespace velomink::vt
