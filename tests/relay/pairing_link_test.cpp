/*
 * Checks the pairing link in both directions and the making of the material it carries. A material
 * is turned into a URL with a fixed parameter order, the URL is parsed back into an equal
 * material, and malformed URLs must be refused. The making tests pass in a random source that
 * counts or fails, which shows the order of the draws and what becomes of an error.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "pairing_fixtures.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/material.hpp"

namespace velomink::relay::pairing {
namespace {

using testing::sample_material;

TEST(PairingLink, PercentEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  // Letters, digits and "-._~" stay as they are; other bytes become "%" and two upper-case hex
  // digits. The NUL entry gives its length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"https://relay.example.com:8443/v1", "https%3A%2F%2Frelay.example.com%3A8443%2Fv1"},
      {"~a.b-c_d", "~a.b-c_d"},
      {"Ab-_0123456789xZ", "Ab-_0123456789xZ"},
      {"a b&c=d?e#f%", "a%20b%26c%3Dd%3Fe%23f%25"},
      {"\xC3\xA9", "%C3%A9"},  // each byte of a non-ASCII character on its own
      {std::string("\0\x7F", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
    EXPECT_EQ(percent_decode_component(c.out).value(), c.in) << c.out;
  }
}

TEST(PairingLink, HasTheFixedLayout) {
  const PairingMaterial m = sample_material();
  const std::string url = pairing_url(m);
  const std::string key = base::base64url_encode(m.cli_public_key);
  const std::string token = base::base64url_encode(m.pairing_token);
  // Base64url without padding: 32 bytes are 256 bits, which take 43 characters of 6 bits, and 16
  // bytes take 22.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(
      url,
      "velomink://pair?relay=https%3A%2F%2Frelay.example.com%3A8443%2Fv1&room=Ab-_0123456789xZ"
      "&pubkey=" +
          key + "&token=" + token + "&kind=codex");
  // One for each parameter; padding on the key or the token would raise the count.
  EXPECT_EQ(std::count(url.begin(), url.end(), '='), 5);
}

TEST(PairingLink, ParsesBackWhatItBuilds) {
  // The second relay holds a blank and the link's own separators, which would split the query in
  // the wrong places if they were not escaped.
  for (const std::string relay :
       {"ws://127.0.0.1:9000", "https://r.example/a b?x=1&y=%", "relay"}) {
    const PairingMaterial m = sample_material(relay);
    EXPECT_EQ(parse_pairing_url(pairing_url(m)).value(), m) << relay;
  }
}

TEST(PairingLink, ParseRefusesMalformedLinks) {
  const PairingMaterial m = sample_material();
  const std::string key = base::base64url_encode(m.cli_public_key);
  const std::string token = base::base64url_encode(m.pairing_token);
  // Entries that use this tail have a well-formed key, token and kind, so what is wrong with them
  // lies elsewhere in the link.
  const std::string good_tail = "&pubkey=" + key + "&token=" + token + "&kind=codex";
  const std::string bad[] = {
      "https://pair?relay=r&room=m" + good_tail,     // wrong scheme
      "velomink://pair?room=m&relay=r" + good_tail,  // order
      "velomink://pair?relay=r&room=m&pubkey=" + key + "=&token=" + token +
          "&kind=codex",  // padding
      "velomink://pair?relay=r&room=m&pubkey=" + key.substr(1) + "&token=" + token + "&kind=codex",
      "velomink://pair?relay=r&room=m&pubkey=" + key + "&token=" + token.substr(0, 21) +
          "&kind=codex",
      "velomink://pair?relay=r&room=m" + good_tail + "&extra=1",
      "velomink://pair?relay=r&room=m&pubkey=" + key + "&token=" + token + "&kind=Codex",
      "velomink://pair?relay=%G1&room=m" + good_tail,
      "velomink://pair?relay=r%2&room=m" + good_tail,
      "velomink://pair?relay=&room=m" + good_tail,
      "velomink://pair?relay=r&room=m&pubkey=" + key,
  };
  for (const auto& link : bad) EXPECT_FALSE(parse_pairing_url(link).has_value()) << link;
}

TEST(PairingMaterialMaking, DrawsKeyRoomAndTokenFromTheSource) {
  // The bytes count up from 0, so a value tells its place in the draws: the secret key takes 0 to
  // 31, the room 32 to 43, and the token starts at 44. Drawing in another order fails the checks
  // below.
  std::uint8_t next = 0;
  const base::RandomSource counting = [&](std::span<std::uint8_t> out) -> base::Status {
    for (auto& b : out) b = next++;
    return {};
  };
  const auto made = generate_pairing_material("ws://r", "shell", counting).value();
  EXPECT_EQ(made.material.relay, "ws://r");
  EXPECT_EQ(made.material.kind, "shell");
  EXPECT_EQ(made.material.room_id.size(), 16u);
  EXPECT_EQ(made.material.room_id, base::base64url_encode(std::array<std::uint8_t, 12>{
                                       32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43}));
  EXPECT_EQ(made.material.pairing_token[0], 44);
  EXPECT_EQ(made.material.cli_public_key, made.key_pair.public_key);
  EXPECT_EQ(made.key_pair, crypto::KeyPair::from_secret(made.key_pair.secret));
  EXPECT_EQ(made.key_pair.secret[31], 31);

  const base::RandomSource broken = [](std::span<std::uint8_t>) -> base::Status {
    // A failed draw must end the making with the source's own message, as the buffer was never
    // filled with random bytes.
    return base::fail("no entropy");
  };
  EXPECT_EQ(generate_pairing_material("ws://r", "shell", broken).error().message(), "no entropy");
}

TEST(PairingMaterialMaking, RunAttemptsDifferEveryTime) {
  cli::TargetCommand target{
      .program = "sh", .args = {}, .kind = "shell", .project = "/", .relay = "ws://r"};
  const auto a = generate_pairing_material_for_run_attempt("ws://r", target);
  const auto b = generate_pairing_material_for_run_attempt("ws://r", target);
  // A room is made of 12 random bytes, so two are equal by chance only once in 2^96.
  EXPECT_NE(a.material.room_id, b.material.room_id);
  EXPECT_NE(a.material.pairing_token, b.material.pairing_token);
  EXPECT_NE(a.key_pair.secret, b.key_pair.secret);
}

}  // namespace
}  // namespace velomink::relay::pairing
