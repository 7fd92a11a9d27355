// The channel composition: labels, proofs, key derivation and sealing, pinned by golden values
// that were computed by a separate implementation of the same layouts, and re-derived here
// from the bare primitives.
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/hex.hpp"

namespace velomink::crypto {
namespace {

using base::ByteView;
using testing::hex;
using testing::hex32;
using testing::to_hex;

// The result is a view, so the characters behind it must outlive its use; literals and the members
// of a living Pairing do. A literal is measured up to its first zero byte, which is why length
// fields with zeros in them are written with hex() instead.
ByteView text(std::string_view s) {
  return base::as_bytes(s);
}

// Joins the parts in list order with nothing between them. Any length field has to be passed as a
// part of its own, otherwise two different splits of the same bytes would look alike.
base::Bytes concat(std::initializer_list<ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The cast wraps modulo 256. iota32(0xc0) gives c0, c1 and so on up to df, and iota32(0xa0) gives
// a0 to bf, so the two salts of a Pairing share no byte value.
Bytes32 iota32(std::uint8_t first) {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// A CLI and an app at the moment the app has joined.
struct Pairing {
  // The golden constants below were computed for exactly these default values. A test that needs
  // another pairing changes its own copy, because an edit here would invalidate the constants.
  base::Bytes token = hex("000102030405060708090a0b0c0d0e0f");
  std::string room = "K7Q2M9XW4RT8ZP3A";
  // The two secrets are the X25519 example pair of RFC 7748, so the shared secret checked in the
  // key derivation test can be compared with the standard.
  KeyPair cli = KeyPair::from_secret(
      hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  KeyPair app = KeyPair::from_secret(
      hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  Bytes32 cli_salt = iota32(0xc0);
  Bytes32 app_salt = iota32(0xa0);

  // room_id is a view into this Pairing's room, so the inputs must not outlive the object. The
  // token enters only as its SHA-256 hash. The salts are copied, which lets a test alter them
  // without touching the Pairing.
  [[nodiscard]] SessionKeyInputs inputs_for_cli() const {
    return {.room_id = text(room),
            .own_secret = cli.secret,
            .peer_public_key = app.public_key,
            .cli_public_key = cli.public_key,
            .app_public_key = app.public_key,
            .pairing_token_sha256 = sha256(token),
            .cli_connection_salt = cli_salt,
            .app_connection_salt = app_salt};
  }
  // Only the two fields that depend on the point of view change. The public keys and salts named
  // after cli and app keep their places, because both ends must build the same HKDF salt from
  // them.
  [[nodiscard]] SessionKeyInputs inputs_for_app() const {
    SessionKeyInputs in = inputs_for_cli();
    in.own_secret = app.secret;
    in.peer_public_key = cli.public_key;
    return in;
  }
};

// Depends on the token and the room only; the proofs below also cover a role, a public key and a
// salt.
constexpr const char* kAdmission =
    "8ed7e28ed7282fdf18fe98de89ae2d4c638e9210e0c6e74392f5e7eddcb4c790";
constexpr const char* kCliProof =
    "ef747c9babb3525e2df5b5afa0c98ed20ea507ddf88836ab83c4225005bab695";
constexpr const char* kAppProof =
    "4663b985ab7de0888e4bbf81dd97838ede6f60c0848019b8e886cd1fcc445604";
// One key for each direction, both expanded from the same extracted secret with different labels.
constexpr const char* kCliToAppKey =
    "7dc5d41d5706172748ab60a294ca13783cf1623050381401af7f51962b3c3701";
constexpr const char* kAppToCliKey =
    "095c2b2b86c6401b94f6ad0cdced02ab648e496e84c31f6e9e5c974c5ec76af2";

// These bytes go into MAC messages, the HKDF salt and info, and the nonces. Changing one makes
// this end disagree with any peer that still uses the old text, so they are pinned here as
// literals rather than compared through the constants.
TEST(Labels, AreTheSharedProtocolBytes) {
  EXPECT_EQ(labels::kProtocol, "velomink-v3");
  EXPECT_EQ(labels::kAdmission, "relay-admission");
  EXPECT_EQ(labels::kConnectionSalts, "connection-salts-binding-v3");
  EXPECT_EQ(labels::kCliToAppKey, "velomink-v3 cli_to_app session key");
  EXPECT_EQ(labels::kAppToCliKey, "velomink-v3 app_to_cli session key");
  EXPECT_EQ(labels::kCliToAppNoncePrefix, "VMca");
  EXPECT_EQ(labels::kAppToCliNoncePrefix, "VMac");
}

TEST(JoinProofs, MatchGoldenValuesAndTheirPlainHmacLayout) {
  const Pairing p;
  // The room's length as four big-endian bytes: 16 characters give 00000010.
  const base::Bytes room_len = hex("00000010");
  EXPECT_EQ(to_hex(relay_admission(p.token, text(p.room))), kAdmission);
  // The protocol name and the admission label stand next to each other without a separator,
  // followed by the room's length and the room.
  EXPECT_EQ(to_hex(primitives::hmac_sha256(
                p.token, {concat({text("velomink-v3relay-admission"), room_len, text(p.room)})})),
            kAdmission);

  const Bytes32 cli_proof =
      pairing_token_proof(p.token, text(p.room), Role::cli, p.cli.public_key, p.cli_salt);
  EXPECT_EQ(to_hex(cli_proof), kCliProof);
  // The role, key and salt carry no length because their widths are fixed: both role names have
  // three bytes, and the key and salt have 32 each. Only the room varies, so only the room is
  // preceded by its length.
  EXPECT_EQ(to_hex(primitives::hmac_sha256(
                p.token, {concat({text("velomink-v3"), room_len, text(p.room), text("cli"),
                                  p.cli.public_key, p.cli_salt})})),
            kCliProof);
  EXPECT_EQ(
      to_hex(pairing_token_proof(p.token, text(p.room), Role::app, p.app.public_key, p.app_salt)),
      kAppProof);
}

// An empty room must not drop its length field. The admission message is then 11 + 15 + 4 = 30
// bytes long, and the proof message 11 + 4 + 3 + 32 + 32 = 82.
TEST(JoinProofs, EmptyRoomStillCarriesItsZeroLength) {
  const base::Bytes token = hex("00112233445566778899aabbccddeeff");
  // The parts are handed over separately here and joined beforehand in the test above. Both forms
  // describe the same message, since HMAC sees one run of bytes in list order.
  EXPECT_EQ(relay_admission(token, {}),
            primitives::hmac_sha256(token, {text("velomink-v3relay-admission"), hex("00000000")}));
  const Bytes32 key = iota32(1);
  const Bytes32 salt = iota32(2);
  EXPECT_EQ(pairing_token_proof(token, {}, Role::app, key, salt),
            primitives::hmac_sha256(
                token, {text("velomink-v3"), hex("00000000"), text("app"), key, salt}));
}

TEST(JoinProofs, VerificationChecksEveryInputAndByte) {
  const Pairing p;
  const ByteView room = text(p.room);
  const Bytes32 proof = pairing_token_proof(p.token, room, Role::app, p.app.public_key, p.app_salt);
  EXPECT_TRUE(
      verify_pairing_token_proof(p.token, room, Role::app, p.app.public_key, p.app_salt, proof));

  // The proof is bound to the role: with the same key and salt, a proof made for the app must not
  // pass as one from the CLI.
  EXPECT_NE(proof, pairing_token_proof(p.token, room, Role::cli, p.app.public_key, p.app_salt));
  EXPECT_FALSE(
      verify_pairing_token_proof(p.token, room, Role::cli, p.app.public_key, p.app_salt, proof));
  EXPECT_FALSE(
      verify_pairing_token_proof(p.token, room, Role::app, p.app.public_key, p.cli_salt, proof));
  EXPECT_FALSE(
      verify_pairing_token_proof(p.token, room, Role::app, p.cli.public_key, p.app_salt, proof));
  // This room differs from the real one in its last character only, and the token below in its
  // last byte, so a comparison or hash over a shortened input would be noticed.
  EXPECT_FALSE(verify_pairing_token_proof(p.token, text("K7Q2M9XW4RT8ZP3B"), Role::app,
                                          p.app.public_key, p.app_salt, proof));
  const base::Bytes other_token = hex("000102030405060708090a0b0c0d0e0e");
  EXPECT_FALSE(verify_pairing_token_proof(other_token, room, Role::app, p.app.public_key,
                                          p.app_salt, proof));

  // The first, an inner and the last byte each get one flipped bit, so a comparison that skips
  // either end of the proof fails here.
  for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    Bytes32 bad = proof;
    bad[i] ^= 0x80;
    EXPECT_FALSE(
        verify_pairing_token_proof(p.token, room, Role::app, p.app.public_key, p.app_salt, bad))
        << i;
  }
}

TEST(SessionKeys, MatchGoldenValuesAndTheHkdfLayout) {
  const Pairing p;
  auto keys = derive_session_keys(p.inputs_for_cli());
  ASSERT_TRUE(keys);
  EXPECT_EQ(to_hex(keys->key(Direction::cli_to_app)), kCliToAppKey);
  EXPECT_EQ(to_hex(keys->key(Direction::app_to_cli)), kAppToCliKey);

  // Re-derived from the bare primitives: extract with the 218-byte salt, one expand block each.
  const base::Bytes salt = concat({text("velomink-v3"), hex("00000010"), text(p.room),
                                   p.cli.public_key, p.app.public_key, sha256(p.token),
                                   text("connection-salts-binding-v3"), p.cli_salt, p.app_salt});
  // The fixed parts add up to 11 + 4 + 3 * 32 + 27 + 2 * 32 = 202 bytes, and the 16-byte room
  // makes 218. A wrong size stops the test here, before the key comparisons fail with less to go
  // on.
  ASSERT_EQ(salt.size(), p.room.size() + 202);
  const Bytes32 shared = primitives::x25519(p.cli.secret, p.app.public_key).value();
  EXPECT_EQ(to_hex(shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // HKDF extract is an HMAC keyed with the salt over the shared secret; swapping the two would
  // give another key.
  const Bytes32 prk = primitives::hmac_sha256(salt, {shared});
  // HKDF expand hashes the previous block, the info text and a counter byte. A 32-byte key needs
  // just the first block, so there is no previous block and the counter is 01.
  EXPECT_EQ(keys->key(Direction::cli_to_app),
            primitives::hmac_sha256(prk, {text("velomink-v3 cli_to_app session key\x01")}));
  EXPECT_EQ(keys->key(Direction::app_to_cli),
            primitives::hmac_sha256(prk, {text("velomink-v3 app_to_cli session key\x01")}));
}

TEST(SessionKeys, BothEndsAgreeAndEveryBoundInputMatters) {
  const Pairing p;
  const SessionKeys cli_keys = derive_session_keys(p.inputs_for_cli()).value();
  const SessionKeys app_keys = derive_session_keys(p.inputs_for_app()).value();
  EXPECT_EQ(cli_keys, app_keys);
  EXPECT_NE(cli_keys.key(Direction::cli_to_app), cli_keys.key(Direction::app_to_cli));

  // Plain function pointers are enough, since the lambdas below capture nothing; each one edits
  // the inputs it is given.
  struct Change {
    const char* name;
    void (*apply)(SessionKeyInputs&);
  };
  // The swap leaves the set of salt bytes the same and so tests their order. The room case
  // shortens the view to 15 characters, which alters the encoded length too, while the Pairing's
  // own string stays whole.
  const Change changes[] = {
      {"cli salt", [](SessionKeyInputs& in) { in.cli_connection_salt[0] ^= 1; }},
      {"app salt", [](SessionKeyInputs& in) { in.app_connection_salt[31] ^= 1; }},
      {"salts swapped",
       [](SessionKeyInputs& in) { std::swap(in.cli_connection_salt, in.app_connection_salt); }},
      {"token", [](SessionKeyInputs& in) { in.pairing_token_sha256[5] ^= 1; }},
      {"room", [](SessionKeyInputs& in) { in.room_id = in.room_id.first(15); }},
  };
  for (const auto& c : changes) {
    // Fresh inputs for each case keep the changes from adding up. The same change goes to both
    // ends: the keys must then differ from the original ones in both directions, yet still be
    // equal between the ends.
    SessionKeyInputs cli_in = p.inputs_for_cli();
    SessionKeyInputs app_in = p.inputs_for_app();
    c.apply(cli_in);
    c.apply(app_in);
    const SessionKeys changed = derive_session_keys(cli_in).value();
    EXPECT_NE(changed.key(Direction::cli_to_app), cli_keys.key(Direction::cli_to_app)) << c.name;
    EXPECT_NE(changed.key(Direction::app_to_cli), cli_keys.key(Direction::app_to_cli)) << c.name;
    EXPECT_EQ(derive_session_keys(app_in).value(), changed) << c.name;
  }
}

TEST(SessionKeys, AllZeroSharedSecretIsInvalidKeyMaterial) {
  const Pairing p;
  SessionKeyInputs in = p.inputs_for_cli();
  // X25519 turns a point of small order into an all-zero output whatever the secret is. Derivation
  // has to report that as an error instead of returning keys to which the own secret contributed
  // nothing.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // Only the key used in the exchange is replaced; app_public_key, which goes into the salt,
    // keeps its valid value. The failure therefore comes from the exchange itself.
    in.peer_public_key = hex32(point);
    auto keys = derive_session_keys(in);
    ASSERT_FALSE(keys) << point;
    EXPECT_EQ(keys.error(), CryptoError::InvalidKeyMaterial);
    EXPECT_EQ(to_error(keys.error()).message(), "invalid key material");
  }
}

TEST(KeyPairs, GeneratedPairsAreFreshAndConsistent) {
  const KeyPair a = KeyPair::generate();
  const KeyPair b = KeyPair::generate();
  EXPECT_NE(a.secret, b.secret);
  // Rebuilding the pair from its secret must give an equal pair, so a stored secret is enough to
  // restore both halves.
  EXPECT_EQ(a, KeyPair::from_secret(a.secret));
  EXPECT_EQ(a.public_key, primitives::x25519_public_key(a.secret));
  // Two fresh pairs agree on one shared secret.
  EXPECT_EQ(primitives::x25519(a.secret, b.public_key).value(),
            primitives::x25519(b.secret, a.public_key).value());
}

TEST(CryptoErrors, DisplayTheirTexts) {
  EXPECT_EQ(message(CryptoError::InvalidKeyMaterial), "invalid key material");
  EXPECT_EQ(message(CryptoError::EncryptionFailed), "encryption failed");
  EXPECT_EQ(message(CryptoError::DecryptionFailed), "decryption failed");
  // The added context comes first and the cause follows after a colon.
  EXPECT_EQ(
      to_error(CryptoError::EncryptionFailed).context("failed to encrypt PlainMsg").one_line(),
      "failed to encrypt PlainMsg: encryption failed");
}

TEST(Sealing, AadAndNonceLayout) {
  const char* room = "K7Q2M9XW4RT8ZP3A";
  // The sequence number has eight different bytes, so a wrong byte order would show. The direction
  // has no length field because both names are ten bytes long; the room and the kind vary and each
  // carry one, 00000011 being the 17 characters of the kind.
  EXPECT_EQ(to_hex(build_aad(text(room), Direction::cli_to_app, 0x0102030405060708,
                             text("terminal_patch_v2"))),
            "76656c6f6d696e6b2d7633"  // velomink-v3
            "00000010"
            "4b3751324d395857345254385a503341"
            "636c695f746f5f617070"  // cli_to_app
            "0102030405060708"
            "00000011"
            "7465726d696e616c5f70617463685f7632");
  // With room and kind empty, both length fields remain: 11 + 4 + 10 + 8 + 4 = 37 bytes.
  const base::Bytes empty = build_aad({}, Direction::app_to_cli, 1, {});
  EXPECT_EQ(to_hex(empty),
            "76656c6f6d696e6b2d7633"
            "00000000"
            "6170705f746f5f636c69"
            "0000000000000001"
            "00000000");
  EXPECT_EQ(empty.size(), 37u);
  // Four prefix bytes and the big-endian sequence number fill the 12-byte nonce. Nothing else
  // enters it, so a sequence number must not be used for two different messages in one direction
  // under the same keys.
  EXPECT_EQ(to_hex(build_nonce(Direction::cli_to_app, 0x0102030405060708)),
            "564d63610102030405060708");
  EXPECT_EQ(to_hex(build_nonce(Direction::app_to_cli, 1)), "564d61630000000000000001");
}

class SealingTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared. keys and room are built from p, and
  // room stays a view into it, so p has to come first.
  Pairing p;
  SessionKeys keys = derive_session_keys(p.inputs_for_cli()).value();
  ByteView room = text(p.room);
  const base::Bytes plaintext = hex("81a9686561727462656174c0");
};

TEST_F(SealingTest, SealedFrameMatchesGoldenAndOpens) {
  auto sealed = encrypt(keys, Direction::cli_to_app, room, 0x0102030405060708,
                        text("terminal_patch_v2"), plaintext);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed), "4bd0746723dde31f59df6632be0e59988bdaf29d4fe2daf902076a8f");
  // The ciphertext is as long as the plaintext and the tag adds 16 bytes, here 12 + 16 = 28.
  EXPECT_EQ(sealed->size(), plaintext.size() + 16);
  // The same frame from the bare AEAD with the spelled-out nonce and associated data.
  EXPECT_EQ(
      *sealed,
      primitives::chacha20_poly1305_seal(
          keys.key(Direction::cli_to_app), build_nonce(Direction::cli_to_app, 0x0102030405060708),
          build_aad(room, Direction::cli_to_app, 0x0102030405060708, text("terminal_patch_v2")),
          plaintext)
          .value());
  auto opened = decrypt(keys, Direction::cli_to_app, room, 0x0102030405060708,
                        text("terminal_patch_v2"), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
}

TEST_F(SealingTest, EveryBoundValueMustMatchToOpen) {
  const std::uint64_t seq = 7;
  const base::Bytes sealed =
      encrypt(keys, Direction::app_to_cli, room, seq, text("input_event_v2"), plaintext).value();
  struct Case {
    const char* name;
    Direction direction;
    std::string room;
    std::uint64_t seq;
    std::string kind;
    std::size_t flip;  // index of a byte to change, or npos
  };
  constexpr auto none = std::string::npos;
  // Each case departs from the sealed frame in one value only, so its failure can be put down to
  // that value. Index 0 lies in the ciphertext, while the last index lies in the tag, which ends
  // the frame.
  const Case cases[] = {
      {"room", Direction::app_to_cli, "K7Q2M9XW4RT8ZP3B", seq, "input_event_v2", none},
      {"direction", Direction::cli_to_app, p.room, seq, "input_event_v2", none},
      {"sequence number", Direction::app_to_cli, p.room, seq + 1, "input_event_v2", none},
      {"kind", Direction::app_to_cli, p.room, seq, "render_ack_v2", none},
      {"first ciphertext byte", Direction::app_to_cli, p.room, seq, "input_event_v2", 0},
      {"last tag byte", Direction::app_to_cli, p.room, seq, "input_event_v2", sealed.size() - 1},
  };
  for (const auto& c : cases) {
    // Every case starts from an untouched copy, so a flipped byte does not carry over into the
    // next one.
    base::Bytes frame = sealed;
    if (c.flip != none) frame[c.flip] ^= 0x01;
    auto r = decrypt(keys, c.direction, text(c.room), c.seq, text(c.kind), frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CryptoError::DecryptionFailed) << c.name;
  }
  // Keys of another pairing do not open it either.
  Pairing other;
  other.app_salt[0] ^= 1;
  const SessionKeys other_keys = derive_session_keys(other.inputs_for_cli()).value();
  EXPECT_FALSE(
      decrypt(other_keys, Direction::app_to_cli, room, seq, text("input_event_v2"), sealed));
  // The original values still open the original frame, which shows that the refusals above come
  // from the changed values and that failed attempts leave the keys usable.
  EXPECT_TRUE(decrypt(keys, Direction::app_to_cli, room, seq, text("input_event_v2"), sealed));
}

TEST_F(SealingTest, DirectionsUseTheirOwnKeysAndNonces) {
  // Swapping the keys cannot make a frame open in the other direction: the nonce differs too.
  SessionKeys swapped;
  // After the exchange, app_to_cli selects the very key that sealed the frame. The frame must
  // still be refused, because the direction is also part of the nonce and the associated data.
  swapped.keys = {keys.keys[1], keys.keys[0]};
  const base::Bytes sealed =
      encrypt(keys, Direction::cli_to_app, room, 3, text("heartbeat"), plaintext).value();
  EXPECT_FALSE(decrypt(keys, Direction::app_to_cli, room, 3, text("heartbeat"), sealed));
  EXPECT_FALSE(decrypt(swapped, Direction::app_to_cli, room, 3, text("heartbeat"), sealed));
  EXPECT_NE(sealed,
            encrypt(keys, Direction::app_to_cli, room, 3, text("heartbeat"), plaintext).value());
}

TEST_F(SealingTest, TagOnlyFramesAndShortFrames) {
  const base::Bytes empty =
      encrypt(keys, Direction::cli_to_app, room, 1, text("heartbeat"), {}).value();
  // An empty message is still authenticated: its frame is the bare 16-byte tag.
  ASSERT_EQ(empty.size(), 16u);
  auto opened = decrypt(keys, Direction::cli_to_app, room, 1, text("heartbeat"), empty);
  // Success with an empty plaintext has to stay distinct from failure, so the result is checked
  // before its contents.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // A frame below 16 bytes has no room for a tag. Its plaintext length, 15 - 16 in unsigned
  // arithmetic, would wrap to a huge number, so the length has to be tested before it is
  // subtracted.
  const ByteView fifteen = ByteView(empty).first(15);
  auto r = decrypt(keys, Direction::cli_to_app, room, 1, text("heartbeat"), fifteen);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_error(r.error()).message(), "decryption failed");
  EXPECT_FALSE(decrypt(keys, Direction::cli_to_app, room, 1, text("heartbeat"), {}));
}

TEST_F(SealingTest, SealingIntoACallersBufferOrInPlaceGivesTheSameFrame) {
  // 200 bytes are three whole 64-byte blocks and eight bytes more, while the fixture's 12-byte
  // plaintext stays inside one block.
  const base::Bytes long_text(200, 0x3c);  // several ChaCha20 blocks
  for (const base::Bytes& pt : {plaintext, long_text}) {
    const base::Bytes want =
        encrypt(keys, Direction::cli_to_app, room, 5, text("terminal_patch_v2"), pt).value();
    // The output must have exactly the frame's size, 28 or 216 bytes here. The 0xee filling makes
    // any byte left unwritten show up in the comparison.
    base::Bytes out(pt.size() + 16, 0xee);
    ASSERT_TRUE(
        encrypt_into(keys, Direction::cli_to_app, room, 5, text("terminal_patch_v2"), pt, out));
    EXPECT_EQ(out, want);
    base::Bytes in_place = pt;
    // The buffer grows before the view of its plaintext is taken, since resizing may move the
    // storage and leave an earlier view dangling. Input and output then start at the same address,
    // with the tag going into the added 16 bytes.
    in_place.resize(pt.size() + 16);
    ASSERT_TRUE(encrypt_into(keys, Direction::cli_to_app, room, 5, text("terminal_patch_v2"),
                             ByteView(in_place).first(pt.size()), in_place));
    EXPECT_EQ(in_place, want);
  }
  // A buffer of another size is refused and left as it was.
  for (std::size_t size : {plaintext.size() + 15, plaintext.size() + 17}) {
    // The right size is 28, so 27 and 29 are tried: one byte too few and one too many.
    base::Bytes out(size, 0xee);
    auto r = encrypt_into(keys, Direction::cli_to_app, room, 5, text("heartbeat"), plaintext, out);
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), CryptoError::EncryptionFailed);
    EXPECT_EQ(out, base::Bytes(size, 0xee));
  }
}

TEST_F(SealingTest, KindTrialOpensOnlyTheSealedKindAsOftenAsAsked) {
  const base::Bytes pt(300, 0x5b);
  const base::Bytes sealed =
      encrypt(keys, Direction::app_to_cli, room, 9, text("input_event_v2"), pt).value();
  KindTrial trial(keys, Direction::app_to_cli, room, 9, sealed);
  base::Bytes out(1000, 0xcc);  // a kept buffer, longer than the message
  // A kind that does not match must leave the caller's buffer alone, both its length and its
  // contents, so that the same buffer can serve the next attempt.
  EXPECT_FALSE(trial.open(text("terminal_patch_v2"), out));
  EXPECT_EQ(out, base::Bytes(1000, 0xcc));
  // On success the buffer takes the size of the message: it shrinks from 1000 to 300 bytes here
  // and grows from 10 to 300 further down.
  ASSERT_TRUE(trial.open(text("input_event_v2"), out));
  EXPECT_EQ(out, pt);
  // Asked again: once the keystream has been used, and once another message has keyed the
  // thread's stream in between (another trial alive at the same time, too).
  out.assign(10, 0);
  ASSERT_TRUE(trial.open(text("input_event_v2"), out));
  EXPECT_EQ(out, pt);
  const base::Bytes other =
      encrypt(keys, Direction::cli_to_app, room, 1, text("heartbeat"), base::Bytes(90, 1)).value();
  // From here on two trials with different directions, sequence numbers and frames are used in
  // turn. Each must go on opening its own frame, whichever of them was used last.
  KindTrial other_trial(keys, Direction::cli_to_app, room, 1, other);
  ASSERT_TRUE(trial.open(text("input_event_v2"), out));
  EXPECT_EQ(out, pt);
  base::Bytes other_out;
  ASSERT_TRUE(other_trial.open(text("heartbeat"), other_out));
  EXPECT_EQ(other_out, base::Bytes(90, 1));
  // Having opened once does not loosen the check: another kind is still refused afterwards.
  EXPECT_FALSE(other_trial.open(text("input_event_v2"), other_out));

  // Shorter than a tag: no kind opens it.
  KindTrial short_trial(keys, Direction::app_to_cli, room, 9, ByteView(sealed).first(15));
  EXPECT_FALSE(short_trial.open(text("input_event_v2"), out));
}

TEST_F(SealingTest, PlaintextBeyondTheAeadLimitIsRefusedUnread) {
  // An inaccessible reservation one byte past the limit: any read of it would crash the test.
  const std::size_t len = primitives::kMaxAeadPlaintext + 1;
  // PROT_NONE makes every access fault, and MAP_NORESERVE asks for no swap space to back the
  // range, so this claims address space rather than memory.
  void* area = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) GTEST_SKIP() << "cannot reserve address space";
  const ByteView huge(static_cast<const std::uint8_t*>(area), len);
  auto r = encrypt(keys, Direction::cli_to_app, room, 1, text("heartbeat"), huge);
  // The mapping is released before the first assertion, because a failing ASSERT returns from the
  // test at once. The result does not refer to the mapping, so it can be examined afterwards.
  munmap(area, len);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CryptoError::EncryptionFailed);
  EXPECT_EQ(to_error(r.error()).message(), "encryption failed");
}

TEST_F(SealingTest, ThreadsSealAndOpenIndependently) {
  // Every thread keeps its own keyed contexts; interleaved use must never mix them up.
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::vector<SessionKeys> thread_keys;
  for (int t = 0; t < kThreads; ++t) {
    Pairing q;
    // The first salt byte becomes 0 to 3, which gives every thread different keys. A context taken
    // from another thread would then produce a different frame.
    q.cli_salt[0] = static_cast<std::uint8_t>(t);
    thread_keys.push_back(derive_session_keys(q.inputs_for_cli()).value());
  }
  // The reference frames come from the bare primitive, not from encrypt, so a mix-up there cannot
  // hide in both sides of the comparison. Plaintexts run from 0 to 199 * 7 = 1393 bytes, covering
  // empty, partial and many-block messages.
  auto expected = [&](int t, int i) {
    base::Bytes pt(static_cast<std::size_t>(i * 7), static_cast<std::uint8_t>(t));
    return primitives::chacha20_poly1305_seal(
               thread_keys[t].key(Direction::cli_to_app), build_nonce(Direction::cli_to_app, i),
               build_aad(room, Direction::cli_to_app, i, text("terminal_patch_v2")), pt)
        .value();
  };
  // All expected frames are ready before the first thread starts; the threads only read them, so
  // they need no lock.
  std::vector<std::vector<base::Bytes>> want(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kMessages; ++i) want[t].push_back(expected(t, i));
  }
  // Each thread writes its own element only, and distinct int elements may be written at the same
  // time without a data race.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    // Everything else is captured by reference, which holds because the threads are joined before
    // those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        base::Bytes pt(static_cast<std::size_t>(i * 7), static_cast<std::uint8_t>(t));
        auto s =
            encrypt(thread_keys[t], Direction::cli_to_app, room, i, text("terminal_patch_v2"), pt);
        // If sealing failed there is no frame to open, so an error takes its place and *s is not
        // read.
        auto o = s ? decrypt(thread_keys[t], Direction::cli_to_app, room, i,
                             text("terminal_patch_v2"), *s)
                   : CryptoResult<base::Bytes>(std::unexpected(CryptoError::EncryptionFailed));
        // The order of the tests matters: each result is checked before it is dereferenced, and ||
        // stops at the first failure.
        if (!s || *s != want[t][i] || !o || *o != pt) ++failures[t];
      }
    });
  }
  // Joining comes before the counters are read; without it the reads would race with the threads'
  // writes.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace velomink::crypto
