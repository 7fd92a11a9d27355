#pragma once
// The published algorithms the channel is composed of, each exactly as its RFC defines it:
// X25519 (RFC 7748), HMAC-SHA256 (RFC 2104/4231), HKDF-SHA256 (RFC 5869), SHA-256 and the
// ChaCha20-Poly1305 AEAD (RFC 8439). The library behind them stays inside the .cpp files.
//
// Each thread keeps its own keyed contexts and reuses them from call to call, so no call
// allocates beyond its result and no context is ever shared between threads.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "crypto/types.hpp"

namespace velomink::crypto::primitives {

// RFC 7748 clamping: low three bits of byte 0 cleared, top bit of byte 31 cleared, bit 6 set.
Bytes32 x25519_clamp(Bytes32 scalar);
// X25519(scalar, 9): the public key of a raw secret (clamped here).
Bytes32 x25519_public_key(const Bytes32& secret);
// X25519(scalar, u) of a raw scalar (clamped here) and a peer's u-coordinate. An all-zero result
// (a small-order peer key) is refused with InvalidKeyMaterial.
CryptoResult<Bytes32> x25519(const Bytes32& secret, const Bytes32& peer_public_key);

Bytes32 sha256(base::ByteView data);
// SHA-256 over data that arrives in pieces (a file read block by block).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(base::ByteView data);
  // The digest of everything given so far; the hash then starts again from nothing.
  Bytes32 finish();

 private:
  void* ctx_;  // the library's digest context
};
// HMAC-SHA256 over the concatenation of `message_parts`.
Bytes32 hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> message_parts);
Bytes32 hkdf_sha256_extract(base::ByteView salt, base::ByteView ikm);
// Fills `okm` (at most 255 * 32 bytes; false beyond that).
bool hkdf_sha256_expand(const Bytes32& prk, base::ByteView info, std::span<std::uint8_t> okm);

// The AEAD's plaintext limit: 2^38 - 64 bytes.
inline constexpr std::uint64_t kMaxAeadPlaintext = (std::uint64_t{1} << 38) - 64;

// Ciphertext followed by the 16-byte tag. EncryptionFailed beyond the plaintext limit.
CryptoResult<base::Bytes> chacha20_poly1305_seal(const Bytes32& key, const Nonce& nonce,
                                                 base::ByteView aad, base::ByteView plaintext);
// DecryptionFailed when shorter than the tag or when the tag does not verify. The tag is checked
// before anything is decrypted or allocated.
CryptoResult<base::Bytes> chacha20_poly1305_open(const Bytes32& key, const Nonce& nonce,
                                                 base::ByteView aad, base::ByteView sealed);

// The same two operations with the associated data given as consecutive parts.
CryptoResult<base::Bytes> seal_parts(const Bytes32& key, const Nonce& nonce,
                                     std::span<const base::ByteView> aad_parts,
                                     base::ByteView plaintext);
CryptoResult<base::Bytes> open_parts(const Bytes32& key, const Nonce& nonce,
                                     std::span<const base::ByteView> aad_parts,
                                     base::ByteView sealed);

// Seals into a buffer the caller provides: `out` must be exactly plaintext + 16 bytes (the
// ciphertext, then the tag) and may begin at the plaintext itself (sealing in place); any other
// overlap is not allowed. EncryptionFailed beyond the plaintext limit or for a wrong `out` size.
CryptoResult<void> seal_parts_into(const Bytes32& key, const Nonce& nonce,
                                   std::span<const base::ByteView> aad_parts,
                                   base::ByteView plaintext, std::span<std::uint8_t> out);

// Opens one sealed message under one candidate associated data after another, for a receiver
// that has to find out which one the sender bound (the message kind, say). The Poly1305
// one-time key is derived once; each candidate then costs one tag check and nothing more, and
// only a candidate whose tag verifies is decrypted. Borrows `key` and `sealed`; use it on one
// thread.
class Opener {
 public:
  Opener(const Bytes32& key, const Nonce& nonce, base::ByteView sealed);
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  // Whether the tag verifies under these associated data. If it does, `plaintext` is resized to
  // the message's length (keeping its capacity) and holds the message; if not, it is untouched.
  bool open(std::span<const base::ByteView> aad_parts, base::Bytes& plaintext);

 private:
  const Bytes32& key_;
  Nonce nonce_;
  base::ByteView sealed_;
  // Keystream block 0: its first 32 bytes are the one-time Poly1305 key (wiped with the opener).
  std::array<std::uint8_t, 64> block0_{};
  // The thread's keystream as this opener left it (positioned at block 1), so that a message
  // whose tag verifies first is decrypted without keying the stream again.
  const void* stream_owner_ = nullptr;
  std::uint64_t stream_keying_ = 0;
  bool usable_ = false;
};

}  // namespace velomink::crypto::primitives
