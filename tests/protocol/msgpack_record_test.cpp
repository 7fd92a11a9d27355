// Declaration-driven records: every accepted form and every error of the field-table reader.
#include <functional>
#include <optional>
#include <string>

#include "protocol/msgpack_test.hpp"

using namespace msgpack_test;

namespace {

// Checks how structs described by a field table are written and read back. Each type has a
// `RecordTraits` specialisation whose `spec` ties wire names to members; the field order there
// fixes the map order on writing, the array order, and the index that may replace a key. Encoded
// bytes are compared with hand-built ones, then accepted and refused inputs go to the direct
// reader and, through `buffered_err`, to the reader of values already held. The last test measures
// how deeply an ignored value may nest. This function supplies the text for a field left out of
// the input.
std::string legacy() {
  return "legacy";
}

struct InputAck {
  std::string input_stream_id;
  std::uint64_t highest_contiguous_input_seq = 0;
  bool operator==(const InputAck&) const = default;
};

// One field of each kind: required, nil-written optional, left-out optional, defaulted, required.
struct Sample {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> note;
  bool flag = false;
  std::uint16_t count = 0;
  bool operator==(const Sample&) const = default;
};

// All-integer record, so that a bin can stand for it.
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Args {
  std::string path;
  bool operator==(const Args&) const = default;
};

// Declared outside the type.
struct Outside {
  std::uint64_t id = 0;
  bool operator==(const Outside&) const = default;
};

}  // namespace

template <>
struct mp::RecordTraits<InputAck> {
  static constexpr auto spec() {
    using S = InputAck;
    // Errors use the name `InputAckV2`, not the C++ name. `legacy` is handed over as a function
    // and fills in a missing `input_stream_id`: `81 01 05` reads as {"legacy", 5}.
    return mp::record<S>(
        "InputAckV2", mp::field<&S::input_stream_id>("input_stream_id").defaulted(legacy),
        mp::field<&S::highest_contiguous_input_seq>("highest_contiguous_input_seq"));
  }
};

template <>
struct mp::RecordTraits<Sample> {
  static constexpr auto spec() {
    using S = Sample;
    // The two optionals differ when empty: `limit` is written as nil under its key, while
    // `omit_when_absent` drops `note` together with its key. Indexes run from 0 for `name` to 4
    // for `count`, so inserting a field in the middle changes the index of those after it.
    return mp::record<S>("Sample", mp::field<&S::name>("name"), mp::field<&S::limit>("limit"),
                         mp::field<&S::note>("note").omit_when_absent(),
                         mp::field<&S::flag>("flag").defaulted(), mp::field<&S::count>("count"));
  }
};

template <>
struct mp::RecordTraits<Rgb> {
  static constexpr auto spec() {
    using S = Rgb;
    return mp::struct_variant<S>("TerminalColor::Rgb", mp::field<&S::r>("r"), mp::field<&S::g>("g"),
                                 mp::field<&S::b>("b"));
  }
};

template <>
struct mp::RecordTraits<Args> {
  static constexpr auto spec() {
    // With `map_only`, an array such as `91a178` or a bin such as `c40100` is refused as a type
    // error, even though it has one element for the one field.
    return mp::struct_variant<Args>("WorkspaceRequest::ReadFile", mp::field<&Args::path>("path"))
        .map_only();
  }
};

template <>
struct mp::RecordTraits<Outside> {
  static constexpr auto spec() {
    return mp::record<Outside>("Outside", mp::field<&Outside::id>("id"));
  }
};

TEST(MsgpackRecord, WritesNamedMapInDeclarationOrderAndCountsTheSameBytes) {
  const InputAck ack{"legacy", 5};
  // The 54 bytes are 1 for the map header, 16 and 7 for the first key and its value, then 29 and 1
  // for the second. Each of these short texts takes one byte more than its length.
  const Bytes golden = cat({hx("82"), str("input_stream_id"), str("legacy"),
                            str("highest_contiguous_input_seq"), hx("05")});
  EXPECT_EQ(golden.size(), 54u);
  EXPECT_EQ(mp::encode(ack).value(), golden);
  EXPECT_EQ(mp::encoded_len(ack), 54u);

  const Sample full{"n", 7, "hi", true, 300};
  // 300 does not fit in one byte, so it goes out as a uint 16, `cd012c`, where 0x012c = 300. The 7
  // needs a single byte.
  const Bytes full_bytes =
      cat({hx("85"), str("name"), str("n"), str("limit"), hx("07"), str("note"), str("hi"),
           str("flag"), hx("c3"), str("count"), hx("cd012c")});
  EXPECT_EQ(mp::encode(full).value(), full_bytes);
  EXPECT_EQ(mp::encoded_len(full), full_bytes.size());

  // The nil-written optional keeps its key; the left-out one takes its key away and the header
  // counts one entry fewer.
  const Sample sparse{"n", std::nullopt, std::nullopt, false, 1};
  // Five fields less the dropped `note` give the header `84`. If it still said `85`, a reader
  // would look for a fifth entry past the end.
  const Bytes sparse_bytes = cat({hx("84"), str("name"), str("n"), str("limit"), hx("c0"),
                                  str("flag"), hx("c2"), str("count"), hx("01")});
  EXPECT_EQ(mp::encode(sparse).value(), sparse_bytes);
  EXPECT_EQ(mp::encoded_len(sparse), sparse_bytes.size());
  EXPECT_EQ(mp::decode<Sample>(sparse_bytes).value(), sparse);

  // The positional form (never used on the wire, still exact).
  Bytes out;
  // `false` turns the field names off, so the values follow an array header in declaration order.
  // Decoding needs no such switch, since the first marker already tells an array from a map.
  mp::Writer<mp::VecSink> w{mp::VecSink(out), false};
  mp::write(w, full);
  EXPECT_EQ(out, cat({hx("95"), str("n"), hx("07"), str("hi"), hx("c3"), hx("cd012c")}));
  EXPECT_EQ(mp::decode<Sample>(out).value(), full);

  EXPECT_EQ(mp::encode(Outside{9}).value(), cat({hx("81"), str("id"), hx("09")}));
}

TEST(MsgpackRecord, AcceptedMapForms) {
  const Sample want{"n", 7, std::nullopt, false, 2};
  const Bytes name = str("n");
  // An unknown key is skipped with its whole value, nested or not. Integer 5, one past the last
  // index, counts as unknown, and so does a text key that is not UTF-8, as it can match no field
  // name. Index keys pass here in several unsigned widths, uint 16 included, which the buffered
  // reader refuses.
  const struct {
    const char* what;
    Bytes in;
  } cases[] = {
      {"keys by name",
       cat({hx("83"), str("name"), name, str("limit"), hx("07"), str("count"), hx("02")})},
      {"keys reversed",
       cat({hx("83"), str("count"), hx("02"), str("limit"), hx("07"), str("name"), name})},
      {"keys as bin",
       cat({hx("83 c4046e616d65"), name, hx("c4056c696d6974 07 c405636f756e74 02")})},
      {"keys by index", cat({hx("83 00"), name, hx("01 07 04 02")})},
      {"index as uint 16 and uint 64",
       cat({hx("83 cd0000"), name, hx("cf0000000000000001 07 cc04 02")})},
      {"unknown keys skipped",
       cat({hx("86"), str("zzz"), hx("81a1789192c0c3"), hx("05 c0"), str("name"), name,
            hx("cc09 a3616263"), str("limit"), hx("07"), str("count"), hx("02")})},
      {"invalid utf-8 key is unknown", cat({hx("84 a2c328 00"), str("name"), name, str("limit"),
                                            hx("07"), str("count"), hx("02")})},
      {"nil optional and nil left-out", cat({hx("84"), str("name"), name, str("limit"), hx("07"),
                                             str("note"), hx("c0"), str("count"), hx("02")})},
      {"map16 header",
       cat({hx("de0003"), str("name"), name, str("limit"), hx("07"), str("count"), hx("02")})},
  };
  for (const auto& c : cases) {
    auto r = mp::decode<Sample>(c.in);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, want) << c.what;
  }
  // The wrong-marker key 0xc1 inside a skipped value still fails.
  EXPECT_EQ(err<Sample>(cat({hx("81"), str("zzz"), hx("91c1")})), "wrong msgpack marker Reserved");
  // Missing optional and defaulted fields: absent and default.
  auto minimal = mp::decode<Sample>(cat({hx("82"), str("name"), name, str("count"), hx("02")}));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Sample{"n", std::nullopt, std::nullopt, false, 2}));
  EXPECT_EQ(mp::decode<InputAck>(cat({hx("81 01 05")})).value(), (InputAck{"legacy", 5}));
}

TEST(MsgpackRecord, AcceptedPositionalAndBinForms) {
  // An array has no keys to leave out, so both absent optionals are sent as nil, even `note`,
  // which the map form omits.
  EXPECT_EQ(mp::decode<Sample>(cat({hx("95"), str("n"), hx("c0 c0 c3 05")})).value(),
            (Sample{"n", std::nullopt, std::nullopt, true, 5}));
  EXPECT_EQ(mp::decode<Rgb>(hx("93 01 02 03")).value(), (Rgb{1, 2, 3}));
  // A bin may be longer than the record: 04 and 05 are left over and ignored, whereas an array of
  // four elements is refused.
  EXPECT_EQ(mp::decode<Rgb>(hx("c405 0102030405")).value(), (Rgb{1, 2, 3}));
  EXPECT_EQ(mp::decode<Rgb>(hx("83 a162 03 a172 01 a167 02")).value(), (Rgb{1, 2, 3}));
  // Defaults fill a short array, later required fields still count.
  EXPECT_EQ(err<InputAck>(hx("90")),
            "invalid length 1, expected struct InputAckV2 with 2 elements");
  EXPECT_EQ(err<InputAck>(hx("c400")),
            "invalid length 1, expected struct InputAckV2 with 2 elements");
}

TEST(MsgpackRecord, ErrorTexts) {
  const Bytes name = str("n");
  // Missing fields are reported in declaration order: with `limit` alone present, both `name` and
  // `count` are absent and `name` is the one named. A field given once by name and once by index
  // is still a duplicate. An optional without a default may be absent from a map but not from an
  // array, so an array of one stops at `limit`, index 1. 4294967296 is 2 to the power 32, one more
  // than a u32 can hold.
  const struct {
    const char* what;
    Bytes in;
    const char* error;
  } cases[] = {
      {"empty map", hx("80"), "missing field `name`"},
      {"first missing in order", cat({hx("81"), str("limit"), hx("01")}), "missing field `name`"},
      {"last missing", cat({hx("81"), str("name"), name}), "missing field `count`"},
      {"duplicate", cat({hx("83"), str("name"), name, str("count"), hx("01"), str("name"), name}),
       "duplicate field `name`"},
      {"duplicate by index", cat({hx("82"), str("count"), hx("01"), hx("04 01")}),
       "duplicate field `count`"},
      {"nil key", hx("81 c0 00"), "invalid type: unit value, expected field identifier"},
      {"negative key", hx("81 ff 00"), "invalid type: integer `-1`, expected field identifier"},
      {"int 8 key", hx("81 d005 00"), "invalid type: integer `5`, expected field identifier"},
      {"boolean key", hx("81 c3 00"), "invalid type: boolean `true`, expected field identifier"},
      {"array key", hx("81 90 00"), "invalid type: sequence, expected field identifier"},
      {"float key", hx("81 cb3ff0000000000000 00"),
       "invalid type: floating point `1.0`, expected field identifier"},
      // The defaults after `limit` are filled in, so the failing field is `count` at 4.
      {"short array", cat({hx("92"), name, hx("c0")}),
       "invalid length 4, expected struct Sample with 5 elements"},
      {"optional element missing", cat({hx("91"), name}),
       "invalid length 1, expected struct Sample with 5 elements"},
      {"long array", cat({hx("96"), name, hx("c0 c0 c2 01 01")}),
       "array had incorrect length, expected 5"},
      {"bin", hx("c40105"), "invalid type: integer `5`, expected a string"},
      {"empty bin", hx("c400"), "invalid length 0, expected struct Sample with 5 elements"},
      {"nil", hx("c0"), "invalid type: unit value, expected struct Sample"},
      {"text", hx("a178"), "invalid type: string \"x\", expected struct Sample"},
      {"integer", hx("07"), "invalid type: integer `7`, expected struct Sample"},
      {"wrong value type", cat({hx("82"), str("name"), hx("07")}),
       "invalid type: integer `7`, expected a string"},
      {"optional out of range", cat({hx("81"), str("limit"), hx("cf0000000100000000")}),
       "invalid value: integer `4294967296`, expected u32"},
      {"defaulted nil", cat({hx("81"), str("flag"), hx("c0")}),
       "invalid type: unit value, expected a boolean"},
      {"truncated entry", cat({hx("82"), str("name"), name}),
       "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<Sample>(c.in), c.error) << c.what;

  EXPECT_EQ(err<Rgb>(hx("92 01 02")),
            "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements");
  EXPECT_EQ(err<Rgb>(hx("c402 0102")),
            "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements");
  EXPECT_EQ(err<Rgb>(hx("94 01 02 03 04")), "array had incorrect length, expected 3");
  EXPECT_EQ(err<Rgb>(hx("c3")),
            "invalid type: boolean `true`, expected struct variant TerminalColor::Rgb");
  EXPECT_EQ(err<Args>(hx("91a178")),
            "invalid type: sequence, expected struct variant WorkspaceRequest::ReadFile");
  EXPECT_EQ(err<Args>(hx("c40100")),
            "invalid type: byte array, expected struct variant WorkspaceRequest::ReadFile");
  EXPECT_EQ(err<Outside>(hx("90")), "invalid length 0, expected struct Outside with 1 element");
}

TEST(MsgpackRecord, BufferedForms) {
  const Bytes name = str("n");
  // Index keys count only as positive fixint, uint 8 or uint 64 on the buffered path.
  EXPECT_EQ(buffered_err<Sample>(cat({hx("82 cc00"), name, hx("cf0000000000000004 01")})), "<ok>");
  // Zero is the index of `name`, yet as uint 16 or uint 32 it is refused for its width alone.
  EXPECT_EQ(buffered_err<Sample>(cat({hx("82 cd0000"), name, hx("04 01")})),
            "invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(buffered_err<Sample>(cat({hx("82 ce00000000"), name, hx("04 01")})),
            "invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(buffered_err<Sample>(
                cat({hx("83"), str("name"), name, str("count"), hx("01"), str("name"), name})),
            "duplicate field `name`");
  EXPECT_EQ(buffered_err<Sample>(cat({hx("81"), str("name"), name})), "missing field `count`");
  EXPECT_EQ(buffered_err<Sample>(cat({hx("95"), name, hx("c0 c0 c3 05")})), "<ok>");
  // A held array reports its real length, 7, where the direct reader answers a long array with
  // `array had incorrect length, expected 5`.
  EXPECT_EQ(buffered_err<Sample>(cat({hx("97"), name, hx("c0 c0 c3 05 06 07")})),
            "invalid length 7, expected 5 elements in sequence");
  EXPECT_EQ(buffered_err<Outside>(hx("92 01 02")),
            "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(buffered_err<Sample>(cat({hx("92"), name, hx("c0")})),
            "invalid length 4, expected struct Sample with 5 elements");
  // Once held, a bin no longer stands for a sequence of integers, although `Rgb` accepts one on
  // the direct path.
  EXPECT_EQ(buffered_err<Rgb>(hx("c403010203")),
            "invalid type: byte array, expected struct variant TerminalColor::Rgb");
  EXPECT_EQ(buffered_err<Args>(hx("91a178")),
            "invalid type: sequence, expected struct variant WorkspaceRequest::ReadFile");
  // The marker says text, but c3 28 is not valid UTF-8, so the value is held as bytes and the
  // error speaks of a byte array.
  EXPECT_EQ(
      buffered_err<Sample>(cat({hx("82"), str("name"), hx("a2c328"), str("count"), hx("01")})),
      "invalid value: byte array, expected a string");
  EXPECT_EQ(buffered_err<Sample>(cat({hx("82"), str("name"), name, str("count"), hx("a0")})),
            "invalid type: string \"\", expected u16");
}

TEST(MsgpackRecord, SkippedDeepValuesCountTowardTheDepthBudget) {
  // The record map takes one level; an unknown key's value may open 1022 more, not 1023.
  auto with_unknown = [](std::size_t arrays) {
    // Opens a map of two entries, `zzz` and `name`, neither of them a field of `InputAck`.
    // `arrays` counts the innermost array too and must be at least 1, since 0 would make `arrays -
    // 1` wrap around to a huge size.
    Bytes b = cat({hx("82"), str("zzz")});
    // Each `91` holds the next array and the empty `90` ends the chain: for 3 the bytes are `91 91
    // 90`.
    b.insert(b.end(), arrays - 1, 0x91);
    b.push_back(0x90);
    // An ordinary entry after the deep value shows that skipping ended on the right byte; a
    // miscount would misread this key.
    const Bytes rest = cat({str("name"), str("n")});
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  std::string ok, deep;
  // The results go into strings declared outside the lambda, so that they can be compared once
  // both decodes have run.
  on_small_stack([&] {
    ok = err<InputAck>(with_unknown(1022));
    deep = err<InputAck>(with_unknown(1023));
  });
  // The value is read: only the required field is missing.
  EXPECT_EQ(ok, "missing field `highest_contiguous_input_seq`");
  EXPECT_EQ(deep, "depth limit exceeded");
}
