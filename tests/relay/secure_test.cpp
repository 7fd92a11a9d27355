// The pairing handshake: the exact join frame, the app's side agreeing on the keys, and every
// refusal of a peer_joined with its text.
#include "relay/secure/secure.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"

namespace velomink::relay::secure {
namespace {

using base::Bytes;
using crypto::Bytes32;
using protocol::OuterFrame;

// A literal that isn't valid hex fails the running test and gives empty bytes, so the caller
// carries on without reading an empty optional.
Bytes hx(std::string_view text) {
  auto b = base::hex_decode(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}
// Copies only when the text decodes to exactly 32 bytes, which keeps the copy inside `out`; any
// other length leaves the array all zero.
Bytes32 hx32(std::string_view text) {
  const Bytes b = hx(text);
  Bytes32 out{};
  if (b.size() == out.size()) std::copy(b.begin(), b.end(), out.begin());
  return out;
}
// Gives 32 consecutive byte values, so 0xc0 yields 0xc0 to 0xdf; the cast wraps past 0xff back to
// 0.
Bytes32 iota32(std::uint8_t first) {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}
// MessagePack fixstr, and a 32-byte array written as an array of integers.
Bytes str(std::string_view s) {
  // A fixstr holds its length in the low five bits of the marker, so `s` may be at most 31 bytes
  // long. "role" gives 0xa4, and "supports_join_accepted", with 22 bytes, gives 0xb6.
  Bytes b{static_cast<std::uint8_t>(0xa0 | s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
Bytes int_array32(const Bytes32& k) {
  // 0xdc marks an array with a 16-bit big-endian length, here 0x0020, which is 32 elements.
  Bytes b = hx("dc0020");
  for (std::uint8_t v : k) {
    // MessagePack writes an integer below 0x80 as the byte itself, while larger ones need the
    // uint8 marker 0xcc first. The bytes 85 20 therefore become cc 85 20, and the encoded size
    // depends on the values.
    if (v >= 0x80) b.push_back(0xcc);
    b.push_back(v);
  }
  return b;
}
// The parts are joined in the order given, so an expected frame can be written field by field in
// wire order.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The RFC 7748 key pairs as CLI and app, with the proofs and keys the crypto library's golden
// values give for this room, token and these salts.
constexpr std::string_view kRoom = "K7Q2M9XW4RT8ZP3A";
// These expected values belong to the fixed inputs in Pairing. Changing a secret there changes the
// public key, and with it the proof and both session keys, so inputs and expected values must be
// changed together.
constexpr const char* kCliPublic =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kAdmission =
    "8ed7e28ed7282fdf18fe98de89ae2d4c638e9210e0c6e74392f5e7eddcb4c790";
constexpr const char* kCliProof =
    "ef747c9babb3525e2df5b5afa0c98ed20ea507ddf88836ab83c4225005bab695";
constexpr const char* kAppProof =
    "4663b985ab7de0888e4bbf81dd97838ede6f60c0848019b8e886cd1fcc445604";
constexpr const char* kCliToAppKey =
    "7dc5d41d5706172748ab60a294ca13783cf1623050381401af7f51962b3c3701";
constexpr const char* kAppToCliKey =
    "095c2b2b86c6401b94f6ad0cdced02ab648e496e84c31f6e9e5c974c5ec76af2";

struct Pairing {
  Bytes token = hx("000102030405060708090a0b0c0d0e0f");
  // Both pairs are built from fixed secrets because the join bytes, proofs and session keys are
  // compared with constants; generated pairs would differ on each run.
  crypto::KeyPair cli = crypto::KeyPair::from_secret(
      hx32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  crypto::KeyPair app = crypto::KeyPair::from_secret(
      hx32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  // The two salts share no byte value (0xc0 to 0xdf and 0xa0 to 0xbf), so mixing them up changes
  // the derived keys and shows in the comparisons.
  Bytes32 cli_salt = iota32(0xc0);
  Bytes32 app_salt = iota32(0xa0);

  // Each call builds a new handshake from the same inputs, with no accepted peer yet.
  [[nodiscard]] CliSecureHandshake handshake() const {
    return CliSecureHandshake(std::string(kRoom), token, cli, cli_salt);
  }
  // What the app sends (through the relay) when it joins with `salt`.
  [[nodiscard]] OuterFrame peer_joined(const Bytes32& salt) const {
    // The proof is computed over the same salt that the frame carries, so the result is acceptable
    // for whatever salt is passed. Tests that want a refusal alter the frame afterwards.
    return OuterFrame{
        OuterFrame::PeerJoined{protocol::Role::App, app.public_key,
                               crypto::pairing_token_proof(token, base::as_bytes(kRoom),
                                                           crypto::Role::app, app.public_key, salt),
                               salt}};
  }
  // The keys the app derives on its side: its own secret and the CLI's public key.
  [[nodiscard]] crypto::SessionKeys app_side_keys(const Bytes32& cli_s,
                                                  const Bytes32& app_s) const {
    // Only `own_secret` and `peer_public_key` are seen from the app's side. The public keys and
    // salts labelled cli and app keep those places on both ends, otherwise the two derivations
    // would not agree.
    return crypto::derive_session_keys({.room_id = base::as_bytes(kRoom),
                                        .own_secret = app.secret,
                                        .peer_public_key = cli.public_key,
                                        .cli_public_key = cli.public_key,
                                        .app_public_key = app.public_key,
                                        .pairing_token_sha256 = crypto::sha256(token),
                                        .cli_connection_salt = cli_s,
                                        .app_connection_salt = app_s})
        .value();
  }
};

// The outer result tells a refusal from success, and the inner optional tells whether the frame
// was a peer_joined at all; both must hold here. On failure it returns default keys so the test
// can go on. Accepting also records the peer, visible through `hs.peer()` even though `hs` is
// const.
crypto::SessionKeys accepted_keys(const CliSecureHandshake& hs, const OuterFrame& f) {
  auto r = hs.accept_peer_joined(f);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? **r : crypto::SessionKeys{};
}

TEST(JoinFrame, ExactBytesForFixedInputsAndStableAcrossCalls) {
  const Pairing p;
  const CliSecureHandshake hs = p.handshake();
  const OuterFrame join = secure_join_frame(hs);
  // Written out by hand so the encoder isn't checked against itself. 0x81 opens a map of one
  // entry, "join", whose value is a map of eight fields (0x88); 0xc2 is false. The order of the
  // fields is part of what is compared.
  const Bytes expected = cat({hx("81"), str("join"), hx("88"),                           //
                              str("room_id"), str(kRoom),                                //
                              str("role"), str("cli"),                                   //
                              str("device_pubkey"), int_array32(hx32(kCliPublic)),       //
                              str("pairing_token_proof"), int_array32(hx32(kCliProof)),  //
                              str("relay_admission"), int_array32(hx32(kAdmission)),     //
                              str("connection_salt"), int_array32(p.cli_salt),           //
                              str("supports_join_accepted"), hx("c2"),                   //
                              str("app_join_intent"), str("takeover")});
  auto bytes = protocol::encode_frame(join);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::hex_encode(*bytes), base::hex_encode(expected));
  // A second join must carry the same salt and proof, since the app derives its keys from the salt
  // it received.
  EXPECT_EQ(protocol::encode_frame(secure_join_frame(hs)).value(), *bytes);

  // The relay and the app can check what the join claims.
  const auto* j = join.get_if<OuterFrame::Join>();
  ASSERT_NE(j, nullptr);
  // Key, salt and proof are read from the frame itself, so this shows that a receiver who knows
  // the token and room needs nothing more to verify it.
  EXPECT_TRUE(crypto::verify_pairing_token_proof(p.token, base::as_bytes(kRoom), crypto::Role::cli,
                                                 j->device_pubkey, *j->connection_salt,
                                                 *j->pairing_token_proof));
  EXPECT_EQ(hs.connection_salt(), p.cli_salt);
}

TEST(AcceptPeerJoined, BothEndsDeriveTheSameKeysAndBothSaltsMatter) {
  const Pairing p;
  const CliSecureHandshake hs = p.handshake();
  EXPECT_FALSE(hs.peer().has_value());

  const crypto::SessionKeys keys = accepted_keys(hs, p.peer_joined(p.app_salt));
  EXPECT_EQ(base::hex_encode(keys.key(crypto::Direction::cli_to_app)), kCliToAppKey);
  EXPECT_EQ(base::hex_encode(keys.key(crypto::Direction::app_to_cli)), kAppToCliKey);
  // The app's derivation uses its own secret and the CLI's public key, so equality shows real
  // agreement and not just a repeat of the CLI's computation.
  EXPECT_EQ(keys, p.app_side_keys(p.cli_salt, p.app_salt));
  EXPECT_EQ(hs.peer(), (AcceptedPeer{p.app.public_key, p.app_salt}));
  // The golden app proof is the one the app put in its join.
  EXPECT_EQ(*p.peer_joined(p.app_salt).get_if<OuterFrame::PeerJoined>()->pairing_token_proof,
            hx32(kAppProof));

  // The same app re-joining with the same salt: the same keys.
  EXPECT_EQ(accepted_keys(hs, p.peer_joined(p.app_salt)), keys);

  // Another app salt: other keys, which the app derives too, and the peer is replaced.
  Bytes32 other_app_salt = p.app_salt;
  // A single changed bit, 0xbf to 0xbe in the last byte, must be enough to change the keys of both
  // directions.
  other_app_salt[31] ^= 1;
  const crypto::SessionKeys rejoined = accepted_keys(hs, p.peer_joined(other_app_salt));
  EXPECT_NE(rejoined.key(crypto::Direction::cli_to_app), keys.key(crypto::Direction::cli_to_app));
  EXPECT_NE(rejoined.key(crypto::Direction::app_to_cli), keys.key(crypto::Direction::app_to_cli));
  EXPECT_EQ(rejoined, p.app_side_keys(p.cli_salt, other_app_salt));
  EXPECT_EQ(hs.peer(), (AcceptedPeer{p.app.public_key, other_app_salt}));

  // Another CLI salt (another run): other keys, which the app derives from the join's salt.
  Pairing other_run = p;
  other_run.cli_salt[0] ^= 1;
  // The app's proof covers its own salt and not the CLI's, so the frame made from `p` is still
  // accepted by this second handshake.
  const CliSecureHandshake hs2 = other_run.handshake();
  const crypto::SessionKeys keys2 = accepted_keys(hs2, p.peer_joined(p.app_salt));
  EXPECT_NE(keys2.key(crypto::Direction::cli_to_app), keys.key(crypto::Direction::cli_to_app));
  EXPECT_NE(keys2.key(crypto::Direction::app_to_cli), keys.key(crypto::Direction::app_to_cli));
  // The salt is copied out before the temporary join frame is destroyed at the end of this
  // statement.
  const Bytes32 sent_salt = *secure_join_frame(hs2).get_if<OuterFrame::Join>()->connection_salt;
  EXPECT_EQ(keys2, p.app_side_keys(sent_salt, p.app_salt));
}

TEST(AcceptPeerJoined, OtherFramesGiveNothingAndChangeNothing) {
  const Pairing p;
  const CliSecureHandshake hs = p.handshake();
  // Even the CLI's own join and a relay error come back as success with no keys; an error result
  // is kept for a peer_joined that is refused.
  const OuterFrame others[] = {
      {OuterFrame::JoinAccepted{}},
      {OuterFrame::Ack{std::string(kRoom), protocol::Direction::AppToCli, 1}},
      {OuterFrame::Ping{}},
      {OuterFrame::Pong{}},
      {OuterFrame::PeerLeft{protocol::Role::App}},
      {OuterFrame::Data{std::string(kRoom), protocol::Direction::AppToCli, 1, {}, Bytes(16)}},
      secure_join_frame(hs),
      {OuterFrame::Error{"room expired", protocol::RelayErrorCode::RoomExpired}},
  };
  for (const OuterFrame& f : others) {
    // One handshake serves all the frames, so a peer recorded by mistake would also fail the
    // checks for those that follow.
    auto r = hs.accept_peer_joined(f);
    ASSERT_TRUE(r) << f.kind_name();
    EXPECT_FALSE(r->has_value()) << f.kind_name();
    EXPECT_FALSE(hs.peer().has_value()) << f.kind_name();
  }
}

TEST(AcceptPeerJoined, RefusalsInOrderWithTheirTextsLeaveThePeerUntouched) {
  const Pairing p;
  const CliSecureHandshake hs = p.handshake();
  (void)accepted_keys(hs, p.peer_joined(p.app_salt));
  // A peer is accepted before the refusals, so that clearing or replacing it would be noticed;
  // starting from an empty handshake could not show a clear.
  const AcceptedPeer accepted{p.app.public_key, p.app_salt};
  const std::string missing_salt =
      "missing connection salt: the peer's join carried a pairing proof but no per-connection "
      "salt, which "
      "protocol v3 requires. This usually means velomink-relay (or the app) is older than the "
      "per-connection-salt change and silently strips the connection_salt field. Rebuild and "
      "restart "
      "velomink-relay, and make sure the app is a v3 build, then retry.";
  const base::ByteView room = base::as_bytes(kRoom);
  const Bytes32 zero_key{};

  struct Case {
    const char* what;
    OuterFrame::PeerJoined frame;
    std::string error;
  };
  // Each case starts from a copy of a fully valid frame, so the refusal comes from the change
  // alone.
  auto joined = [&](auto change) {
    OuterFrame::PeerJoined f = *p.peer_joined(p.app_salt).get_if<OuterFrame::PeerJoined>();
    change(f);
    return f;
  };
  const Case cases[] = {
      {"role cli, checked before the proof", joined([](auto& f) {
         // With role, proof and salt all wrong, the role text must win. The case further down
         // without proof and salt then puts the proof's presence ahead of the salt's.
         f.role = protocol::Role::Cli;
         f.pairing_token_proof.reset();
         f.connection_salt.reset();
       }),
       "expected app peer, got Cli"},
      {"role cli with a valid proof", joined([](auto& f) { f.role = protocol::Role::Cli; }),
       "expected app peer, got Cli"},
      {"no proof and no salt", joined([](auto& f) {
         f.pairing_token_proof.reset();
         f.connection_salt.reset();
       }),
       "missing pairing token proof"},
      {"no proof", joined([](auto& f) { f.pairing_token_proof.reset(); }),
       "missing pairing token proof"},
      {"proof without salt", joined([](auto& f) { f.connection_salt.reset(); }), missing_salt},
      {"proof made for role cli", joined([&](auto& f) {
         // Everything but the role matches, which shows that a proof made for one end does not
         // pass for the other.
         f.pairing_token_proof = crypto::pairing_token_proof(p.token, room, crypto::Role::cli,
                                                             p.app.public_key, p.app_salt);
       }),
       "invalid pairing token proof"},
      {"proof over another salt than the one sent",
       joined([&](auto& f) { (*f.connection_salt)[3] ^= 1; }), "invalid pairing token proof"},
      {"proof for another key", joined([&](auto& f) { f.device_pubkey = p.cli.public_key; }),
       "invalid pairing token proof"},
      {"last proof byte changed", joined([](auto& f) { (*f.pairing_token_proof)[31] ^= 1; }),
       "invalid pairing token proof"},
      {"proof with another token", joined([&](auto& f) {
         // This token differs from the real one only in its last byte, 0x0e instead of 0x0f.
         f.pairing_token_proof =
             crypto::pairing_token_proof(hx("000102030405060708090a0b0c0d0e0e"), room,
                                         crypto::Role::app, p.app.public_key, p.app_salt);
       }),
       "invalid pairing token proof"},
      {"small-order key with a right proof", joined([&](auto& f) {
         // The proof is made anew for the replaced key so that the proof check passes and the
         // refusal comes from the key material. With the old proof, the case would stop at
         // "invalid pairing token proof".
         f.device_pubkey = zero_key;
         f.pairing_token_proof =
             crypto::pairing_token_proof(p.token, room, crypto::Role::app, zero_key, p.app_salt);
       }),
       "invalid key material"},
  };
  for (const Case& c : cases) {
    auto r = hs.accept_peer_joined(OuterFrame{c.frame});
    ASSERT_FALSE(r) << c.what;
    // Comparing the whole chain with a single entry also pins that no outer context is wrapped
    // around the text.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error}) << c.what;
    EXPECT_EQ(hs.peer(), accepted) << c.what;
  }
}

}  // namespace
}  // namespace velomink::relay::secure
