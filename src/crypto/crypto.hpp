#pragma once
// The end-to-end channel's key agreement, join proofs and message sealing, composed from the
// primitives in crypto/primitives.hpp. Every byte layout here is shared with the relay and the
// app: the labels, the order of the inputs and the length prefixes must not change.
//
// Entry points:
//   KeyPair::generate(), KeyPair::from_secret(secret)
//   relay_admission(token, room_id) -> 32-byte tag
//   pairing_token_proof(token, room_id, role, device_public_key, connection_salt) -> 32 bytes
//   verify_pairing_token_proof(..., proof) -> bool (constant time)
//   derive_session_keys(SessionKeyInputs) -> SessionKeys | InvalidKeyMaterial
//   build_aad(room_id, direction, seq, kind), build_nonce(direction, seq)
//   encrypt(keys, direction, room_id, seq, kind, plaintext) -> ciphertext + tag | EncryptionFailed
//   decrypt(keys, direction, room_id, seq, kind, sealed) -> plaintext | DecryptionFailed
//   encrypt_into(..., plaintext, out) seals into a caller's buffer (in place allowed)
//   KindTrial(keys, direction, room_id, seq, sealed).open(kind, plaintext) tries one kind after
//     another on one sealed message, one tag check per kind

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/primitives.hpp"
#include "crypto/types.hpp"

namespace velomink::crypto {

namespace labels {
inline constexpr std::string_view kProtocol = "velomink-v3";
inline constexpr std::string_view kAdmission = "relay-admission";
inline constexpr std::string_view kConnectionSalts = "connection-salts-binding-v3";
inline constexpr std::string_view kCliToAppKey = "velomink-v3 cli_to_app session key";
inline constexpr std::string_view kAppToCliKey = "velomink-v3 app_to_cli session key";
inline constexpr std::string_view kCliToAppNoncePrefix = "VMca";
inline constexpr std::string_view kAppToCliNoncePrefix = "VMac";
static_assert(kProtocol.size() == 11 && kAdmission.size() == 15 && kConnectionSalts.size() == 27);
static_assert(kCliToAppKey.size() == 34 && kAppToCliKey.size() == 34);
static_assert(kCliToAppNoncePrefix.size() == 4 && kAppToCliNoncePrefix.size() == 4);
}  // namespace labels

// The two directions of sealed traffic, with the index and wire name of the relay frame's
// direction field.
enum class Direction : std::uint8_t { cli_to_app = 0, app_to_cli = 1 };
// The two roles in a relay room, with the wire names of the join frame's role field.
enum class Role : std::uint8_t { cli = 0, app = 1 };

constexpr std::string_view wire_name(Direction d) {
  return d == Direction::cli_to_app ? "cli_to_app" : "app_to_cli";
}
constexpr std::string_view wire_name(Role r) {
  return r == Role::cli ? "cli" : "app";
}

// An X25519 key pair. `secret` holds the raw random bytes as drawn; clamping is applied each time
// it is used. A plain value: copies are independent.
struct KeyPair {
  Bytes32 secret{};
  Bytes32 public_key{};

  // 32 bytes from getentropy. If the system cannot give randomness the process stops on a
  // fatal error (base::stop_on_fatal_error): "Error: " and the system's error on standard
  // error, the terminal put back; there is no fallback.
  static KeyPair generate();
  // The pair of a known secret (a stored one, or a test's).
  static KeyPair from_secret(const Bytes32& secret);

  bool operator==(const KeyPair&) const = default;
};

// One ChaCha20-Poly1305 key per direction, indexed by Direction.
struct SessionKeys {
  std::array<Bytes32, 2> keys{};

  [[nodiscard]] const Bytes32& key(Direction d) const { return keys[static_cast<std::size_t>(d)]; }
  bool operator==(const SessionKeys&) const = default;
};

using primitives::sha256;

// The tag the CLI presents to the relay when it joins a room.
Bytes32 relay_admission(base::ByteView pairing_token, base::ByteView room_id);

// Proof that the sender of a join knows the pairing token, bound to its role, key and salt.
Bytes32 pairing_token_proof(base::ByteView pairing_token, base::ByteView room_id, Role role,
                            const Bytes32& device_public_key, const Bytes32& connection_salt);
// Recomputes the proof and compares all 32 bytes at once (no early exit).
bool verify_pairing_token_proof(base::ByteView pairing_token, base::ByteView room_id, Role role,
                                const Bytes32& device_public_key, const Bytes32& connection_salt,
                                const Bytes32& proof);

// What both ends feed into the key derivation. The CLI's and the app's values always go in their
// own slots, whichever end derives, so both ends obtain the same keys.
struct SessionKeyInputs {
  base::ByteView room_id;
  Bytes32 own_secret{};       // the deriving end's raw secret
  Bytes32 peer_public_key{};  // the other end's public key
  Bytes32 cli_public_key{};
  Bytes32 app_public_key{};
  Bytes32 pairing_token_sha256{};
  Bytes32 cli_connection_salt{};
  Bytes32 app_connection_salt{};
};

// X25519, then HKDF-SHA256 (extract with the room-, key- and salt-bound salt; one expand block
// per direction). An all-zero shared secret (a small-order peer key) is refused with
// InvalidKeyMaterial.
CryptoResult<SessionKeys> derive_session_keys(const SessionKeyInputs& in);

// Associated data of one sealed message: protocol label, room id (32-bit big-endian length
// first), direction wire name, sequence number (64-bit big-endian), kind name (length first).
// Room id and kind name must be shorter than 4 GiB.
base::Bytes build_aad(base::ByteView room_id, Direction direction, std::uint64_t seq,
                      base::ByteView kind);
// The direction's 4-byte prefix, then the sequence number as 8 bytes big-endian.
Nonce build_nonce(Direction direction, std::uint64_t seq);

// Seals with the direction's key: ciphertext followed by the 16-byte tag.
CryptoResult<base::Bytes> encrypt(const SessionKeys& keys, Direction direction,
                                  base::ByteView room_id, std::uint64_t seq, base::ByteView kind,
                                  base::ByteView plaintext);
// Opens what encrypt sealed with the same direction, room, sequence number and kind; any other
// value of them, or a changed byte, fails with DecryptionFailed (as does input under 16 bytes).
// A failed open allocates nothing.
CryptoResult<base::Bytes> decrypt(const SessionKeys& keys, Direction direction,
                                  base::ByteView room_id, std::uint64_t seq, base::ByteView kind,
                                  base::ByteView sealed);

// encrypt into a buffer the caller provides: `out` must be exactly plaintext + 16 bytes and may
// begin at the plaintext itself (sealing in place); any other overlap is not allowed.
CryptoResult<void> encrypt_into(const SessionKeys& keys, Direction direction,
                                base::ByteView room_id, std::uint64_t seq, base::ByteView kind,
                                base::ByteView plaintext, std::span<std::uint8_t> out);

// Opens one sealed message whose kind the receiver does not know, trying one kind name after
// another: open(kind) is decrypt with that kind, except that the one-time key is derived once
// for all trials, a kind that does not fit costs one tag check, and the plaintext goes into the
// caller's buffer. Borrows its arguments; use it on one thread.
class KindTrial {
 public:
  KindTrial(const SessionKeys& keys, Direction direction, base::ByteView room_id, std::uint64_t seq,
            base::ByteView sealed);

  // Whether the message was sealed under `kind`; if so, `plaintext` (resized, its capacity
  // reused) holds it, and if not, `plaintext` is untouched.
  bool open(base::ByteView kind, base::Bytes& plaintext);

 private:
  Direction direction_;
  base::ByteView room_id_;
  std::uint64_t seq_;
  bool room_fits_;
  primitives::Opener opener_;
};

}  // namespace velomink::crypto
