/*
 * Lays out the exact byte strings behind the channel's tags, keys and nonces and hands them to the
 * primitives. derive_session_keys yields one key per direction; encrypt and KindTrial then pick
 * the key by direction and rebuild the nonce and associated data from room, direction, sequence
 * number and kind, so a mismatch in one of these shows up as a failed tag. Room ids and kind names
 * carry big-endian length prefixes, which keeps neighbouring fields from running into each other.
 * State outlives a call only inside a KindTrial.
 */
#include "crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/fatal.hpp"

namespace velomink::crypto {
namespace {

using base::ByteView;

ByteView view(std::string_view s) {
  return base::as_bytes(s);
}
ByteView view(const Bytes32& b) {
  return {b.data(), b.size()};
}

struct Be32 {
  std::uint8_t b[4];
  // The proofs, the key derivation and build_aad have no error for an oversized length, so their
  // callers must have bounded it; sealing and opening test with fits_length_prefix first and
  // report a failure instead.
  explicit Be32(std::size_t n) {
    // Room ids and kind names are ours or have been length-checked by the caller.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      std::fputs("Error: length prefix out of range\n", stderr);
      std::abort();
    }
    // Most significant byte first: n = 300 becomes 00 00 01 2c.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  }
  [[nodiscard]] ByteView bytes() const { return {b, 4}; }
};

struct Be64 {
  std::uint8_t b[8];
  explicit Be64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
  }
  [[nodiscard]] ByteView bytes() const { return {b, 8}; }
};

// The associated data as consecutive parts, so sealing never assembles it on the heap.
class AadParts {
 public:
  // The views point at the caller's room id and kind and at this object's own prefix members, so
  // those buffers must outlive it. The prefixes are declared before parts_ because members are
  // built in that order.
  AadParts(ByteView room_id, Direction direction, std::uint64_t seq, ByteView kind)
      : room_len_(room_id.size()),
        seq_(seq),
        kind_len_(kind.size()),
        parts_{view(labels::kProtocol),
               room_len_.bytes(),
               room_id,
               view(wire_name(direction)),
               seq_.bytes(),
               kind_len_.bytes(),
               kind} {}
  // A copy's parts_ would still point into the source object's prefixes and dangle once that
  // object is gone.
  AadParts(const AadParts&) = delete;
  AadParts& operator=(const AadParts&) = delete;

  [[nodiscard]] std::span<const ByteView> parts() const { return parts_; }

 private:
  Be32 room_len_;
  Be64 seq_;
  Be32 kind_len_;
  std::array<ByteView, 7> parts_;
};

bool fits_length_prefix(ByteView b) {
  return b.size() <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

KeyPair KeyPair::generate() {
  Bytes32 secret{};
  base::fill_random_or_stop(secret);
  KeyPair pair = from_secret(secret);
  // Wipes only the local copy; the returned pair still holds the secret.
  OPENSSL_cleanse(secret.data(), secret.size());
  return pair;
}

KeyPair KeyPair::from_secret(const Bytes32& secret) {
  return KeyPair{.secret = secret, .public_key = primitives::x25519_public_key(secret)};
}

Bytes32 relay_admission(ByteView pairing_token, ByteView room_id) {
  const Be32 room_len(room_id.size());
  // The admission label stands where the join proof puts the room length, which keeps the two tags
  // made with one token apart.
  return primitives::hmac_sha256(pairing_token, {view(labels::kProtocol), view(labels::kAdmission),
                                                 room_len.bytes(), room_id});
}

Bytes32 pairing_token_proof(ByteView pairing_token, ByteView room_id, Role role,
                            const Bytes32& device_public_key, const Bytes32& connection_salt) {
  const Be32 room_len(room_id.size());
  // Only the room id varies in length, and it has a prefix: both role names are three bytes, the
  // key and the salt 32 each. Different inputs therefore never form the same message.
  return primitives::hmac_sha256(
      pairing_token, {view(labels::kProtocol), room_len.bytes(), room_id, view(wire_name(role)),
                      view(device_public_key), view(connection_salt)});
}

bool verify_pairing_token_proof(ByteView pairing_token, ByteView room_id, Role role,
                                const Bytes32& device_public_key, const Bytes32& connection_salt,
                                const Bytes32& proof) {
  const Bytes32 expected =
      pairing_token_proof(pairing_token, room_id, role, device_public_key, connection_salt);
  // CRYPTO_memcmp ORs the differences of every byte together and tests the result once.
  return CRYPTO_memcmp(expected.data(), proof.data(), proof.size()) == 0;
}

CryptoResult<SessionKeys> derive_session_keys(const SessionKeyInputs& in) {
  // Each end combines its own secret with the other's public key and reaches the same value; a
  // refusal returns before any key is derived.
  auto shared = primitives::x25519(in.own_secret, in.peer_public_key);
  if (!shared) return std::unexpected(shared.error());

  const Be32 room_len(in.room_id.size());
  base::Bytes salt;
  // 202 is the fixed part: 11 (protocol) + 4 (room length) + 3 * 32 (two public keys, token hash)
  // + 27 (salts label) + 2 * 32 (connection salts).
  salt.reserve(in.room_id.size() + 202);
  for (ByteView part :
       {view(labels::kProtocol), room_len.bytes(), in.room_id, view(in.cli_public_key),
        view(in.app_public_key), view(in.pairing_token_sha256), view(labels::kConnectionSalts),
        view(in.cli_connection_salt), view(in.app_connection_salt)}) {
    salt.insert(salt.end(), part.begin(), part.end());
  }

  Bytes32 prk = primitives::hkdf_sha256_extract(salt, view(*shared));
  OPENSSL_cleanse(shared->data(), shared->size());
  SessionKeys keys;
  const std::pair<Direction, std::string_view> infos[] = {
      {Direction::cli_to_app, labels::kCliToAppKey}, {Direction::app_to_cli, labels::kAppToCliKey}};
  for (const auto& [direction, info] : infos) {
    // The enum value is the slot that SessionKeys::key reads, so the order of infos does not
    // matter.
    auto& key = keys.keys[static_cast<std::size_t>(direction)];
    primitives::hkdf_sha256_expand(prk, view(info), key);  // 32 bytes: one block, cannot fail
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  return keys;
}

base::Bytes build_aad(ByteView room_id, Direction direction, std::uint64_t seq, ByteView kind) {
  const AadParts aad(room_id, direction, seq, kind);
  base::Bytes out;
  // 37 is the fixed part: 11 (protocol) + 4 (room length) + 10 (either direction name) + 8
  // (sequence number) + 4 (kind length).
  out.reserve(room_id.size() + kind.size() + 37);
  for (ByteView part : aad.parts()) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A nonce must not repeat under one key, so callers must use each sequence number at most once per
// direction and set of session keys. Number 1 from CLI to app gives "VMca" followed by 00 00 00 00
// 00 00 00 01.
Nonce build_nonce(Direction direction, std::uint64_t seq) {
  const std::string_view prefix = direction == Direction::cli_to_app ? labels::kCliToAppNoncePrefix
                                                                     : labels::kAppToCliNoncePrefix;
  Nonce nonce{};
  std::memcpy(nonce.data(), prefix.data(), 4);
  const Be64 be(seq);
  std::memcpy(nonce.data() + 4, be.b, 8);
  return nonce;
}

namespace {

// A room id or kind name the associated data's 32-bit length prefix cannot count is refused (the
// room id of an opened frame comes from the peer).
bool fits_aad(ByteView room_id, ByteView kind) {
  return fits_length_prefix(room_id) && fits_length_prefix(kind);
}

}  // namespace

CryptoResult<void> encrypt_into(const SessionKeys& keys, Direction direction, ByteView room_id,
                                std::uint64_t seq, ByteView kind, ByteView plaintext,
                                std::span<std::uint8_t> out) {
  // Has to come before AadParts is built, whose Be32 would abort the process on such a length.
  if (!fits_aad(room_id, kind)) return std::unexpected(CryptoError::EncryptionFailed);
  const AadParts aad(room_id, direction, seq, kind);
  return primitives::seal_parts_into(keys.key(direction), build_nonce(direction, seq), aad.parts(),
                                     plaintext, out);
}

CryptoResult<base::Bytes> encrypt(const SessionKeys& keys, Direction direction, ByteView room_id,
                                  std::uint64_t seq, ByteView kind, ByteView plaintext) {
  // Checked before the buffer is sized, so an oversized plaintext is refused without allocating.
  if (plaintext.size() > primitives::kMaxAeadPlaintext)
    return std::unexpected(CryptoError::EncryptionFailed);
  base::Bytes out(plaintext.size() + kTagSize);
  auto sealed = encrypt_into(keys, direction, room_id, seq, kind, plaintext, out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

// Reports no error itself: an oversized room id is remembered in room_fits_, a sealed message of
// impossible size in opener_, and both surface as false from open. The nonce does not depend on
// the kind, which is why one key setup serves all trials.
KindTrial::KindTrial(const SessionKeys& keys, Direction direction, ByteView room_id,
                     std::uint64_t seq, ByteView sealed)
    : direction_(direction),
      room_id_(room_id),
      seq_(seq),
      room_fits_(fits_length_prefix(room_id)),
      opener_(keys.key(direction), build_nonce(direction, seq), sealed) {}

bool KindTrial::open(ByteView kind, base::Bytes& plaintext) {
  if (!room_fits_ || !fits_length_prefix(kind)) return false;
  // Between trials only the kind and its length change in the associated data.
  const AadParts aad(room_id_, direction_, seq_, kind);
  return opener_.open(aad.parts(), plaintext);
}

CryptoResult<base::Bytes> decrypt(const SessionKeys& keys, Direction direction, ByteView room_id,
                                  std::uint64_t seq, ByteView kind, ByteView sealed) {
  KindTrial trial(keys, direction, room_id, seq, sealed);
  base::Bytes out;
  // An oversized name, a short message and a wrong tag all end in the same error, so callers
  // cannot tell them apart.
  if (!trial.open(kind, out)) return std::unexpected(CryptoError::DecryptionFailed);
  return out;
}

}  // namespace velomink::crypto
