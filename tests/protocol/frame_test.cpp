// The relay frame: golden bytes, every decode rule, the lenient error code, truncation.
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/msgpack_test.hpp"

namespace vp = velomink::protocol;
using msgpack_test::Bytes;
using msgpack_test::cat;
using msgpack_test::hx;
using msgpack_test::str;
using vp::OuterFrame;

namespace {

// Wire form of a 32-byte key: an array header with a 16-bit count of 32, then each byte as an
// integer of its own. A byte of 0x80 or more needs the 0xcc marker in front, so key32(1) has 35
// bytes and key32(0x90) has 67.
Bytes key32(std::uint8_t fill) {
  Bytes b = hx("dc0020");
  for (int i = 0; i < 32; ++i) {
    if (fill >= 0x80) b.push_back(0xcc);
    b.push_back(fill);
  }
  return b;
}
// The in-memory value that key32 with the same argument spells out on the wire.
vp::Key32 filled(std::uint8_t v) {
  vp::Key32 k;
  k.fill(v);
  return k;
}

// Gives the error text, or "<ok>" when the frame decodes, so that one string comparison covers
// both outcomes and a wrongly accepted frame shows up in the failure message.
std::string decode_err(const Bytes& in) {
  auto r = vp::decode_frame(in);
  return r ? std::string("<ok>") : r.error().text();
}

OuterFrame frame(OuterFrame::Variant v) {
  return OuterFrame{std::move(v)};
}

// The frames of the golden table, with their exact bytes.
struct Golden {
  const char* what;
  OuterFrame frame;
  // Used in both directions: as the encoder's exact output and as the decoder's input.
  Bytes bytes;
};

// Frames without content are a bare name; the others are a one-entry map from name to content.
// Absent values differ by frame: join and peer_joined write nil and keep their full field count,
// while an error without a code drops the entry, so its map header is 81 instead of 82. An empty
// ciphertext is written as an empty array (90), not as an empty bin.
std::vector<Golden> goldens() {
  // Sequence 300 appears as cd 01 2c, the zero nonce as 9c and twelve 00 bytes, and the 16-byte
  // ciphertext as bin with the header c4 10.
  OuterFrame::Data data{"r1", vp::Direction::AppToCli, 300, {}, Bytes(16, 0xab)};
  OuterFrame::Join join{"room",       vp::Role::Cli, filled(1), std::nullopt,
                        std::nullopt, std::nullopt,  false,     vp::AppJoinIntent::Resume};
  // The fills lie on both sides of 0x80, so keys with one-byte and with two-byte elements occur in
  // the same frame.
  OuterFrame::Join full_join{"room",    vp::Role::App, filled(0x90), filled(2),
                             filled(3), filled(0xff),  true,         vp::AppJoinIntent::Takeover};
  return {
      {"ping", frame(OuterFrame::Ping{}), hx("a470696e67")},
      {"pong", frame(OuterFrame::Pong{}), hx("a4706f6e67")},
      {"evicted", frame(OuterFrame::Evicted{}), hx("a765766963746564")},
      {"join_accepted", frame(OuterFrame::JoinAccepted{}), hx("ad6a6f696e5f6163636570746564")},
      {"ack", frame(OuterFrame::Ack{"r1", vp::Direction::CliToApp, 7}),
       hx("81a361636b83a7726f6f6d5f6964a27231a9646972656374696f6eaa636c695f746f5f617070a37365710"
          "7")},
      {"peer_left", frame(OuterFrame::PeerLeft{vp::Role::App}),
       hx("81a9706565725f6c65667481a4726f6c65a3617070")},
      {"error", frame(OuterFrame::Error{"x", std::nullopt}),
       hx("81a56572726f7281a76d657373616765a178")},
      {"error with code", frame(OuterFrame::Error{"x", vp::RelayErrorCode::RateLimited}),
       hx("81a56572726f7282a76d657373616765a178 a4636f6465 ac726174655f6c696d69746564")},
      {"data", frame(data),
       cat({hx("81a46461746185a7726f6f6d5f6964a27231a9646972656374696f6eaa6170705f746f5f636c69"
               "a3736571cd012ca56e6f6e63659c000000000000000000000000aa63697068657274657874c410"),
            Bytes(16, 0xab)})},
      {"data, empty ciphertext", frame(OuterFrame::Data{"r1", vp::Direction::CliToApp, 0, {}, {}}),
       cat({hx("81"), str("data"), hx("85"), str("room_id"), str("r1"), str("direction"),
            str("cli_to_app"), str("seq"), hx("00"), str("nonce"), hx("9c000000000000000000000000"),
            str("ciphertext"), hx("90")})},
      {"join, nothing optional", frame(join),
       cat({hx("81"), str("join"), hx("88"), str("room_id"), str("room"), str("role"), str("cli"),
            str("device_pubkey"), key32(1), str("pairing_token_proof"), hx("c0"),
            str("relay_admission"), hx("c0"), str("connection_salt"), hx("c0"),
            str("supports_join_accepted"), hx("c2"), str("app_join_intent"), str("resume")})},
      {"join, everything", frame(full_join),
       cat({hx("81"), str("join"), hx("88"), str("room_id"), str("room"), str("role"), str("app"),
            str("device_pubkey"), key32(0x90), str("pairing_token_proof"), key32(2),
            str("relay_admission"), key32(3), str("connection_salt"), key32(0xff),
            str("supports_join_accepted"), hx("c3"), str("app_join_intent"), str("takeover")})},
      {"peer_joined",
       frame(OuterFrame::PeerJoined{vp::Role::App, filled(4), filled(5), std::nullopt}),
       cat({hx("81"), str("peer_joined"), hx("84"), str("role"), str("app"), str("device_pubkey"),
            key32(4), str("pairing_token_proof"), key32(5), str("connection_salt"), hx("c0")})},
  };
}

}  // namespace

// Ties four things together for each golden frame: the encoder's bytes, the counted length, the
// decoder's result and the literal table. A matching mistake in encoder and decoder would pass a
// round trip but not this.
TEST(Frame, GoldenBytesEncodeDecodeAndCount) {
  for (const Golden& g : goldens()) {
    auto enc = vp::encode_frame(g.frame);
    ASSERT_TRUE(enc) << g.what;
    EXPECT_EQ(*enc, g.bytes) << g.what;
    EXPECT_EQ(velomink::protocol::msgpack::encoded_len(g.frame), g.bytes.size()) << g.what;
    auto dec = vp::decode_frame(g.bytes);
    ASSERT_TRUE(dec) << g.what << ": " << dec.error().text();
    EXPECT_EQ(*dec, g.frame) << g.what;
  }
  // The 43 bytes are the outer map and "ack" (5), the inner map header (1), "room_id" with "r1" (8
  // + 3), "direction" with its value (10 + 11) and "seq" with 7 (4 + 1).
  EXPECT_EQ(vp::encode_frame(frame(OuterFrame::Ack{"r1", vp::Direction::CliToApp, 7}))->size(),
            43u);
  EXPECT_EQ(
      vp::encode_frame(frame(OuterFrame::Data{"r1", vp::Direction::AppToCli, 300, {}, Bytes(16)}))
          ->size(),
      94u);
  // Each nonce byte of 0x80 or more takes one byte more.
  vp::Nonce12 high{};
  // Two bytes at or above 0x80 lengthen the 94-byte frame to 96; the ten zero bytes in between
  // stay at one byte each.
  high[0] = 0x80;
  high[11] = 0xff;
  EXPECT_EQ(
      vp::encode_frame(frame(OuterFrame::Data{"r1", vp::Direction::AppToCli, 300, high, Bytes(16)}))
          ->size(),
      96u);
}

// Cuts each golden frame at every length from 0 to one short of the whole. Counts and lengths
// stand before their contents, so no cut can look complete, and each must be reported as a read
// error rather than as a wrong type or a missing field.
TEST(Frame, EveryPrefixOfEveryGoldenFrameIsAnErrorValue) {
  for (const Golden& g : goldens()) {
    for (std::size_t n = 0; n < g.bytes.size(); ++n) {
      const Bytes prefix(g.bytes.begin(), g.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = vp::decode_frame(prefix);
      // Must stop the test on failure, since the next line reads the error, which a decoded frame
      // does not have.
      ASSERT_FALSE(r) << g.what << " prefix " << n;
      // rfind with position 0 tests only the start of the text, so this is a starts-with check.
      // The rest of the message depends on where the cut fell.
      EXPECT_EQ(r.error().text().rfind("IO error while reading ", 0), 0u)
          << g.what << " prefix " << n;
    }
  }
}

// A frame kind may be given by name, by the name as bin, or by its position in the list that the
// unknown-variant error prints, where join is 0 and ping is 7. A kind without content may stand
// bare or as a one-entry map whose value is nil; a kind with fields may not stand bare.
TEST(Frame, VariantIdentifiersAndUnitForms) {
  // Two details of these rows are easy to misread. In the wrong-length errors for maps, the number
  // is the count that was read (2 or 0), not the required 1. An index written as a signed integer
  // (d0 07) is refused although its value is 7.
  const struct {
    const char* what;
    Bytes in;
    // Holds either outcome, as no kind name looks like an error text.
    const char* result;  // kind name read, or the error text
  } cases[] = {
      {"trailing bytes ignored", hx("a470696e67 ffff"), "ping"},
      {"index 7", hx("07"), "ping"},
      {"index 6", hx("06"), "evicted"},
      {"index 1", hx("01"), "join_accepted"},
      {"index 8", hx("08"), "pong"},
      {"name as bin", hx("c40470696e67"), "ping"},
      {"unit in map form", hx("81a470696e67c0"), "ping"},
      {"unit by index in map form", hx("8107c0"), "ping"},
      {"data variant bare", hx("00"), "invalid type: unit variant, expected struct variant"},
      {"data variant bare by name", str("data"),
       "invalid type: unit variant, expected struct variant"},
      {"index 10", hx("0a"), "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"unit with value", hx("81a470696e6700"), "wrong msgpack marker FixPos(0)"},
      {"map of two", hx("82a470696e67c0a4706f6e67c0"), "array had incorrect length, expected 2"},
      {"empty map", hx("80"), "array had incorrect length, expected 0"},
      {"unknown name", str("Ping"),
       "unknown variant `Ping`, expected one of `join`, `join_accepted`, `peer_joined`, "
       "`peer_left`, `data`, "
       "`ack`, `evicted`, `ping`, `pong`, `error`"},
      {"signed index", hx("d007"), "invalid type: integer `7`, expected variant identifier"},
      {"nil", hx("c0"), "invalid type: unit value, expected variant identifier"},
      {"empty input", hx(""), "IO error while reading marker: failed to fill whole buffer"},
      {"reserved", hx("c1"), "wrong msgpack marker Reserved"},
      {"map16 without count", hx("de00"),
       "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto r = vp::decode_frame(c.in);
    // kind_name() is turned into a std::string so that both arms of the conditional have one type.
    // The comparison with the char pointer is then by text, not by address.
    EXPECT_EQ(r ? std::string(r->kind_name()) : r.error().text(), c.result) << c.what;
  }
}

TEST(Frame, ContentForms) {
  const Bytes room = cat({str("room_id"), str("r")});
  const Bytes role = cat({str("role"), str("cli")});
  // The three entries built here, each a key with its value, are the ones a join map cannot do
  // without.
  const Bytes pub = cat({str("device_pubkey"), key32(9)});
  // Builds a join frame from ready-made key and value pairs. n goes into the low four bits of the
  // map header, so it can be at most 15, and it must equal the number of pairs: nothing compares
  // it with the entries.
  auto join_map = [](std::uint8_t n, std::initializer_list<Bytes> entries) {
    Bytes b = cat({hx("81"), str("join"), Bytes{static_cast<std::uint8_t>(0x80 | n)}});
    for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
    return b;
  };
  // What a join with only its required fields decodes to: no optional keys, false for the flag,
  // and Resume as the intent.
  const OuterFrame::Join minimal{
      "r", vp::Role::Cli, filled(9), {}, {}, {}, false, vp::AppJoinIntent::Resume};
  EXPECT_EQ(vp::decode_frame(join_map(3, {room, role, pub})).value(), frame(minimal));
  // The same entries in reverse, as map fields may come in any order.
  EXPECT_EQ(vp::decode_frame(join_map(3, {pub, role, room})).value(), frame(minimal));
  // An unknown field is skipped together with its whole value, here true inside two nested arrays;
  // the reader must land exactly behind it.
  EXPECT_EQ(
      vp::decode_frame(join_map(4, {room, role, pub, cat({str("future_field"), hx("9191c3")})}))
          .value(),
      frame(minimal));

  // Content may be a map or a positional array, and a bin counts as an array of its bytes: c4 01
  // 01 is a list holding the integer 1, hence the complaint about the first field's type. When
  // several fields are missing, the first in declaration order is named, so a join with only a key
  // reports room_id. A map may carry unknown fields, but an array with more elements than fields
  // is refused.
  const struct {
    const char* what;
    Bytes in;
    // The full error text, so a change of wording fails here as well as a change of rule.
    const char* error;
  } errors[] = {
      {"no device_pubkey", join_map(2, {room, role}), "missing field `device_pubkey`"},
      {"room_id twice", join_map(4, {room, role, pub, room}), "duplicate field `room_id`"},
      {"no room_id and role", join_map(1, {pub}), "missing field `room_id`"},
      {"join array of three",
       cat({hx("81"), str("join"), hx("93"), str("r"), str("cli"), key32(9)}),
       "invalid length 3, expected struct variant OuterFrame::Join with 8 elements"},
      {"join array of nine",
       cat({hx("81"), str("join"), hx("99"), str("r"), str("cli"), key32(9), hx("c0c0c0c2"),
            str("resume"), hx("c0")}),
       "array had incorrect length, expected 8"},
      {"peer_left bin", cat({hx("81"), str("peer_left"), hx("c40101")}),
       "invalid type: integer `1`, expected enum Role"},
      {"peer_left empty bin", cat({hx("81"), str("peer_left"), hx("c400")}),
       "invalid length 0, expected struct variant OuterFrame::PeerLeft with 1 element"},
      {"peer_joined bin", cat({hx("81"), str("peer_joined"), hx("c40101")}),
       "invalid type: integer `1`, expected enum Role"},
      {"data bin", cat({hx("81"), str("data"), hx("c40101")}),
       "invalid type: integer `1`, expected a string"},
      {"ack bin", cat({hx("81"), str("ack"), hx("c40101")}),
       "invalid type: integer `1`, expected a string"},
      {"error bin", cat({hx("81"), str("error"), hx("c40101")}),
       "invalid type: integer `1`, expected a string"},
      {"join content text", cat({hx("81"), str("join"), str("x")}),
       "invalid type: string \"x\", expected struct variant OuterFrame::Join"},
      {"ack content nil", cat({hx("81"), str("ack"), hx("c0")}),
       "invalid type: unit value, expected struct variant OuterFrame::Ack"},
      {"data content true", cat({hx("81"), str("data"), hx("c3")}),
       "invalid type: boolean `true`, expected struct variant OuterFrame::Data"},
      {"peer_joined content int", cat({hx("81"), str("peer_joined"), hx("05")}),
       "invalid type: integer `5`, expected struct variant OuterFrame::PeerJoined"},
      {"error content ext", cat({hx("81"), str("error"), hx("d40100")}),
       "invalid type: newtype struct, expected struct variant OuterFrame::Error"},
      {"peer_left content float", cat({hx("81"), str("peer_left"), hx("ca3f800000")}),
       "invalid type: floating point `1.0`, expected struct variant OuterFrame::PeerLeft"},
      {"role capitalised", cat({hx("81"), str("peer_left"), hx("81"), str("role"), str("App")}),
       "unknown variant `App`, expected `cli` or `app`"},
      {"role index 2", cat({hx("81"), str("peer_left"), hx("81"), str("role"), hx("02")}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"role map of two",
       cat({hx("81"), str("peer_left"), hx("81"), str("role"), hx("82 00c0 01c0")}),
       "array had incorrect length, expected 2"},
      {"role map with value",
       cat({hx("81"), str("peer_left"), hx("81"), str("role"), hx("81 01 c3")}),
       "wrong msgpack marker True"},
      {"intent unknown",
       join_map(4, {room, role, pub, cat({str("app_join_intent"), str("steal")})}),
       "unknown variant `steal`, expected `resume` or `takeover`"},
      {"key of wrong type", join_map(1, {hx("c2c0")}),
       "invalid type: boolean `false`, expected field identifier"},
      {"seq negative",
       cat({hx("81"), str("ack"), hx("83"), str("room_id"), str("r"), str("direction"),
            str("app_to_cli"), str("seq"), hx("ff")}),
       "invalid value: integer `-1`, expected u64"},
      {"nonce short",
       cat({hx("81"), str("data"), hx("85"), str("room_id"), str("r"), str("direction"), hx("00"),
            str("seq"), hx("00"), str("nonce"), hx("9b000000000000000000000000"), str("ciphertext"),
            hx("90")}),
       "invalid length 11, expected an array of length 12"},
  };
  for (const auto& c : errors) EXPECT_EQ(decode_err(c.in), c.error) << c.what;

  // Roles by index, bin name or one-entry map.
  for (const Bytes& app : {hx("01"), hx("c403617070"), hx("81a3617070c0"), hx("8101c0")}) {
    auto r = vp::decode_frame(cat({hx("81"), str("peer_left"), hx("81"), str("role"), app}));
    ASSERT_TRUE(r) << r.error().text();
    // Index 1 means App because the role names are ordered cli, app; the table above shows 2 being
    // refused as out of range.
    EXPECT_EQ(r->get_if<OuterFrame::PeerLeft>()->role, vp::Role::App);
  }

  // Map keys by index; unknown names and indices skipped.
  const Bytes data_by_index =
      cat({hx("81"), str("data"), hx("87 00"), str("r"), hx("01 01 02 05 03"),
           hx("9c000000000000000000000000 04 c40201ff"), str("unknown"), hx("80"), hx("09 c0")});
  // Traces the seven entries above: 00 is the room, 01 the direction with index 1 (AppToCli), 02
  // the sequence 5, 03 the nonce and 04 the two ciphertext bytes. The name "unknown" and the index
  // 9 match no field, so their values are skipped.
  const OuterFrame::Data want{"r", vp::Direction::AppToCli, 5, {}, Bytes{1, 0xff}};
  EXPECT_EQ(vp::decode_frame(data_by_index).value(), frame(want));

  // Positional forms: the leading required fields, then absence or defaults.
  const Bytes join4 =
      cat({hx("81"), str("join"), hx("94"), str("r"), str("cli"), key32(9), hx("c0")});
  // Four elements suffice for a join although it has eight fields; the rest take the same values
  // as in the map form. The table above shows that three are too few, so the fourth must be
  // present, if only as nil.
  EXPECT_EQ(vp::decode_frame(join4).value(), frame(minimal));
  // Leaves out only the last field, the connection salt, which is then absent.
  const Bytes peer3 = cat({hx("81"), str("peer_joined"), hx("93"), str("app"), key32(9), key32(1)});
  EXPECT_EQ(vp::decode_frame(peer3).value(),
            frame(OuterFrame::PeerJoined{vp::Role::App, filled(9), filled(1), std::nullopt}));
  EXPECT_EQ(vp::decode_frame(cat({hx("81"), str("error"), hx("91"), str("bye")})).value(),
            frame(OuterFrame::Error{"bye", std::nullopt}));
}

// A code that is well-formed msgpack but not recognised becomes an absent code, and the message is
// still delivered. Bytes that are not valid msgpack still fail the whole frame, because the reader
// can no longer tell where the value ends.
TEST(Frame, TheErrorCodeIsReadLeniently) {
  // Puts the given bytes in as the code of an otherwise valid error frame. The result keeps three
  // outcomes apart: "error: ..." when the frame is refused, "none" when only the code was dropped,
  // and otherwise the wire name of the code read.
  auto code_of = [](const Bytes& code) -> std::string {
    auto r = vp::decode_frame(
        cat({hx("81"), str("error"), hx("82"), str("message"), str("m"), str("code"), code}));
    if (!r) return "error: " + r.error().text();
    const auto* e = r->get_if<OuterFrame::Error>();
    // Checks that the message survived, so "none" cannot hide a frame that lost its other field.
    if (!e || e->message != "m") return "bad frame";
    return e->code ? std::string(velomink::protocol::msgpack::wire_name(*e->code)) : "none";
  };
  // The accepted forms are narrower than for frame kinds. A bare value must be a text; an index or
  // a bin name counts only as the key of a one-entry map with nil behind it. There index 10 (0a)
  // is rate_limited and 13 (0d) is out of range, and the 8-bit and 64-bit integer forms are read
  // while the 16-bit one gives none.
  const struct {
    const char* what;
    Bytes code;
    const char* result;
  } cases[] = {
      {"name", str("rate_limited"), "rate_limited"},
      {"last name", str("app_session_taken"), "app_session_taken"},
      {"nil", hx("c0"), "none"},
      {"unknown name", str("too_many_cats"), "none"},
      {"one-entry map by name", cat({hx("81"), str("rate_limited"), hx("c0")}), "rate_limited"},
      {"one-entry map by bin name", hx("81 c40c726174655f6c696d69746564 c0"), "rate_limited"},
      {"one-entry map by index", hx("810ac0"), "rate_limited"},
      {"one-entry map by uint 8", hx("81cc0ac0"), "rate_limited"},
      {"one-entry map by uint 64", hx("81cf000000000000000ac0"), "rate_limited"},
      {"one-entry map by uint 16", hx("81cd000ac0"), "none"},
      {"index out of range", hx("810dc0"), "none"},
      {"one-entry map with a value", cat({hx("81"), str("rate_limited"), hx("c3")}), "none"},
      {"map of two", cat({hx("82"), str("rate_limited"), hx("c0"), str("room_expired"), hx("c0")}),
       "none"},
      {"bare integer", hx("0a"), "none"},
      {"bare bin name", hx("c40c726174655f6c696d69746564"), "none"},
      {"array", hx("9101"), "none"},
      {"text not utf-8", hx("a2c328"), "none"},
      {"truncated", hx("d90a6162"), "error: IO error while reading data: unexpected end of file"},
      {"reserved inside", hx("9201c1"), "error: wrong msgpack marker Reserved"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.code), c.result) << c.what;

  // Too deep: the frame's one-entry map takes no level, its content map one, the code 1023.
  Bytes deep(1022, 0x91);
  // Closes the nest with an empty array: 1022 one-element arrays and this one make 1023 levels,
  // and the content map brings the total to 1024, one too many.
  deep.push_back(0x90);
  EXPECT_EQ(code_of(deep), "error: depth limit exceeded");
  // Removing one outer array leaves 1022 levels, or 1023 with the content map. That is within the
  // limit, so the value is skipped as an unrecognised code.
  deep.erase(deep.begin());
  EXPECT_EQ(code_of(deep), "none");
}

// Skipping an unknown field must count levels too, or a deeply nested value could exhaust the
// stack. The limit falls at the same place as for the error code: 1022 arrays inside the content
// map pass and 1023 do not.
TEST(Frame, DepthInsideSkippedValues) {
  // Builds a nest of exactly the given number of arrays, the innermost one empty. The number must
  // be at least 1, as arrays - 1 would wrap around for 0.
  auto with_unknown = [](std::size_t arrays) {
    Bytes b = cat({hx("81"), str("peer_left"), hx("82"), str("role"), str("app"), str("x")});
    b.insert(b.end(), arrays - 1, 0x91);
    b.push_back(0x90);
    return b;
  };
  EXPECT_EQ(decode_err(with_unknown(1022)), "<ok>");
  EXPECT_EQ(decode_err(with_unknown(1023)), "depth limit exceeded");
}

// Covers sizes that the golden table is too short for; the counted length must match the encoder's
// output here as well.
TEST(Frame, RoundTripsAndEncodeErrors) {
  // The values reach the wider headers: 300 letters need a 16-bit text length, 70000 bytes a
  // 32-bit bin length, and 2 to the power of 40 a 64-bit integer.
  OuterFrame::Data big{
      std::string(300, 'r'), vp::Direction::CliToApp, 1ull << 40, {}, Bytes(70000, 7)};
  // The products run from 0 to 253, so none is cut by the cast. The first six, up to 115, take one
  // byte on the wire and the last six, from 138, take two.
  for (std::size_t i = 0; i < big.nonce.size(); ++i)
    big.nonce[i] = static_cast<std::uint8_t>(i * 23);
  // Adds the extremes: an empty room with the largest sequence number, a message long enough for a
  // 32-bit text length, and keys filled with 0 and with 0x80, the first value that needs a marker
  // byte.
  const std::vector<OuterFrame> frames = {
      frame(big),
      frame(OuterFrame::Ack{"", vp::Direction::AppToCli, UINT64_MAX}),
      frame(OuterFrame::Error{std::string(70000, 'm'), vp::RelayErrorCode::InvalidRoomId}),
      frame(OuterFrame::PeerJoined{vp::Role::Cli, filled(0), std::nullopt, filled(0x80)}),
  };
  for (const OuterFrame& f : frames) {
    auto enc = vp::encode_frame(f);
    ASSERT_TRUE(enc);
    EXPECT_EQ(velomink::protocol::msgpack::encoded_len(f), enc->size());
    EXPECT_EQ(vp::decode_frame(*enc).value(), f);
  }
}
