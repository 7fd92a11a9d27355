#include "relay/transport/ws_url.hpp"

#include <optional>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velomink::relay::transport {
namespace {

// The port the address names, if it names one: after the host (a bracketed IPv6 address may
// hold colons of its own) and before the path, query or fragment.
std::optional<std::string_view> given_port(std::string_view after_scheme) {
  std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.remove_prefix(close + 1);
    if (!authority.starts_with(':')) return std::nullopt;
    return authority.substr(1);
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return authority.substr(colon + 1);
}

// A port is a whole number from 1 to 65535; an empty one ("host:") is the scheme's own.
bool valid_port(std::string_view port) {
  if (port.empty()) return true;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

base::Result<std::string> checked_relay_url(std::string_view given) {
  std::string_view text = given;
  if (base::is_valid_utf8(text)) text = base::trim_unicode_whitespace(text);
  std::string out(text);
  const auto colon = out.find("://");
  std::string scheme = colon == std::string::npos ? std::string() : out.substr(0, colon);
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "ws" && scheme != "wss")
    return base::fail("relay URL must start with ws:// or wss://: " + std::string(given));
  out.replace(0, colon, scheme);
  // Checked here, before anything connects: the connection layer would otherwise take the
  // number modulo 65536 and try another port than the one given.
  if (auto port = given_port(std::string_view(out).substr(colon + 3)); port && !valid_port(*port))
    return base::fail("relay URL has an invalid port: " + std::string(*port));
  return out;
}

std::string build_ws_url(std::string_view relay_url, std::string_view room_id,
                         std::string_view role) {
  std::string_view base = relay_url;
  std::string_view fragment;
  if (auto hash = base.find('#'); hash != std::string_view::npos) {
    fragment = base.substr(hash + 1);
    base = base.substr(0, hash);
  }
  std::string_view path = base;
  std::string_view query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string out(path);
  if (!out.ends_with("/ws")) out += "/ws";
  out += '?';
  if (!query.empty()) {
    out += query;
    out += '&';
  }
  out += "room_id=";
  out += room_id;
  out += "&role=";
  out += role;
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

}  // namespace velomink::relay::transport
