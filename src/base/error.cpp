/*
 * Renders an error chain as text, either over several lines for a report or joined by colons for a
 * log. Every message passes through shown first, so control characters are removed before layout
 * is added.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace velomink::base {

namespace {

std::string shown(const std::string& message) {
  return without_control_characters(message, LineBreaks::Keep);
}

}  // namespace

std::string Error::debug_string() const {
  std::string out = shown(message());
  // An error without causes, or an empty one, is just its message.
  if (chain_.size() <= 1) return out;
  out += "\n\nCaused by:";
  // A cause that spans lines keeps its later lines under its first one.
  auto indent = [](const std::string& text, std::string_view pad) {
    std::string r;
    for (char c : text) {
      r += c;
      if (c == '\n') r += pad;
    }
    return r;
  };
  // A single cause is not numbered.
  if (chain_.size() == 2) {
    out += "\n    ";
    out += indent(shown(chain_[1]), "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // The number is right-aligned in five columns and followed by ": ", so continuation lines are
    // padded by seven spaces to match.
    out += fmt::format("\n{:>5}: {}", i - 1, indent(shown(chain_[i]), "       "));
  }
  return out;
}

std::string Error::one_line() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += shown(chain_[i]);
  }
  return out;
}

}  // namespace velomink::base
