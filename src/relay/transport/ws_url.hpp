#pragma once
// The relay WebSocket address: the relay address the user gave with "/ws" and the room and role
// parameters added. Plain text edits; nothing is percent-encoded (the room id is URL-safe
// base64 and the role a fixed word).

#include <string>
#include <string_view>

namespace velomink::relay::transport {

std::string build_ws_url(std::string_view relay_url, std::string_view room_id,
                         std::string_view role);

}  // namespace velomink::relay::transport
