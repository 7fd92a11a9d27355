// The sealed session: sequence numbers, the size limit, the silent-drop rule, stale, replayed
// and skipped frames, the nonce and direction checks, the kind trial, compression and the
// largest sequence number. Frames that the session itself cannot produce are sealed here by
// hand with the crypto primitives, as a peer or a hostile relay could.
#include "relay/secure/secure_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "protocol/compression.hpp"
#include "protocol/encoded_len.hpp"
#include "relay/secure/secure.hpp"

namespace velomink::relay::secure {
namespace {

using base::Bytes;
using protocol::Direction;
using protocol::OuterFrame;
using protocol::PlainMsg;

constexpr std::size_t kLimit = 1'048'576;
constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
const std::string kRoom = "K7Q2M9XW4RT8ZP3A";

crypto::SessionKeys test_keys() {
  crypto::SessionKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.keys[0][i] = static_cast<std::uint8_t>(i * 7 + 1);
    k.keys[1][i] = static_cast<std::uint8_t>(i * 13 + 2);
  }
  return k;
}

PlainMsg input_event(std::uint64_t seq, std::size_t size = 3) {
  return PlainMsg{protocol::InputEventV2{"s1", seq, Bytes(size, 'x')}};
}
PlainMsg resize_ack(std::uint64_t seq) {
  return PlainMsg{protocol::ResizeAckV2{seq}};
}

OuterFrame decoded_frame(const Bytes& wire) {
  auto f = protocol::decode_frame(wire);
  EXPECT_TRUE(f) << f.error().text();
  return f.value_or(OuterFrame{OuterFrame::Ping{}});
}
const OuterFrame::Data& data_of(const OuterFrame& f) {
  return *f.get_if<OuterFrame::Data>();
}

// A data frame sealed by hand: `payload` under `kind`, with the nonce of (direction, seq).
OuterFrame hand_sealed(Direction d, std::uint64_t seq, std::string_view kind, const Bytes& payload,
                       const std::string& room = kRoom) {
  const crypto::Direction cd = to_crypto(d);
  auto sealed =
      crypto::encrypt(test_keys(), cd, base::as_bytes(room), seq, base::as_bytes(kind), payload);
  EXPECT_TRUE(sealed);
  return OuterFrame{
      OuterFrame::Data{room, d, seq, crypto::build_nonce(cd, seq), sealed.value_or(Bytes{})}};
}
OuterFrame hand_sealed(Direction d, std::uint64_t seq, const PlainMsg& m) {
  return hand_sealed(d, seq, m.kind_name(), protocol::serialize(m).value());
}
// A frame whose ciphertext opens under no kind.
OuterFrame garbage(Direction d, std::uint64_t seq) {
  return OuterFrame{
      OuterFrame::Data{kRoom, d, seq, crypto::build_nonce(to_crypto(d), seq), Bytes(40, 0xab)}};
}

std::optional<PlainMsg> opened(SecureSession& s, const OuterFrame& f) {
  auto r = s.decode(f);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}
std::string refusal(SecureSession& s, const OuterFrame& f) {
  auto r = s.decode(f);
  if (r) return *r ? "<opened>" : "<dropped>";
  return r.error().message();
}

// The program's two sessions and the app's sealing one.
struct Ends {
  SecureSession cli_out{kRoom, test_keys()};
  SecureSession cli_in{kRoom, test_keys()};
  SecureSession app{kRoom, test_keys(), protocol::Role::App};

  // The next app frame, as the program's input session receives it.
  OuterFrame from_app(const PlainMsg& m) {
    auto wire = app.encode_wire(Direction::AppToCli, m, kLimit);
    EXPECT_TRUE(wire) << wire.error().message();
    return decoded_frame(wire.value_or(Bytes{}));
  }
  void open_one() { ASSERT_TRUE(opened(cli_in, from_app(resize_ack(1)))); }
};

TEST(SecureSession, SealsInSequenceFromOneAndTheAppOpens) {
  Ends e;
  std::set<crypto::Nonce> nonces;
  for (std::uint64_t i = 1; i <= 300; ++i) {
    auto wire = e.cli_out.encode_wire(Direction::CliToApp, input_event(i), kLimit);
    ASSERT_TRUE(wire) << wire.error().message();
    const OuterFrame f = decoded_frame(*wire);
    const auto& d = data_of(f);
    EXPECT_EQ(d.seq, i);
    EXPECT_EQ(d.direction, Direction::CliToApp);
    EXPECT_EQ(d.room_id, kRoom);
    EXPECT_EQ(d.nonce, crypto::build_nonce(crypto::Direction::cli_to_app, i));
    EXPECT_TRUE(nonces.insert(d.nonce).second) << "nonce repeated at " << i;
    auto m = opened(e.app, f);
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(*m, input_event(i));
  }
  EXPECT_EQ(e.cli_out.counters().send_seq[0], 301u);
  EXPECT_EQ(e.cli_out.counters().send_seq[1], 1u);
  EXPECT_EQ(e.app.counters().recv_seq[0], 301u);

  // The other direction has its own numbers and nonce prefix.
  const OuterFrame back = e.from_app(resize_ack(9));
  EXPECT_EQ(data_of(back).seq, 1u);
  EXPECT_FALSE(nonces.contains(data_of(back).nonce));
  EXPECT_EQ(opened(e.cli_in, back), resize_ack(9));
}

TEST(SecureSession, FrameOverTheLimitIsRefusedWithoutUsingASequenceNumber) {
  SecureSession s(kRoom, test_keys());
  const PlainMsg big = input_event(1, 5000);
  const std::size_t payload = protocol::plain_msg_encoded_len(big);
  const std::size_t exact = protocol::outer_data_frame_encoded_len(
      kRoom, Direction::CliToApp, 1, crypto::build_nonce(crypto::Direction::cli_to_app, 1),
      payload + crypto::kTagSize);

  auto refused = s.encode_wire(Direction::CliToApp, big, exact - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("encoded relay frame exceeds {} bytes: {}", exact - 1, exact));
  EXPECT_EQ(s.counters().send_seq[0], 1u);

  auto fits = s.encode_wire(Direction::CliToApp, big, exact);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), exact);
  EXPECT_EQ(data_of(decoded_frame(*fits)).seq, 1u);
  EXPECT_EQ(s.counters().send_seq[0], 2u);
}

TEST(SecureSession, SilentDropsOnlyBeforeTheFirstGoodFrame) {
  Ends e;
  for (std::uint32_t i = 0; i < kMaxSilentDrops; ++i)
    ASSERT_EQ(refusal(e.cli_in, garbage(Direction::AppToCli, 1 + i)), "<dropped>") << i;
  EXPECT_EQ(e.cli_in.counters().dropped[1], 128u);
  EXPECT_EQ(refusal(e.cli_in, garbage(Direction::AppToCli, 500)),
            "failed to decrypt secure data frame");
  // Failures leave the sequence state alone: the app's first frame still opens.
  EXPECT_EQ(e.cli_in.counters().recv_seq[1], 1u);
  EXPECT_EQ(opened(e.cli_in, e.from_app(resize_ack(1))), resize_ack(1));

  Ends fresh;
  fresh.open_one();
  EXPECT_EQ(refusal(fresh.cli_in, garbage(Direction::AppToCli, 2)),
            "failed to decrypt secure data frame");
  EXPECT_EQ(fresh.cli_in.counters().dropped[1], 0u);
}

TEST(SecureSession, StaleReplayedAndSkippedFrames) {
  Ends e;
  std::vector<OuterFrame> frames;
  for (std::uint64_t i = 1; i <= 6; ++i) frames.push_back(e.from_app(resize_ack(i)));

  // Once a frame has opened, a replay or an older frame is an error.
  ASSERT_TRUE(opened(e.cli_in, frames[1]));  // seq 2
  EXPECT_EQ(refusal(e.cli_in, frames[1]), "unexpected secure data sequence: got 2, expected 3");
  EXPECT_EQ(refusal(e.cli_in, frames[0]), "unexpected secure data sequence: got 1, expected 3");
  // A forward gap is accepted; the numbers skipped are stale from then on.
  EXPECT_EQ(opened(e.cli_in, frames[4]), resize_ack(5));
  EXPECT_EQ(refusal(e.cli_in, frames[2]), "unexpected secure data sequence: got 3, expected 6");
  EXPECT_EQ(refusal(e.cli_in, frames[3]), "unexpected secure data sequence: got 4, expected 6");
  EXPECT_EQ(opened(e.cli_in, frames[5]), resize_ack(6));

  // Before any frame has opened, a stale frame counts against the silent drops.
  SecureSession replayed(kRoom, test_keys(), protocol::Role::Cli,
                         SecureCounters{{1, 1}, {1, 5}, {0, 0}, {false, false}});
  EXPECT_EQ(refusal(replayed, frames[0]), "<dropped>");
  EXPECT_EQ(replayed.counters().dropped[1], 1u);
  EXPECT_EQ(replayed.counters().recv_seq[1], 5u);
}

TEST(SecureSession, NonceAndDirectionChecks) {
  Ends e;
  e.open_one();
  // The nonce of the other direction, or of another sequence number.
  OuterFrame f = e.from_app(resize_ack(2));
  auto& d = std::get<OuterFrame::Data>(f.value);
  d.nonce = crypto::build_nonce(crypto::Direction::cli_to_app, d.seq);
  EXPECT_EQ(refusal(e.cli_in, f), "secure data nonce does not match direction and sequence");
  d.nonce = crypto::build_nonce(crypto::Direction::app_to_cli, d.seq + 1);
  EXPECT_EQ(refusal(e.cli_in, f), "secure data nonce does not match direction and sequence");
  EXPECT_EQ(decode_secure_data(d, test_keys()).error().message(),
            "secure data nonce does not match direction and sequence");

  // The program's input session opens only the app's direction; until that direction has
  // opened a frame, such frames are dropped silently.
  SecureSession cli_in(kRoom, test_keys());
  const OuterFrame own = hand_sealed(Direction::CliToApp, 1, resize_ack(1));
  EXPECT_TRUE(decode_secure_data(data_of(own), test_keys()));
  EXPECT_EQ(refusal(cli_in, own), "<dropped>");
  EXPECT_EQ(cli_in.counters().dropped[0], 1u);
  SecureSession opened_once(kRoom, test_keys(), protocol::Role::Cli,
                            SecureCounters{{1, 1}, {1, 1}, {0, 0}, {true, true}});
  EXPECT_EQ(refusal(opened_once, own), "unexpected secure data direction");

  // The room, direction and sequence number are bound into the seal: a relay that rewrites
  // them (and the nonce to match) gets a frame that opens under no kind.
  OuterFrame moved = e.from_app(resize_ack(3));
  std::get<OuterFrame::Data>(moved.value).room_id = "K7Q2M9XW4RT8ZP3B";
  EXPECT_EQ(refusal(e.cli_in, moved), "failed to decrypt secure data frame");
  OuterFrame renumbered = e.from_app(resize_ack(4));
  auto& rd = std::get<OuterFrame::Data>(renumbered.value);
  rd.seq += 1;
  rd.nonce = crypto::build_nonce(crypto::Direction::app_to_cli, rd.seq);
  EXPECT_EQ(refusal(e.cli_in, renumbered), "failed to decrypt secure data frame");
}

TEST(SecureSession, NonDataFramesGiveNothing) {
  Ends e;
  for (const OuterFrame& f :
       {OuterFrame{OuterFrame::Ping{}}, OuterFrame{OuterFrame::PeerLeft{protocol::Role::App}},
        OuterFrame{OuterFrame::Ack{kRoom, Direction::AppToCli, 1}}}) {
    auto r = e.cli_in.decode(f);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(e.cli_in.counters(), SecureCounters{});
}

TEST(SecureSession, KindTrialTakesOnlyAPayloadOfTheKindItOpenedUnder) {
  std::set<protocol::PlainMsgKind> kinds(kKindTrialOrder.begin(), kKindTrialOrder.end());
  EXPECT_EQ(kinds.size(), protocol::kPlainMsgKindCount);
  EXPECT_EQ(kKindTrialOrder.front(), protocol::PlainMsgKind::TerminalPatchV2);
  EXPECT_EQ(kKindTrialOrder.back(), protocol::PlainMsgKind::ProcessExit);

  Ends e;
  e.open_one();
  // Sealed as "heartbeat", but the content is a resize acknowledgement.
  const Bytes ack = protocol::serialize(resize_ack(2)).value();
  EXPECT_EQ(refusal(e.cli_in, hand_sealed(Direction::AppToCli, 2, "heartbeat", ack)),
            "failed to decrypt secure data frame");
  // Every kind opens, the last of the trial order too.
  std::uint64_t seq = 3;
  for (const PlainMsg& m :
       {PlainMsg{PlainMsg::ProcessExit{0}}, PlainMsg{PlainMsg::Heartbeat{}},
        PlainMsg{protocol::TerminalPatchV2{}}, PlainMsg{protocol::WorkspaceEventEnvelope{}}})
    EXPECT_EQ(opened(e.cli_in, hand_sealed(Direction::AppToCli, seq++, m)), m) << m.kind_name();
  // A payload that opens but does not decode, or does not inflate.
  auto undecodable =
      e.cli_in.decode(hand_sealed(Direction::AppToCli, seq++, "heartbeat", Bytes{0xc1}));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(
      undecodable.error().chain(),
      (std::vector<std::string>{"failed to decode PlainMsg", "wrong msgpack marker Reserved"}));
  auto uninflatable = e.cli_in.decode(
      hand_sealed(Direction::AppToCli, seq++, "heartbeat", Bytes{0x01, 0xff, 0xff}));
  ASSERT_FALSE(uninflatable);
  EXPECT_TRUE(uninflatable.error().message().starts_with("failed to decompress PlainMsg payload: "))
      << uninflatable.error().message();
  // A payload with the stored header, or none, opens.
  Bytes stored{0x00};
  stored.insert(stored.end(), ack.begin(), ack.end());
  EXPECT_EQ(opened(e.cli_in, hand_sealed(Direction::AppToCli, seq++, "resize_ack_v2", stored)),
            resize_ack(2));
}

TEST(SecureSession, CompressedPayloads) {
  Ends e;
  e.cli_out.set_compress(true);
  auto plaintext_of = [](const Bytes& wire) {
    const OuterFrame f = decoded_frame(wire);
    const auto& d = data_of(f);
    for (const protocol::PlainMsgKind k : kKindTrialOrder) {
      auto p =
          crypto::decrypt(test_keys(), crypto::Direction::cli_to_app, base::as_bytes(d.room_id),
                          d.seq, base::as_bytes(protocol::wire_name(k)), d.ciphertext);
      if (p) return *p;
    }
    return Bytes{};
  };

  // At most 255 bytes: stored, behind the 0x00 header.
  const PlainMsg small = input_event(1, 200);
  const Bytes small_encoding = protocol::serialize(small).value();
  ASSERT_LE(small_encoding.size(), 255u);
  const Bytes small_wire = e.cli_out.encode_wire(Direction::CliToApp, small, kLimit).value();
  const Bytes small_plain = plaintext_of(small_wire);
  ASSERT_FALSE(small_plain.empty());
  EXPECT_EQ(small_plain[0], 0x00);
  EXPECT_TRUE(std::equal(small_plain.begin() + 1, small_plain.end(), small_encoding.begin(),
                         small_encoding.end()));
  EXPECT_EQ(opened(e.app, decoded_frame(small_wire)), small);

  // Larger and compressible: raw DEFLATE behind 0x01, a smaller frame, and it opens.
  const PlainMsg big = input_event(2, 20000);
  const Bytes big_wire = e.cli_out.encode_wire(Direction::CliToApp, big, kLimit).value();
  EXPECT_EQ(plaintext_of(big_wire).at(0), 0x01);
  EXPECT_LT(big_wire.size(), 2000u);
  EXPECT_EQ(opened(e.app, decoded_frame(big_wire)), big);

  // The limit is checked on the compressed frame.
  EXPECT_TRUE(e.cli_out.encode_wire(Direction::CliToApp, input_event(3, 2'000'000), kLimit));

  // Without compression the payload is the bare encoding.
  e.cli_out.set_compress(false);
  EXPECT_FALSE(e.cli_out.encode_wire(Direction::CliToApp, input_event(4, 2'000'000), kLimit));
  const Bytes bare =
      plaintext_of(e.cli_out.encode_wire(Direction::CliToApp, small, kLimit).value());
  EXPECT_EQ(bare, small_encoding);
}

// An input event whose encoding is exactly `size` bytes, of bytes that do not compress.
PlainMsg input_event_of_encoding(std::uint64_t seq, std::size_t size) {
  // Where the bytes' length form grows, the stream id makes up the difference.
  const std::size_t empty =
      protocol::plain_msg_encoded_len(PlainMsg{protocol::InputEventV2{"s1", seq, {}}});
  for (std::size_t n = size - empty, pad = 0;;) {
    PlainMsg m{protocol::InputEventV2{"s1" + std::string(pad, 'p'), seq, Bytes(n)}};
    auto& bytes = std::get<protocol::InputEventV2>(m.value).bytes;
    std::uint64_t x = seq;
    for (auto& b : bytes) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<std::uint8_t>(x >> 56);
    }
    const std::size_t len = protocol::plain_msg_encoded_len(m);
    if (len == size) return m;
    if (len > size)
      n -= len - size;
    else
      pad += size - len;
  }
}

TEST(SecureSession, FramesAreTheFrameEncodersBytesAcrossLengthFormsAndKeptBuffers) {
  // Ciphertexts on both sides of the byte vector's 8-, 16- and 32-bit length forms, large after
  // small and small after large through the same two sessions (their kept buffers reused), with
  // and without compression (stored: one byte more).
  Ends e;
  std::uint64_t seq = 1;
  for (const bool compress : {false, true}) {
    e.cli_out.set_compress(compress);
    for (const std::size_t size : {238, 239, 240, 65'519, 65'520, 100, 70'000, 239, 120}) {
      const PlainMsg m = input_event_of_encoding(seq, size);
      auto wire = e.cli_out.encode_wire(Direction::CliToApp, m, kLimit);
      ASSERT_TRUE(wire) << wire.error().message();
      const OuterFrame f = decoded_frame(*wire);
      EXPECT_EQ(data_of(f).ciphertext.size(), size + (compress ? 1 : 0) + crypto::kTagSize);
      EXPECT_EQ(protocol::encode_frame(f).value(), *wire) << size;
      EXPECT_EQ(opened(e.app, f), m) << size;
      ++seq;
    }
  }
}

TEST(SecureSession, LargestSequenceNumberOnBothSides) {
  // Sealing: the last number below the maximum is used, the maximum itself is refused.
  SecureSession out(kRoom, test_keys(), protocol::Role::Cli,
                    SecureCounters{{kMaxSeq - 1, 1}, {1, 1}, {0, 0}, {false, false}});
  auto last = out.encode_wire(Direction::CliToApp, resize_ack(1), kLimit);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(data_of(decoded_frame(*last)).seq, kMaxSeq - 1);
  auto overflow = out.encode_wire(Direction::CliToApp, resize_ack(2), kLimit);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "sequence number overflow");
  EXPECT_EQ(out.counters().send_seq[0], kMaxSeq);

  // Opening: a frame numbered at the maximum that opens is refused, and changes nothing.
  Ends e;
  EXPECT_EQ(opened(e.cli_in, hand_sealed(Direction::AppToCli, kMaxSeq - 1, resize_ack(1))),
            resize_ack(1));
  EXPECT_EQ(e.cli_in.counters().recv_seq[1], kMaxSeq);
  const SecureCounters before = e.cli_in.counters();
  EXPECT_EQ(refusal(e.cli_in, hand_sealed(Direction::AppToCli, kMaxSeq, resize_ack(2))),
            "secure data sequence number overflow");
  EXPECT_EQ(e.cli_in.counters(), before);
}

// A key's counters never start again: rekey takes only keys the session has never held, and
// then starts both directions over; a refused rekey leaves everything as it was.
TEST(SecureSession, RekeyStartsOverOnlyUnderKeysNeverHeld) {
  const crypto::SessionKeys first = test_keys();
  crypto::SessionKeys second = first;
  second.keys[0][0] ^= 0xff;
  second.keys[1][0] ^= 0xff;
  crypto::SessionKeys mixed = second;  // one direction's key reused in another set
  mixed.keys[1] = first.keys[1];

  SecureSession s(kRoom, first);
  s.set_compress(true);
  ASSERT_TRUE(s.encode_wire(Direction::CliToApp, resize_ack(1), kLimit));
  ASSERT_TRUE(s.encode_wire(Direction::CliToApp, resize_ack(2), kLimit));
  const SecureCounters used = s.counters();

  for (const crypto::SessionKeys& keys : {first, mixed}) {
    EXPECT_TRUE(s.has_held(keys));
    EXPECT_FALSE(s.rekey(keys));
    EXPECT_EQ(s.counters(), used);
    EXPECT_EQ(s.keys(), first);
    EXPECT_TRUE(s.compress());
  }

  EXPECT_FALSE(s.has_held(second));
  ASSERT_TRUE(s.rekey(second));
  EXPECT_EQ(s.counters(), SecureCounters{});
  EXPECT_FALSE(s.compress());
  EXPECT_EQ(s.keys(), second);
  EXPECT_EQ(s.room_id(), kRoom);
  SecureSession app(kRoom, second, protocol::Role::App);
  auto frame = decoded_frame(s.encode_wire(Direction::CliToApp, resize_ack(3), kLimit).value());
  EXPECT_EQ(data_of(frame).seq, 1u);
  EXPECT_TRUE(app.decode(frame).value().has_value());

  // Going back to the first keys is refused as well.
  EXPECT_FALSE(s.rekey(first));
  EXPECT_FALSE(s.rekey(second));
  EXPECT_EQ(s.counters().send_seq[0], 2u);
}

TEST(SessionKeyRing, AKeySetIsAcceptedOnce) {
  using A = SessionKeyRing::Admission;
  crypto::SessionKeys a = test_keys(), b = a, c = a;
  b.keys[0][5] ^= 1;
  c.keys[1][7] ^= 1;
  SessionKeyRing ring(a);
  EXPECT_EQ(ring.admit(a), A::InUse);
  EXPECT_EQ(ring.admit(b), A::Fresh);
  EXPECT_EQ(ring.current(), b);
  EXPECT_EQ(ring.admit(b), A::InUse);
  EXPECT_EQ(ring.admit(a), A::Used);
  EXPECT_EQ(ring.current(), b);
  EXPECT_EQ(ring.admit(c), A::Fresh);
  EXPECT_EQ(ring.admit(b), A::Used);
  EXPECT_EQ(ring.admit(a), A::Used);
  EXPECT_EQ(ring.current(), c);
}

TEST(SecureSession, BothEndsWithHandshakeKeys) {
  // The CLI's keys from accept_peer_joined, the app's from its own derivation.
  const crypto::KeyPair cli = crypto::KeyPair::generate();
  const crypto::KeyPair app = crypto::KeyPair::generate();
  const Bytes token(16, 0x42);
  crypto::Bytes32 cli_salt{};
  crypto::Bytes32 app_salt{};
  cli_salt.fill(1);
  app_salt.fill(2);
  const CliSecureHandshake hs(kRoom, token, cli, cli_salt);
  const auto proof = crypto::pairing_token_proof(token, base::as_bytes(kRoom), crypto::Role::app,
                                                 app.public_key, app_salt);
  auto cli_keys = hs.accept_peer_joined(
      OuterFrame{OuterFrame::PeerJoined{protocol::Role::App, app.public_key, proof, app_salt}});
  ASSERT_TRUE(cli_keys && *cli_keys);
  const auto app_keys = crypto::derive_session_keys({.room_id = base::as_bytes(kRoom),
                                                     .own_secret = app.secret,
                                                     .peer_public_key = cli.public_key,
                                                     .cli_public_key = cli.public_key,
                                                     .app_public_key = app.public_key,
                                                     .pairing_token_sha256 = crypto::sha256(token),
                                                     .cli_connection_salt = cli_salt,
                                                     .app_connection_salt = app_salt});
  ASSERT_TRUE(app_keys);

  SecureSession cli_out(kRoom, **cli_keys);
  SecureSession cli_in(kRoom, **cli_keys);
  SecureSession app_end(kRoom, *app_keys, protocol::Role::App);
  const PlainMsg hello{protocol::HelloV2{{2}, {protocol::Capability::TerminalState}}};
  EXPECT_EQ(opened(cli_in,
                   decoded_frame(app_end.encode_wire(Direction::AppToCli, hello, kLimit).value())),
            hello);
  EXPECT_EQ(opened(app_end,
                   decoded_frame(
                       cli_out.encode_wire(Direction::CliToApp, input_event(1), kLimit).value())),
            input_event(1));
}

}  // namespace
}  // namespace velomink::relay::secure
