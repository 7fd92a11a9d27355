#pragma once
// The answer to the app's hello: the protocol version and capabilities both sides use, or a
// refusal the app can show.

#include <variant>

#include "protocol/session.hpp"

namespace velomink::relay::negotiation {

inline constexpr std::uint16_t kAppProtocolVersion = 2;

// Every capability this CLI supports, in its own order.
const std::vector<protocol::Capability>& cli_capabilities();

std::variant<protocol::HelloAckV2, protocol::ProtocolRejectV2> hello_ack_for(
    const protocol::HelloV2& hello);

}  // namespace velomink::relay::negotiation
