#include "relay/session/rejoin.hpp"

namespace velomink::relay::session {

base::Result<RejoinOutcome> accept_secure_peer_joined_and_reset_sessions(
    const secure::CliSecureHandshake& handshake, const protocol::OuterFrame& frame,
    const std::string& room_id, Guarded<secure::SecureSession>& secure_output,
    Guarded<secure::SecureSession>& secure_input, Guarded<crypto::SessionKeys>& secure_keys) {
  auto derived = handshake.accept_peer_joined(frame);
  if (!derived) return std::unexpected(std::move(derived).error());
  if (!derived->has_value()) return RejoinOutcome::NotJoined;
  const crypto::SessionKeys& keys = **derived;

  const bool same = secure_keys.with([&](crypto::SessionKeys& stored) {
    if (stored == keys) return true;
    stored = keys;
    return false;
  });
  if (same) return RejoinOutcome::SameKeys;

  // A fresh state for the same room: sequence numbers 1, nothing dropped or opened, no
  // compression until the app's next hello asks for it.
  secure_output.with([&](secure::SecureSession& s) { s = secure::SecureSession(room_id, keys); });
  secure_input.with([&](secure::SecureSession& s) { s = secure::SecureSession(room_id, keys); });
  return RejoinOutcome::NewKeys;
}

}  // namespace velomink::relay::session
