#pragma once
// The app joining the room again while a session runs: the relay announces every join with a
// `peer_joined`. With the same session keys the session simply goes on; with new ones both
// directions of the sealed channel start again from scratch.
//
// Locks: `secure_keys`, then `secure_output`, then `secure_input`, each released before the
// next is taken, so a reset waits at most for one seal or one open. Between the two resets the
// output direction already uses the new keys while the input direction still has the old.

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "protocol/frame.hpp"
#include "relay/secure/secure.hpp"
#include "relay/secure/secure_session.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {

enum class RejoinOutcome : std::uint8_t {
  NotJoined,  // the frame is not a `peer_joined`
  SameKeys,   // the app came back with the keys in use
  NewKeys,    // keys new to this run stored, both sealed-session states reset
};

// A join the handshake refuses (wrong role, missing or invalid proof, missing salt) is that
// error, with nothing changed; so is a join whose keys this session accepted before and has
// replaced since (a recorded join played again), as "invalid pairing token proof". Any other
// frame than `peer_joined` takes no lock.
base::Result<RejoinOutcome> accept_secure_peer_joined_and_reset_sessions(
    const secure::CliSecureHandshake& handshake, const protocol::OuterFrame& frame,
    Guarded<secure::SecureSession>& secure_output, Guarded<secure::SecureSession>& secure_input,
    Guarded<secure::SessionKeyRing>& secure_keys);

}  // namespace velomink::relay::session
