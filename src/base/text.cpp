/*
 * Trimming and splitting return views into the caller's text, which must outlive them, while the
 * cleaning builds a new string. The Unicode routines walk forward with decode_utf8_next, which
 * moves the index past each character or invalid subpart. The number parsers share one digit loop
 * and differ in the bound they pass.
 */
#include "base/text.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace velomink::base {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace_start(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_unicode_white_space(decode_utf8_next(s, i))) return s.substr(at);
  }
  return {};
}

std::string_view trim_unicode_whitespace_end(std::string_view s) {
  // Forward, because a character's start cannot be found from its end in invalid text.
  std::size_t end = 0;
  // `end` stops just past the last character that is not white space: "a b " moves it to 1, then
  // 3. It stays 0 for blank text.
  for (std::size_t i = 0; i < s.size();)
    if (!is_unicode_white_space(decode_utf8_next(s, i))) end = i;
  return s.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(s));
}

std::string_view trim_ascii_whitespace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  for (;;) {
    s = trim_ascii_whitespace(s);
    if (s.empty()) break;
    // This set must match trim_ascii_whitespace; a separator missing here would stay inside a
    // word.
    const auto end = s.find_first_of(" \t\n\r\v\f");
    words.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end);
  }
  return words;
}

namespace {

std::optional<std::uint64_t> parse_bounded(std::string_view s, PlusSign plus, std::uint64_t max) {
  if (plus == PlusSign::Allowed && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks v * 10 + d against `max` before computing it, so nothing overflows. With max 65535
    // and v 6553, digit 5 gives the limit 6553 and passes; digit 6 gives 6552 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view s, PlusSign plus) {
  return parse_bounded(s, plus, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint32_t> parse_u32(std::string_view s, PlusSign plus) {
  const auto v = parse_bounded(s, plus, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint16_t> parse_u16(std::string_view s, PlusSign plus) {
  const auto v = parse_bounded(s, plus, std::numeric_limits<std::uint16_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::string without_control_characters(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    bool valid = true;
    const char32_t c = decode_utf8_next(text, i, &valid);
    if (!valid) {
      // Bytes are judged singly only here: a cut-off E2 82 keeps E2 and loses 82, while a valid E2
      // 82 AC is copied whole below.
      for (std::size_t k = start; k < i; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        if (byte < 0x80 || byte > 0x9F) out.push_back(text[k]);
      }
      continue;
    }
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control && !(c == '\n' && breaks == LineBreaks::Keep)) continue;
    out.append(text, start, i - start);
  }
  return out;
}

}  // namespace velomink::base
