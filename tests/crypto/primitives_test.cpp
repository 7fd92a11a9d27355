// Published test vectors for each primitive the channel is composed of.
#include "crypto/primitives.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "crypto/hex.hpp"

namespace velomink::crypto::primitives {
namespace {

using testing::hex;
using testing::hex32;
using testing::to_hex;

// The result only views the characters, so the string behind it has to stay alive while the view
// is used.
base::ByteView text(std::string_view s) {
  return base::as_bytes(s);
}

TEST(X25519, Rfc7748ScalarMultiplicationVectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The u-coordinate's top bit is set: it must be masked, not refused.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    auto r = x25519(hex32(c.scalar), hex32(c.u));
    // Stops here on failure, because the next line dereferences the result.
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), c.out);
  }
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
  // Only the first byte is 9 and the rest are zero, which is the little-endian form of the curve's
  // base point u = 9. Scalar and point start out the same.
  Bytes32 k{9};
  Bytes32 u{9};
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519(k, u);
    ASSERT_TRUE(r);
    // The old scalar becomes the next point before the scalar is overwritten. In the other order
    // both would hold the new result and the chain would diverge from the vector.
    u = k;
    k = *r;
    // Checking the first step separately tells a wrong single multiplication from an error that
    // shows only later in the chain.
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  const Bytes32 a = hex32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Bytes32 b = hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes32 a_pub = x25519_public_key(a);
  const Bytes32 b_pub = x25519_public_key(b);
  EXPECT_EQ(to_hex(a_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(b_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must reach the same
  // value.
  EXPECT_EQ(to_hex(x25519(a, b_pub).value()), shared);
  EXPECT_EQ(to_hex(x25519(b, a_pub).value()), shared);
  // The secret is kept raw; clamping it first changes nothing.
  EXPECT_EQ(x25519_public_key(x25519_clamp(a)), a_pub);
}

TEST(X25519, ClampingClearsAndSetsTheRfcBits) {
  Bytes32 ones;
  ones.fill(0xff);
  // Clamping clears the low three bits of the first byte (ff to f8), and in the last byte clears
  // the top bit and sets the next one (ff to 7f). The 30 bytes between stay as they are, hence 60
  // digits of f.
  EXPECT_EQ(to_hex(x25519_clamp(ones)), "f8" + std::string(60, 'f') + "7f");
  // With all-zero input only the forced bit shows: the last byte becomes 40 after 31 zero bytes.
  EXPECT_EQ(to_hex(x25519_clamp(Bytes32{})), std::string(62, '0') + "40");
}

// A clamped scalar is a multiple of 8, so multiplying a point of small order by it gives an
// all-zero secret whatever the private key is. The call has to report an error instead of
// returning that value.
TEST(X25519, SmallOrderPeerKeysAreRefused) {
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  const Bytes32 secret = hex32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  for (const char* p : points) {
    auto r = x25519(secret, hex32(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), CryptoError::InvalidKeyMaterial);
  }
}

TEST(Sha256, FipsVectorsWholeAndInPiecesAndAgainAfterFinish) {
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const char* empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const char* long_one = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(to_hex(sha256({})), empty);
  EXPECT_EQ(to_hex(sha256(text("abc"))), abc);
  // One object serves the whole rest of the test, so each finish() must also reset the state for
  // the next message. The first call finishes without any update and must give the digest of empty
  // input.
  Sha256 hash;
  EXPECT_EQ(to_hex(hash.finish()), empty);
  // Cuts at 0 and at the full length make one of the two updates empty, while 1 and 31 split
  // inside a block. The message has 56 bytes, and with the padding byte and 8-byte length that
  // makes 65, so the padding spills into a second 64-byte block.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{31}, two_blocks.size()}) {
    hash.update(text(std::string_view(two_blocks).substr(0, cut)));
    hash.update(text(std::string_view(two_blocks).substr(cut)));
    EXPECT_EQ(to_hex(hash.finish()), long_one) << cut;
  }
  hash.update(text("abc"));
  EXPECT_EQ(to_hex(hash.finish()), abc);
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    base::Bytes key;
    base::Bytes data;
    const char* mac;
  };
  // At 131 bytes the key is longer than SHA-256's 64-byte block, so HMAC must hash it before use.
  const base::Bytes big_key(131, 0xaa);
  const Case cases[] = {
      {base::Bytes(20, 0x0b), base::to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {base::to_bytes("Jefe"), base::to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {base::Bytes(20, 0xaa), base::Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), base::Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {big_key, base::to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       base::to_bytes("This is a test using a larger than block-size key and a larger than "
                      "block-size data. The key needs to be hashed before being used by the "
                      "HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(hmac_sha256(c.key, {c.data})), c.mac);
    // Split messages are MACed as their concatenation.
    const base::ByteView d(c.data);
    // The empty middle part must add nothing to the MAC. Taking the first 3 bytes needs data at
    // least that long; the shortest here, "Hi There", has 8.
    EXPECT_EQ(to_hex(hmac_sha256(c.key, {d.first(3), {}, d.subspan(3)})), c.mac);
  }
}

TEST(HkdfSha256, Rfc5869Vectors) {
  struct Case {
    base::Bytes ikm;
    base::Bytes salt;
    base::Bytes info;
    const char* prk;
    const char* okm;
  };
  // The upper bound is exclusive and an int, since 0x100 does not fit in a byte: range(0xb0,
  // 0x100) yields 80 bytes ending in ff.
  auto range = [](int from, int to) {
    base::Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  const Case cases[] = {
      {base::Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {base::Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt goes first here, although the cases list the input key material first.
    const Bytes32 prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk), c.prk);
    // Expand fills the buffer it is given, so the buffer's size sets the output length. The first
    // case's 84 hex digits ask for 42 bytes, which takes two 32-byte hash blocks with the second
    // cut short.
    base::Bytes okm(std::string_view(c.okm).size() / 2);
    ASSERT_TRUE(hkdf_sha256_expand(prk, c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
  }
  // HKDF numbers its blocks with one byte, which caps the output at 255 * 32 = 8160 bytes. This
  // asks for 8161 and must be refused.
  base::Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256_expand(Bytes32{}, {}, too_long));
}

// These constants are built before any test runs, so a malformed literal would throw during
// start-up and end the whole program rather than fail one test.
const Bytes32 kRfcKey = hex32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const Nonce kRfcNonce = testing::hex_array<12>("070000004041424344454647");
const base::Bytes kRfcAad = hex("50515253c0c1c2c3c4c5c6c7");
const std::string_view kRfcPlaintext =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
// The ciphertext is as long as the plaintext, and the last row is the 16-byte tag appended to it.
const char* const kRfcSealed =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da9272"
    "8b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831"
    "d7bc3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
  auto sealed = chacha20_poly1305_seal(kRfcKey, kRfcNonce, kRfcAad, text(kRfcPlaintext));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed), kRfcSealed);

  auto opened = chacha20_poly1305_open(kRfcKey, kRfcNonce, kRfcAad, hex(kRfcSealed));
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::as_chars(*opened), kRfcPlaintext);

  // The associated data split into parts authenticates the same.
  const base::ByteView aad(kRfcAad);
  // The 12 bytes are split into 5, 0 and 7. Poly1305 input is padded to 16 bytes once, after all
  // the associated data, so padding each part separately would give another tag.
  const base::ByteView parts[] = {aad.first(5), {}, aad.subspan(5)};
  EXPECT_EQ(to_hex(seal_parts(kRfcKey, kRfcNonce, parts, text(kRfcPlaintext)).value()), kRfcSealed);
}

TEST(ChaCha20Poly1305, AnyChangedByteFailsToOpen) {
  const base::Bytes good = hex(kRfcSealed);
  // The loop runs over the ciphertext and the appended tag alike, so a flipped bit in either must
  // be caught.
  for (std::size_t i = 0; i < good.size(); ++i) {
    // A fresh copy each time keeps the damage to a single byte.
    base::Bytes bad = good;
    bad[i] ^= 0x01;
    auto r = chacha20_poly1305_open(kRfcKey, kRfcNonce, kRfcAad, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), CryptoError::DecryptionFailed);
  }
  // Here the sealed bytes are intact and only the associated data differs, which must be enough to
  // fail.
  base::Bytes bad_aad = kRfcAad;
  bad_aad.back() ^= 0x80;
  EXPECT_FALSE(chacha20_poly1305_open(kRfcKey, kRfcNonce, bad_aad, good));
  EXPECT_FALSE(chacha20_poly1305_open(kRfcKey, kRfcNonce, kRfcAad,
                                      base::ByteView(good).first(good.size() - 1)));
}

// OpenSSL's own one-call AEAD, to check the composed seal and open at every padding boundary.
base::Bytes reference_seal(const Bytes32& key, const Nonce& nonce, base::ByteView aad,
                           base::ByteView pt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The extra 16 bytes hold the tag, matching the layout of the sealed output under test.
  base::Bytes out(pt.size() + 16);
  int n = 0;
  // These checks are EXPECT because a fatal assertion cannot be used in a function that returns a
  // value. It also means the context is still freed after a failed step.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  // A null output pointer tells OpenSSL that the input is associated data, which has to go in
  // before the plaintext. Empty input is skipped, as its data pointer may be null.
  if (!aad.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  }
  if (!pt.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
  }
  // Finalizing must precede reading the tag. ChaCha20 is a stream cipher, so this step writes no
  // further bytes and the tag can start right after the ciphertext.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(ChaCha20Poly1305, MatchesTheLibraryAeadAcrossLengths) {
  // The fixed seed makes every run use the same inputs, so a failing length pair can be
  // reproduced.
  std::mt19937 rng(11);
  auto random_bytes = [&](std::size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // The lengths sit on and beside the 16-byte Poly1305 block and multiples of the 64-byte ChaCha20
  // block, with larger sizes for long runs. With 14 values in each list, 196 pairs are tried.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 4097, 70'000};
  for (std::size_t pt_len : lengths) {
    for (std::size_t aad_len : {0, 1, 3, 4, 7, 8, 15, 16, 17, 24, 31, 32, 33, 45}) {
      // The trip through hex turns a variable-length buffer into the fixed-size key type, with its
      // length checked.
      const Bytes32 key = hex32(to_hex(random_bytes(32)));
      const Nonce nonce = testing::hex_array<12>(to_hex(random_bytes(12)));
      const base::Bytes aad = random_bytes(aad_len);
      const base::Bytes pt = random_bytes(pt_len);
      const base::Bytes expected = reference_seal(key, nonce, aad, pt);
      EXPECT_EQ(chacha20_poly1305_seal(key, nonce, aad, pt).value(), expected)
          << pt_len << "/" << aad_len;
      // Opening starts from OpenSSL's output, not from our own seal, so a mistake shared by seal
      // and open cannot cancel itself out.
      EXPECT_EQ(chacha20_poly1305_open(key, nonce, aad, expected).value(), pt)
          << pt_len << "/" << aad_len;
    }
  }
}

// Uses the one-shot function alone, so a failure here does not depend on how an incremental hash
// is split or reused.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velomink::crypto::primitives
