/*
 * Lowers ASCII letters and cuts the extension from a file name, without its dot.
 */
#include "workspace/files/preview_text.hpp"

#include "base/utf8.hpp"

namespace velomink::workspace::files {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string_view> extension_of(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return std::nullopt;
  if (!base::is_valid_utf8(name)) return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz"; "a." gives an empty view, not none.
  return name.substr(dot + 1);
}

}  // namespace velomink::workspace::files
