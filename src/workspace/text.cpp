/*
 * Lower-cases names and finds their extensions. unicode_lower sends pure ASCII to ascii_lower and
 * takes other text through UTF-16 and ICU; when a conversion fails, it returns the text unchanged.
 */
#include "workspace/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "base/utf8.hpp"

namespace velomink::workspace {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::nullopt;
  if (!base::is_valid_utf8(name)) return std::nullopt;
  // "a.tar.gz" gives "gz", ".bashrc" gives none, and "name." gives an empty extension, which is
  // not the same as none. The result points into name and must not outlive it.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string unicode_lower(std::string_view utf8) {
  if (is_ascii(utf8)) return ascii_lower(utf8);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // This call only measures: with no buffer ICU reports an overflow along with the length, so err
  // is reset before the real conversion.
  u_strFromUTF8WithSub(nullptr, 0, &len16, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8WithSub(src.data(), len16 + 1, nullptr, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::string(utf8);
  // Full lower-casing can grow the text (U+0130 becomes two code points); one retry with the
  // size ICU asked for covers it.
  std::vector<UChar> low(static_cast<std::size_t>(len16) * 2 + 4);
  err = U_ZERO_ERROR;
  int32_t n =
      u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(), len16, "", &err);
  // A single U+0130 has len16 1, so low holds 6 units and the 2 produced fit. On overflow n is the
  // length needed.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    low.resize(static_cast<std::size_t>(n) + 1);
    err = U_ZERO_ERROR;
    n = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(), len16, "", &err);
  }
  if (U_FAILURE(err)) return std::string(utf8);
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, low.data(), n, &err);
  std::string out(static_cast<std::size_t>(len8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, low.data(), n, &err);
  // The string has exactly len8 bytes, leaving no room for ICU's terminator; that warning is
  // expected.
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(utf8);
  return out;
}

}  // namespace velomink::workspace
