/*
 * Builds the join frame the CLI sends and turns the app's `peer_joined` into session keys. Both
 * directions rest on the pairing token: `secure_join_frame` proves knowledge of it for the CLI's
 * key and salt, and `accept_peer_joined` demands the matching proof from the app before it derives
 * anything. The room id, token, key pair and salt are set at construction and only read
 * afterwards; the accepted peer is the one piece of state that changes, under its mutex. Small
 * converters bridge the protocol and crypto enums.
 */
#include "relay/secure/secure.hpp"

#include <utility>

namespace velomink::relay::secure {

// A two-way choice: whatever is not `Cli` becomes `app`, so a role added to the protocol enum
// would be mapped to `app` without any error. The direction converters below work the same way.
crypto::Role to_crypto(protocol::Role role) {
  return role == protocol::Role::Cli ? crypto::Role::cli : crypto::Role::app;
}
crypto::Direction to_crypto(protocol::Direction direction) {
  return direction == protocol::Direction::CliToApp ? crypto::Direction::cli_to_app
                                                    : crypto::Direction::app_to_cli;
}
protocol::Direction to_protocol(crypto::Direction direction) {
  return direction == crypto::Direction::cli_to_app ? protocol::Direction::CliToApp
                                                    : protocol::Direction::AppToCli;
}
std::string_view debug_name(protocol::Role role) {
  return role == protocol::Role::Cli ? "Cli" : "App";
}

CliSecureHandshake::CliSecureHandshake(std::string room_id, base::Bytes pairing_token,
                                       crypto::KeyPair key_pair, crypto::Bytes32 connection_salt)
    : room_id_(std::move(room_id)),
      pairing_token_(std::move(pairing_token)),
      key_pair_(key_pair),
      connection_salt_(connection_salt) {}

std::optional<AcceptedPeer> CliSecureHandshake::peer() const {
  // The returned copy is made before the guard is released, so the caller holds a consistent key
  // and salt even if another join is accepted meanwhile.
  std::lock_guard lock(peer_mutex_);
  return peer_;
}

base::Result<std::optional<crypto::SessionKeys>> CliSecureHandshake::accept_peer_joined(
    const protocol::OuterFrame& frame) const {
  const auto* joined = frame.get_if<protocol::OuterFrame::PeerJoined>();
  // Success with an empty optional, not an error: callers must test both the result and the
  // optional before using keys.
  if (joined == nullptr) return std::optional<crypto::SessionKeys>();

  // A `peer_joined` with role `Cli` ends here with "expected app peer, got Cli".
  if (joined->role != protocol::Role::App)
    return base::fail("expected app peer, got " + std::string(debug_name(joined->role)));
  if (!joined->pairing_token_proof) return base::fail("missing pairing token proof");
  if (!joined->connection_salt)
    return base::fail(
        "missing connection salt: the peer's join carried a pairing proof but no per-connection "
        "salt, which protocol v3 requires. This usually means velomink-relay (or the app) is "
        "older than the per-connection-salt change and silently strips the connection_salt "
        "field. Rebuild and restart velomink-relay, and make sure the app is a v3 build, then "
        "retry.");

  const base::ByteView room = base::as_bytes(room_id_);
  // The key and salt are gathered once so that the proof check, the key derivation and the stored
  // peer use the same values. Deriving from a key other than the one the proof covered would undo
  // the check.
  const AcceptedPeer app{joined->device_pubkey, *joined->connection_salt};
  if (!crypto::verify_pairing_token_proof(pairing_token_, room, crypto::Role::app, app.public_key,
                                          app.connection_salt, *joined->pairing_token_proof))
    return base::fail("invalid pairing token proof");

  // A key that cannot give a shared secret is refused before the peer is stored, so a refused
  // join never replaces an accepted one.
  auto keys = crypto::derive_session_keys({.room_id = room,
                                           .own_secret = key_pair_.secret,
                                           .peer_public_key = app.public_key,
                                           .cli_public_key = key_pair_.public_key,
                                           .app_public_key = app.public_key,
                                           .pairing_token_sha256 = crypto::sha256(pairing_token_),
                                           .cli_connection_salt = connection_salt(),
                                           .app_connection_salt = app.connection_salt});
  if (!keys) return base::fail(crypto::to_error(keys.error()));
  {
    // Taken only after the proof check and derivation, so `peer()` never waits for cryptography. A
    // later accepted join overwrites the earlier peer; with concurrent calls the last to lock
    // wins.
    std::lock_guard lock(peer_mutex_);
    peer_ = app;
  }
  return std::optional<crypto::SessionKeys>(*keys);
}

protocol::OuterFrame secure_join_frame(const CliSecureHandshake& handshake) {
  // A view into the handshake's own string, valid because `room_id()` returns a reference;
  // returning by value there would leave it dangling.
  const base::ByteView room = base::as_bytes(handshake.room_id());
  const crypto::Bytes32 salt = handshake.connection_salt();
  const crypto::KeyPair& keys = handshake.key_pair();
  // The public key and salt sent must be the ones given to the proof, since the receiver can only
  // recompute it from the frame's fields, as `accept_peer_joined` does for the app.
  return protocol::OuterFrame{protocol::OuterFrame::Join{
      .room_id = handshake.room_id(),
      .role = protocol::Role::Cli,
      .device_pubkey = keys.public_key,
      .pairing_token_proof = crypto::pairing_token_proof(handshake.pairing_token(), room,
                                                         crypto::Role::cli, keys.public_key, salt),
      .relay_admission = crypto::relay_admission(handshake.pairing_token(), room),
      .connection_salt = salt,
      .supports_join_accepted = false,
      .app_join_intent = protocol::AppJoinIntent::Takeover,
  }};
}

}  // namespace velomink::relay::secure
