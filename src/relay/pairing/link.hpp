#pragma once
// The pairing link the app scans:
//   velomink://pair?relay=R&room=M&pubkey=K&token=T&kind=KIND
// R and M percent-encoded (only unreserved bytes kept), K and T URL-safe base64 without
// padding, KIND as it stands. Parameter set and order are fixed.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/pairing/material.hpp"

namespace velomink::relay::pairing {

inline constexpr std::string_view kPairingLinkPrefix = "velomink://pair?";

// Keeps A-Z a-z 0-9 - . _ ~; every other byte becomes %XX (upper-case hex).
std::string percent_encode_component(std::string_view text);
// Decodes %XX escapes (either case); a '%' not followed by two hex digits is an error.
base::Result<std::string> percent_decode_component(std::string_view text);

// Never fails.
std::string pairing_url(const PairingMaterial& material);

// The app's reading of a link: exactly the five parameters in the fixed order, relay and
// room percent-decoded, a 32-byte key and 16-byte token in strict base64url, a valid kind.
base::Result<PairingMaterial> parse_pairing_url(std::string_view link);

}  // namespace velomink::relay::pairing
