#pragma once
// What one pairing run shares with the app (relay, room, token, kind, the CLI's public key),
// and how a run makes it. The CLI's secret key never lives in a PairingMaterial: it travels
// beside it in the run's crypto::KeyPair.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "cli/command.hpp"
#include "crypto/crypto.hpp"

namespace velomink::relay::pairing {

inline constexpr std::size_t kPairingTokenBytes = 16;
inline constexpr std::size_t kRoomIdRandomBytes = 12;  // 16 base64url characters
using PairingToken = std::array<std::uint8_t, kPairingTokenBytes>;

struct PairingMaterial {
  std::string relay;    // the relay address as the user gave it
  std::string room_id;  // 16 URL-safe base64 characters
  PairingToken pairing_token{};
  cli::SessionKind kind;
  crypto::Bytes32 cli_public_key{};

  // The token as the handshake takes it.
  [[nodiscard]] base::Bytes token_bytes() const {
    return base::Bytes(pairing_token.begin(), pairing_token.end());
  }
  bool operator==(const PairingMaterial&) const = default;
};

struct GeneratedPairing {
  crypto::KeyPair key_pair;
  PairingMaterial material;
};

// A fresh key pair, room (12 random bytes as base64url) and token (16 random bytes) from
// `random`, with copies of `relay` and `kind`.
base::Result<GeneratedPairing> generate_pairing_material(std::string_view relay,
                                                         std::string_view kind,
                                                         const base::RandomSource& random);

// The pairing run's form: randomness from getentropy, kind from the target. A system without
// randomness is a fatal error (base::stop_on_fatal_error), as in KeyPair::generate.
GeneratedPairing generate_pairing_material_for_run_attempt(std::string_view relay,
                                                           const cli::TargetCommand& target);

}  // namespace velomink::relay::pairing
