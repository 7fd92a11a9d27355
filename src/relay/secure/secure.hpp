#pragma once
// The CLI's side of the end-to-end handshake of one pairing run: the join frame it sends on
// every relay connection, and the check of the app's `peer_joined` that yields the session keys.
//
// One handshake is made per pairing run and shared (std::shared_ptr) by the pairing wait, the
// reconnect driver and the relay session. Apart from the accepted peer it is immutable, so it
// can be read from any thread; the peer is guarded by its own mutex, held only for the copy.
//
//   CliSecureHandshake hs(room_id, token, key_pair, connection_salt);
//   protocol::OuterFrame join = secure_join_frame(hs);      // same frame every time
//   auto keys = hs.accept_peer_joined(frame);                // nothing | SessionKeys | Error

#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "protocol/frame.hpp"

namespace velomink::relay::secure {

// The crypto layer keeps its own copies of the relay frame's enums (it may not depend on the
// protocol library); the indices and wire names are the same.
crypto::Role to_crypto(protocol::Role role);
crypto::Direction to_crypto(protocol::Direction direction);
protocol::Direction to_protocol(crypto::Direction direction);
// "Cli" or "App", as error messages name a role.
std::string_view debug_name(protocol::Role role);

// The app as it was accepted: its public key and the connection salt of its join.
struct AcceptedPeer {
  crypto::Bytes32 public_key{};
  crypto::Bytes32 connection_salt{};
  bool operator==(const AcceptedPeer&) const = default;
};

class CliSecureHandshake {
 public:
  // `room_id` is the pairing link's room text; `connection_salt` is drawn once per run by the
  // caller and sent unchanged in every join.
  CliSecureHandshake(std::string room_id, base::Bytes pairing_token, crypto::KeyPair key_pair,
                     crypto::Bytes32 connection_salt);

  CliSecureHandshake(const CliSecureHandshake&) = delete;
  CliSecureHandshake& operator=(const CliSecureHandshake&) = delete;

  [[nodiscard]] const std::string& room_id() const { return room_id_; }
  [[nodiscard]] const base::Bytes& pairing_token() const { return pairing_token_; }
  [[nodiscard]] const crypto::KeyPair& key_pair() const { return key_pair_; }
  [[nodiscard]] crypto::Bytes32 connection_salt() const { return connection_salt_; }
  // The last accepted app, if any.
  [[nodiscard]] std::optional<AcceptedPeer> peer() const;

  // Any frame but `peer_joined` gives nothing. A `peer_joined` is checked in this order, the
  // first failure being returned: role `app`, a pairing proof present, a connection salt
  // present, the proof right for role `app` with the frame's key and salt. Then the app is
  // stored as the peer and the session keys are derived; a key that yields an all-zero shared
  // secret fails with "invalid key material". A refused join leaves the peer untouched.
  [[nodiscard]] base::Result<std::optional<crypto::SessionKeys>> accept_peer_joined(
      const protocol::OuterFrame& frame) const;

 private:
  const std::string room_id_;
  const base::Bytes pairing_token_;
  const crypto::KeyPair key_pair_;
  const crypto::Bytes32 connection_salt_;

  mutable std::mutex peer_mutex_;
  mutable std::optional<AcceptedPeer> peer_;
};

// The join frame of this run: role cli, the CLI's key, its pairing proof, the relay admission
// tag and its connection salt; no join-accepted support, intent takeover. Cannot fail, and
// gives the same frame every time.
[[nodiscard]] protocol::OuterFrame secure_join_frame(const CliSecureHandshake& handshake);

}  // namespace velomink::relay::secure
