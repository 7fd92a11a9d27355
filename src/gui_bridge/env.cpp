/*
 * Turns settings from the process environment into checked values. Each lookup goes through
 * env_text, so callers cannot tell an unset variable from one with invalid UTF-8. The other
 * readers add their own parsing on top and keep no state between calls.
 */
#include "gui_bridge/env.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velomink::gui_bridge {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer getenv
  // returned.
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool gui_bridge_pipe_mode() {
  const auto value = env_text(kBridgeVar);
  if (!value) return false;
  if (*value == "1") return true;
  // Must precede the loop, which indexes four bytes unchecked: "PiPe" passes, "pipes" stops here.
  if (value->size() != 4) return false;
  constexpr std::string_view pipe = "pipe";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != pipe[i]) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_u16_text(std::string_view text) {
  return base::parse_u16(base::trim_unicode_whitespace(text));
}

std::optional<std::uint16_t> env_u16(const char* name) {
  const auto value = env_text(name);
  if (!value) return std::nullopt;
  return parse_u16_text(*value);
}

std::string sanitize_session_id(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cap counts kept characters, so dropped ones use none of it: "a b/c" gives "abc".
    if (out.size() == 64) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> gui_session_id() {
  const auto value = env_text(kSessionIdVar);
  if (!value) return std::nullopt;
  auto id = sanitize_session_id(*value);
  // A value like "///" filters down to nothing and counts as no id.
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<LinkEndpoint> env_link_endpoint(const char* addr_var, const char* token_var) {
  const auto addr_text = env_text(addr_var);
  if (!addr_text) return std::nullopt;
  auto address = parse_socket_address(*addr_text);
  if (!address) return std::nullopt;
  auto token = env_text(token_var);
  // Both or nothing: a valid address without a token yields no endpoint.
  if (!token || token->empty()) return std::nullopt;
  return LinkEndpoint{*address, std::move(*token)};
}

}  // namespace velomink::gui_bridge
