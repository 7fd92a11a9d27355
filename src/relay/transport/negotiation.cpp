/*
 * Answers a hello in two steps, version first and then capabilities, so a peer that fails both is
 * told only about the version. A refusal carries a message and the version this CLI speaks; an
 * acceptance carries the chosen version and the shared capabilities.
 */
#include "relay/transport/negotiation.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velomink::relay::negotiation {

using protocol::Capability;

const std::vector<Capability>& cli_capabilities() {
  static const std::vector<Capability> all = [] {
    std::vector<Capability> v;
    // The cast relies on the enumerators running from 0 to kCapabilityCount - 1 without gaps.
    for (std::size_t i = 0; i < protocol::kCapabilityCount; ++i)
      v.push_back(static_cast<Capability>(i));
    return v;
  }();
  return all;
}

std::variant<protocol::HelloAckV2, protocol::ProtocolRejectV2> hello_ack_for(
    const protocol::HelloV2& hello) {
  std::optional<std::uint16_t> chosen;
  // Takes the highest offered version not above ours, in whatever order they come: [1, 3, 2] gives
  // 2, while [3] or an empty list leaves nothing chosen.
  for (auto v : hello.protocol_versions)
    if (v <= kAppProtocolVersion && (!chosen || v > *chosen)) chosen = v;
  if (!chosen) {
    return protocol::ProtocolRejectV2{
        fmt::format("no shared protocol version (peer offered [{}], CLI supports up to {}); "
                    "upgrade the older side",
                    fmt::join(hello.protocol_versions, ", "), kAppProtocolVersion),
        {kAppProtocolVersion}};
  }
  auto offered = [&](Capability c) {
    return std::find(hello.capabilities.begin(), hello.capabilities.end(), c) !=
           hello.capabilities.end();
  };
  std::vector<Capability> shared;
  // Walking our own list keeps the answer in our order and free of duplicates the peer may have
  // sent.
  for (auto c : cli_capabilities())
    if (offered(c)) shared.push_back(c);
  std::vector<std::string_view> missing;
  for (auto c : {Capability::TerminalState, Capability::SnapshotRecovery})
    if (!offered(c)) missing.push_back(protocol::display_name(c));
  if (!missing.empty()) {
    return protocol::ProtocolRejectV2{
        fmt::format("peer is missing mandatory capabilities [{}]; upgrade the older side",
                    fmt::join(missing, ", ")),
        {kAppProtocolVersion}};
  }
  return protocol::HelloAckV2{*chosen, std::move(shared)};
}

}  // namespace velomink::relay::negotiation
