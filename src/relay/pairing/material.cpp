/*
 * Draws the random parts of a pairing and joins them with the relay and kind into one
 * GeneratedPairing. The secret goes only into the key pair, whose public half is copied into the
 * material. One form takes its random source from the caller and returns failures; the other uses
 * the system source and treats failure as fatal.
 */
#include "relay/pairing/material.hpp"

#include "base/encoding.hpp"
#include "base/fatal.hpp"

namespace velomink::relay::pairing {

base::Result<GeneratedPairing> generate_pairing_material(std::string_view relay,
                                                         std::string_view kind,
                                                         const base::RandomSource& random) {
  crypto::Bytes32 secret{};
  std::array<std::uint8_t, kRoomIdRandomBytes> room{};
  PairingToken token{};
  // A failed draw returns at once, so no key pair is ever built from the zero-filled secret.
  VM_TRY_VOID(random(secret));
  VM_TRY_VOID(random(room));
  VM_TRY_VOID(random(token));
  GeneratedPairing out{.key_pair = crypto::KeyPair::from_secret(secret), .material = {}};
  out.material = PairingMaterial{.relay = std::string(relay),
                                 .room_id = base::base64url_encode(room),
                                 .pairing_token = token,
                                 .kind = std::string(kind),
                                 .cli_public_key = out.key_pair.public_key};
  return out;
}

GeneratedPairing generate_pairing_material_for_run_attempt(std::string_view relay,
                                                           const cli::TargetCommand& target) {
  auto made = generate_pairing_material(relay, target.kind, base::system_random());
  // No randomness means no safe key: the run cannot go on in any form.
  if (!made) base::stop_on_fatal_error(made.error());
  return std::move(*made);
}

}  // namespace velomink::relay::pairing
