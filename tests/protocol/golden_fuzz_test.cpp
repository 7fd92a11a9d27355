// The two decoders of peer input against damaged input: every golden and generated vector,
// cut at every byte and with flipped bits, fed to decode_plain_msg and decode_frame. A result
// is always an error with a text or a value; a value always writes again and reads back the
// same; a strict prefix of a whole message never reads as one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/encoded_len.hpp"
#include "protocol/frame.hpp"
#include "protocol/plain_msg.hpp"

namespace velomink::protocol::test {

using base::Bytes;
using base::ByteView;

// Defined beside the tests they come from (plain_msg_test.cpp, encoded_len_test.cpp).
std::vector<Bytes> plain_msg_golden_vectors();
std::vector<PlainMsg> generated_plain_msgs(std::uint64_t seed, std::size_t count);

namespace {

Key32 filled(std::uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}

struct Corpus {
  std::vector<Bytes> messages;  // whole encoded messages
  std::vector<Bytes> frames;    // whole encoded relay frames
};

Corpus corpus() {
  Corpus c;
  c.messages = plain_msg_golden_vectors();
  for (const PlainMsg& m : generated_plain_msgs(0xfa11, 23 * 2))
    c.messages.push_back(serialize(m).value());

  const OuterFrame frames[] = {
      {OuterFrame::Join{"K7Q2M9XW4RT8ZP3A", Role::Cli, filled(0x85), filled(0xef), filled(0x8e),
                        filled(0xc0), false, AppJoinIntent::Takeover}},
      {OuterFrame::Join{"room", Role::App, filled(1), std::nullopt, std::nullopt, std::nullopt,
                        true, AppJoinIntent::Resume}},
      {OuterFrame::PeerJoined{Role::App, filled(0xde), filled(0x46), filled(0xa0)}},
      {OuterFrame::PeerLeft{Role::App}},
      {OuterFrame::Ack{"r1", Direction::CliToApp, 70000}},
      {OuterFrame::Error{"room expired", RelayErrorCode::RoomExpired}},
      {OuterFrame::Ping{}},
      {OuterFrame::JoinAccepted{}},
  };
  for (const OuterFrame& f : frames) c.frames.push_back(encode_frame(f).value());
  // Data frames whose ciphertext is a message (as a relay would see a frame in the clear).
  Nonce12 nonce{};
  nonce[0] = 'V';
  nonce[11] = 0x81;
  std::uint64_t seq = 1;
  for (std::size_t i = 0; i < c.messages.size(); i += 3)
    c.frames.push_back(
        encode_frame(OuterFrame{OuterFrame::Data{"K7Q2M9XW4RT8ZP3A", Direction::AppToCli,
                                                 seq++ * 977, nonce, c.messages[i]}})
            .value());
  return c;
}

// One reader's result must hold up: an error with a text, or a value that writes again (in as
// many bytes as its counter says) and reads back the same.
template <class Decode, class Encode, class Count>
void check_reader(const Bytes& in, const std::string& what, Decode decode, Encode encode,
                  Count count) {
  auto value = decode(in);
  if (!value) {
    EXPECT_FALSE(value.error().text().empty()) << what;
    return;
  }
  auto again = encode(*value);
  ASSERT_TRUE(again) << what;
  EXPECT_EQ(count(*value), again->size()) << what;
  auto back = decode(*again);
  ASSERT_TRUE(back) << what << ": " << back.error().text();
  EXPECT_EQ(*back, *value) << what;
}

void check_both(const Bytes& in, const std::string& what) {
  check_reader(
      in, what, [](ByteView b) { return decode_plain_msg(b); },
      [](const PlainMsg& m) { return serialize(m); },
      [](const PlainMsg& m) { return plain_msg_encoded_len(m); });
  check_reader(
      in, what, [](ByteView b) { return decode_frame(b); },
      [](const OuterFrame& f) { return encode_frame(f); },
      [](const OuterFrame& f) { return msgpack::encoded_len(f); });
}

// Every position of a small vector; of a large one a spread of positions and its last bytes
// (each decode is linear, so all positions of a large vector would cost its size squared).
std::vector<std::size_t> positions(std::size_t size) {
  constexpr std::size_t kAll = 768;
  std::vector<std::size_t> out;
  const std::size_t step = size <= kAll ? 1 : size / kAll;
  for (std::size_t i = 0; i < size; i += step) out.push_back(i);
  for (std::size_t i = size > 16 ? size - 16 : 0; i < size; ++i)
    if (out.empty() || out.back() < i) out.push_back(i);
  return out;
}

void damage(const Bytes& whole, const std::string& name, bool whole_is_message) {
  const std::span<const std::uint8_t> all(whole);
  for (std::size_t n : positions(whole.size())) {
    // A value read from a strict prefix would have read data that is not there.
    if (whole_is_message)
      EXPECT_FALSE(decode_plain_msg(all.first(n))) << name << " cut at " << n;
    else
      EXPECT_FALSE(decode_frame(all.first(n))) << name << " cut at " << n;
    check_both(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)),
               name + " cut at " + std::to_string(n));
  }
  for (std::size_t i : positions(whole.size())) {
    for (std::uint8_t mask :
         {std::uint8_t(1u << (i % 8)), std::uint8_t(0x80), std::uint8_t(0xff)}) {
      Bytes b = whole;
      b[i] ^= mask;
      check_both(b, name + " byte " + std::to_string(i) + " ^ " + std::to_string(mask));
    }
  }
}

}  // namespace

TEST(GoldenFuzz, DamagedMessagesAndFramesDecodeToAValueOrAnError) {
  const Corpus c = corpus();
  ASSERT_GT(c.messages.size(), 23u);
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    const Bytes& m = c.messages[i];
    ASSERT_TRUE(decode_plain_msg(m)) << "message " << i;
    damage(m, "message " + std::to_string(i), true);
  }
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const Bytes& f = c.frames[i];
    ASSERT_TRUE(decode_frame(f)) << "frame " << i;
    damage(f, "frame " + std::to_string(i), false);
  }
}

}  // namespace velomink::protocol::test
