#include "relay/transport/ws_url.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velomink::relay::transport {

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
