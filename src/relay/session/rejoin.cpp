#include "relay/session/rejoin.hpp"

namespace velomink::relay::session {

base::Result<RejoinOutcome> accept_secure_peer_joined_and_reset_sessions(
    const secure::CliSecureHandshake& handshake, const protocol::OuterFrame& frame,
    Guarded<secure::SecureSession>& secure_output, Guarded<secure::SecureSession>& secure_input,
    Guarded<secure::SessionKeyRing>& secure_keys) {
  auto derived = handshake.accept_peer_joined(frame);
  if (!derived) return std::unexpected(std::move(derived).error());
  if (!derived->has_value()) return RejoinOutcome::NotJoined;
  const crypto::SessionKeys& keys = **derived;

  using Admission = secure::SessionKeyRing::Admission;
  switch (secure_keys.with([&](secure::SessionKeyRing& ring) { return ring.admit(keys); })) {
    case Admission::InUse:
      return RejoinOutcome::SameKeys;
    case Admission::Used:
      // An earlier join played again (only the relay can do that): taking it would seal under
      // old keys with numbers they have used. It is refused as a forged join is.
      return base::fail(base::Error("replayed join: its session keys were used earlier in this run")
                            .context("invalid pairing token proof"));
    case Admission::Fresh:
      break;
  }

  // Both directions start over under the new keys: sequence numbers 1, nothing dropped or
  // opened, no compression until the app's next hello asks for it.
  auto output = secure_output.with([&](secure::SecureSession& s) { return s.rekey(keys); });
  if (!output) return std::unexpected(std::move(output).error());
  auto input = secure_input.with([&](secure::SecureSession& s) { return s.rekey(keys); });
  if (!input) return std::unexpected(std::move(input).error());
  return RejoinOutcome::NewKeys;
}

}  // namespace velomink::relay::session
