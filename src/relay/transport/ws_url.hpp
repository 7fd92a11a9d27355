#pragma once
// The relay WebSocket address: the relay address the user gave with "/ws" and the room and role
// parameters added. Plain text edits; nothing is percent-encoded (the room id is URL-safe
// base64 and the role a fixed word).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velomink::relay::transport {

// The relay address a pairing uses, from the text the user typed or pasted: the blanks around
// it trimmed (as the launcher's relay screen trims) and its scheme, which URLs compare without
// case, written in lower case. Anything but ws:// or wss:// is refused before a connection is
// tried: "relay URL must start with ws:// or wss://: " and the address as given; so is a port
// that is not a whole number from 1 to 65535: "relay URL has an invalid port: " and the port.
base::Result<std::string> checked_relay_url(std::string_view given);

std::string build_ws_url(std::string_view relay_url, std::string_view room_id,
                         std::string_view role);

}  // namespace velomink::relay::transport
