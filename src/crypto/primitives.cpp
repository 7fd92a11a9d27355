#include "crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velomink::crypto::primitives {
namespace {

// A failure of the library on a path that has no error of its own (a context that cannot be
// made, a MAC that cannot run) is a broken process, not bad input: stop rather than hand out a
// wrong key or tag.
[[noreturn]] void library_failure(const char* what) {
  std::fprintf(stderr, "Error: crypto library failure: %s\n", what);
  std::abort();
}

// The library counts lengths in int; long buffers go through in steps of this size (a multiple
// of the ChaCha20 block size, so steps never split a block).
constexpr std::size_t kStep = std::size_t{1} << 30;

struct ThreadContexts {
  EVP_CIPHER* chacha_alg = nullptr;
  EVP_MAC* poly_alg = nullptr;
  EVP_MAC* hmac_alg = nullptr;
  EVP_MD* sha_alg = nullptr;
  EVP_CIPHER_CTX* chacha = nullptr;  // raw ChaCha20 keystream, re-keyed per message
  EVP_MAC_CTX* poly = nullptr;       // Poly1305, re-keyed per message
  EVP_MAC_CTX* hmac = nullptr;       // HMAC-SHA256, re-keyed per call
  EVP_MD_CTX* sha = nullptr;
  // Counts the keyings of `chacha`: an Opener that left the stream at block 1 can tell whether
  // anything has moved it since.
  std::uint64_t chacha_keyings = 0;

  ThreadContexts() {
    chacha_alg = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    poly_alg = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    hmac_alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    sha_alg = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!chacha_alg || !poly_alg || !hmac_alg || !sha_alg) library_failure("fetch algorithms");
    chacha = EVP_CIPHER_CTX_new();
    poly = EVP_MAC_CTX_new(poly_alg);
    hmac = EVP_MAC_CTX_new(hmac_alg);
    sha = EVP_MD_CTX_new();
    if (!chacha || !poly || !hmac || !sha) library_failure("allocate contexts");
    if (EVP_EncryptInit_ex2(chacha, chacha_alg, nullptr, nullptr, nullptr) != 1) {
      library_failure("ChaCha20 setup");
    }
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(hmac, params) != 1) library_failure("HMAC setup");
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(sha);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_CTX_free(poly);
    EVP_CIPHER_CTX_free(chacha);
    EVP_MD_free(sha_alg);
    EVP_MAC_free(hmac_alg);
    EVP_MAC_free(poly_alg);
    EVP_CIPHER_free(chacha_alg);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
};

ThreadContexts& contexts() {
  thread_local ThreadContexts t;
  return t;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// An X25519 private key of the clamped scalar (OpenSSL would clamp its own copy too).
Pkey private_key(const Bytes32& secret) {
  Bytes32 clamped = x25519_clamp(secret);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), clamped.size()));
  OPENSSL_cleanse(clamped.data(), clamped.size());
  return key;
}

bool mac_update(EVP_MAC_CTX* ctx, base::ByteView data) {
  return data.empty() || EVP_MAC_update(ctx, data.data(), data.size()) == 1;
}

// Keys the thread's ChaCha20 stream for (key, nonce) at `block`.
bool key_stream(ThreadContexts& t, const Bytes32& key, const Nonce& nonce, std::uint32_t block) {
  std::array<std::uint8_t, 16> iv{};  // 32-bit little-endian block counter, then the nonce
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(block >> (8 * i));
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  ++t.chacha_keyings;
  return EVP_EncryptInit_ex2(t.chacha, nullptr, key.data(), iv.data(), nullptr) == 1;
}

// Keys the thread's ChaCha20 stream for (key, nonce) at block 0 and writes block 0's keystream
// into `block0`, whose first 32 bytes are the Poly1305 one-time key (RFC 8439 2.6); the caller
// wipes it. The stream is then positioned at block 1, where the payload starts.
bool key_block(ThreadContexts& t, const Bytes32& key, const Nonce& nonce,
               std::array<std::uint8_t, 64>& block0) {
  if (!key_stream(t, key, nonce, 0)) return false;
  block0.fill(0);
  int n = 0;
  return EVP_EncryptUpdate(t.chacha, block0.data(), &n, block0.data(), 64) == 1 && n == 64;
}

// The same, with the thread's Poly1305 keyed by the one-time key.
bool start_message(ThreadContexts& t, const Bytes32& key, const Nonce& nonce) {
  std::array<std::uint8_t, 64> block0;
  const bool ok =
      key_block(t, key, nonce, block0) && EVP_MAC_init(t.poly, block0.data(), 32, nullptr) == 1;
  OPENSSL_cleanse(block0.data(), block0.size());
  return ok;
}

bool stream_xor(ThreadContexts& t, base::ByteView in, std::uint8_t* out) {
  for (std::size_t off = 0; off < in.size(); off += kStep) {
    const int len = static_cast<int>(std::min(in.size() - off, kStep));
    int n = 0;
    if (EVP_EncryptUpdate(t.chacha, out + off, &n, in.data() + off, len) != 1 || n != len) {
      return false;
    }
  }
  return true;
}

void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Copies n bytes; the short parts of the associated data are copied in place (overlapping word
// moves) rather than through a library call each.
void copy_small(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  auto move = [&](std::size_t at, auto word) {
    std::memcpy(&word, src + at, sizeof word);
    std::memcpy(dst + at, &word, sizeof word);
  };
  if (n > 32) {
    std::memcpy(dst, src, n);
  } else if (n > 16) {
    move(0, std::uint64_t{});
    move(8, std::uint64_t{});
    move(n - 16, std::uint64_t{});
    move(n - 8, std::uint64_t{});
  } else if (n >= 8) {
    move(0, std::uint64_t{});
    move(n - 8, std::uint64_t{});
  } else if (n >= 4) {
    move(0, std::uint32_t{});
    move(n - 4, std::uint32_t{});
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Gathers small MAC inputs (the associated data's parts, paddings, lengths) into one update:
// each update call costs a dispatch through the library, which for short messages would
// otherwise be a visible share of the whole seal.
class MacFeed {
 public:
  explicit MacFeed(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  bool add(base::ByteView data) {
    if (data.size() > sizeof buf_ - used_) {
      if (!flush()) return false;
      if (data.size() > sizeof buf_) return mac_update(ctx_, data);
    }
    copy_small(buf_ + used_, data.data(), data.size());
    used_ += data.size();
    return true;
  }
  bool flush() {
    const bool ok = mac_update(ctx_, base::ByteView(buf_, used_));
    used_ = 0;
    return ok;
  }

 private:
  EVP_MAC_CTX* ctx_;
  std::uint8_t buf_[256];
  std::size_t used_ = 0;
};

// The Poly1305 tag of RFC 8439 2.8 over the associated data and the ciphertext, each padded to
// 16 bytes, then both lengths as 64-bit little-endian.
bool compute_tag(ThreadContexts& t, std::span<const base::ByteView> aad_parts,
                 base::ByteView ciphertext, std::uint8_t* tag) {
  static constexpr std::uint8_t zeros[16] = {};
  MacFeed feed(t.poly);
  std::uint64_t aad_len = 0;
  for (const auto& part : aad_parts) {
    if (!feed.add(part)) return false;
    aad_len += part.size();
  }
  if (!feed.add(base::ByteView(zeros, (16 - aad_len % 16) % 16))) return false;
  if (!feed.add(ciphertext)) return false;
  if (!feed.add(base::ByteView(zeros, (16 - ciphertext.size() % 16) % 16))) return false;
  std::uint8_t lengths[16];
  store_le64(lengths, aad_len);
  store_le64(lengths + 8, ciphertext.size());
  if (!feed.add(lengths) || !feed.flush()) return false;
  std::size_t n = 0;
  return EVP_MAC_final(t.poly, tag, &n, kTagSize) == 1 && n == kTagSize;
}

}  // namespace

Bytes32 x25519_clamp(Bytes32 scalar) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  return scalar;
}

Bytes32 x25519_public_key(const Bytes32& secret) {
  Pkey key = private_key(secret);
  Bytes32 pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    library_failure("X25519 public key");
  }
  return pub;
}

CryptoResult<Bytes32> x25519(const Bytes32& secret, const Bytes32& peer_public_key) {
  Pkey own = private_key(secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!own || !peer) return std::unexpected(CryptoError::InvalidKeyMaterial);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  Bytes32 shared{};
  std::size_t len = shared.size();
  // The library refuses an all-zero result itself; the explicit test below does not rely on it.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
                  EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  static constexpr Bytes32 zero{};
  if (!ok || CRYPTO_memcmp(shared.data(), zero.data(), shared.size()) == 0) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::unexpected(CryptoError::InvalidKeyMaterial);
  }
  return shared;
}

Bytes32 sha256(base::ByteView data) {
  ThreadContexts& t = contexts();
  Bytes32 out{};
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(t.sha, t.sha_alg, nullptr) != 1 ||
      (!data.empty() && EVP_DigestUpdate(t.sha, data.data(), data.size()) != 1) ||
      EVP_DigestFinal_ex(t.sha, out.data(), &n) != 1 || n != out.size()) {
    library_failure("SHA-256");
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    library_failure("SHA-256");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(base::ByteView data) {
  if (!data.empty() &&
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    library_failure("SHA-256");
}

Bytes32 Sha256::finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Bytes32 out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size() ||
      EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) != 1)
    library_failure("SHA-256");
  return out;
}

Bytes32 hmac_sha256(base::ByteView key, std::initializer_list<base::ByteView> message_parts) {
  ThreadContexts& t = contexts();
  // An empty key still has to re-key the context: pass a valid pointer with length 0.
  static constexpr std::uint8_t no_key = 0;
  Bytes32 out{};
  std::size_t n = 0;
  bool ok = EVP_MAC_init(t.hmac, key.empty() ? &no_key : key.data(), key.size(), nullptr) == 1;
  for (const auto& part : message_parts) ok = ok && mac_update(t.hmac, part);
  ok = ok && EVP_MAC_final(t.hmac, out.data(), &n, out.size()) == 1 && n == out.size();
  if (!ok) library_failure("HMAC-SHA256");
  return out;
}

Bytes32 hkdf_sha256_extract(base::ByteView salt, base::ByteView ikm) {
  // RFC 5869: an absent salt is HashLen zero bytes, which HMAC treats like the empty key.
  return hmac_sha256(salt, {ikm});
}

bool hkdf_sha256_expand(const Bytes32& prk, base::ByteView info, std::span<std::uint8_t> okm) {
  if (okm.size() > 255 * 32) return false;
  Bytes32 block{};
  std::size_t prev_len = 0;  // T(0) is empty
  for (std::size_t off = 0, i = 1; off < okm.size(); off += 32, ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    block = hmac_sha256(
        prk, {base::ByteView(block.data(), prev_len), info, base::ByteView(&counter, 1)});
    prev_len = block.size();
    std::memcpy(okm.data() + off, block.data(), std::min<std::size_t>(32, okm.size() - off));
  }
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

CryptoResult<void> seal_parts_into(const Bytes32& key, const Nonce& nonce,
                                   std::span<const base::ByteView> aad_parts,
                                   base::ByteView plaintext, std::span<std::uint8_t> out) {
  if (plaintext.size() > kMaxAeadPlaintext || out.size() != plaintext.size() + kTagSize) {
    return std::unexpected(CryptoError::EncryptionFailed);
  }
  ThreadContexts& t = contexts();
  if (!start_message(t, key, nonce) || !stream_xor(t, plaintext, out.data()) ||
      !compute_tag(t, aad_parts, base::ByteView(out.data(), plaintext.size()),
                   out.data() + plaintext.size())) {
    return std::unexpected(CryptoError::EncryptionFailed);
  }
  return {};
}

CryptoResult<base::Bytes> seal_parts(const Bytes32& key, const Nonce& nonce,
                                     std::span<const base::ByteView> aad_parts,
                                     base::ByteView plaintext) {
  if (plaintext.size() > kMaxAeadPlaintext) return std::unexpected(CryptoError::EncryptionFailed);
  base::Bytes out(plaintext.size() + kTagSize);
  auto sealed = seal_parts_into(key, nonce, aad_parts, plaintext, out);
  if (!sealed) return std::unexpected(sealed.error());
  return out;
}

Opener::Opener(const Bytes32& key, const Nonce& nonce, base::ByteView sealed)
    : key_(key), nonce_(nonce), sealed_(sealed) {
  if (sealed.size() < kTagSize || sealed.size() - kTagSize > kMaxAeadPlaintext) return;
  ThreadContexts& t = contexts();
  if (!key_block(t, key, nonce, block0_)) return;
  stream_owner_ = &t;
  stream_keying_ = t.chacha_keyings;
  usable_ = true;
}

Opener::~Opener() {
  OPENSSL_cleanse(block0_.data(), block0_.size());
}

bool Opener::open(std::span<const base::ByteView> aad_parts, base::Bytes& plaintext) {
  if (!usable_) return false;
  ThreadContexts& t = contexts();
  const base::ByteView ciphertext = sealed_.first(sealed_.size() - kTagSize);
  std::uint8_t tag[kTagSize];
  // Authenticate first: a candidate that does not verify costs one Poly1305 pass and no
  // allocation.
  if (EVP_MAC_init(t.poly, block0_.data(), 32, nullptr) != 1 ||
      !compute_tag(t, aad_parts, ciphertext, tag) ||
      CRYPTO_memcmp(tag, sealed_.data() + ciphertext.size(), kTagSize) != 0) {
    return false;
  }
  // The stream is still at block 1 unless it was keyed again or consumed since.
  const bool in_place = stream_owner_ == &t && stream_keying_ == t.chacha_keyings;
  stream_owner_ = nullptr;
  if (!in_place && !key_stream(t, key_, nonce_, 1)) return false;
  plaintext.resize(ciphertext.size());
  return stream_xor(t, ciphertext, plaintext.data());
}

CryptoResult<base::Bytes> open_parts(const Bytes32& key, const Nonce& nonce,
                                     std::span<const base::ByteView> aad_parts,
                                     base::ByteView sealed) {
  Opener opener(key, nonce, sealed);
  base::Bytes out;
  if (!opener.open(aad_parts, out)) return std::unexpected(CryptoError::DecryptionFailed);
  return out;
}

CryptoResult<base::Bytes> chacha20_poly1305_seal(const Bytes32& key, const Nonce& nonce,
                                                 base::ByteView aad, base::ByteView plaintext) {
  const base::ByteView parts[] = {aad};
  return seal_parts(key, nonce, parts, plaintext);
}

CryptoResult<base::Bytes> chacha20_poly1305_open(const Bytes32& key, const Nonce& nonce,
                                                 base::ByteView aad, base::ByteView sealed) {
  const base::ByteView parts[] = {aad};
  return open_parts(key, nonce, parts, sealed);
}

}  // namespace velomink::crypto::primitives
