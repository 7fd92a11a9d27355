// Enumerations in the three tagging styles and the variant-identifier rule.
#include <string>
#include <variant>

#include "protocol/msgpack_test.hpp"

using namespace msgpack_test;

namespace {

// Checks how enumerations cross the MessagePack boundary, byte for byte on encoding and message
// for message on decoding. The small types get their wire names from trait specialisations, where
// a name's position matches that of its enumerator or variant alternative. Hand-built bytes are
// held against two readers: the direct one, which takes values straight from the input, and the
// buffered one, which works on a value already held and accepts fewer forms. Three layouts are
// covered: a name alone or a one-entry map, a tag key beside a content key, and a tag key mixed
// with the fields.
enum class Mode { BracketedPaste, ApplicationCursor };
enum class Style { Block, Bar, Underline };
// One variant is enough to reach the shortest error wording: a single name, with neither `or` nor
// `one of`.
enum class Only { Single };

// A data enumeration: unit, newtype and struct variants.
struct Dot : mp::UnitVariant {};
// Integer members let an array or a bin stand for the struct: `92 01 02` and `c402 0102` both read
// as w = 1, h = 2.
struct Box {
  std::uint16_t w = 0, h = 0;
  bool operator==(const Box&) const = default;
};

using Shape = std::variant<Dot, std::string, Box>;

// Adjacently tagged: {"op": name, "args": content}.
struct ListAll : mp::UnitVariant {};
struct Read {
  std::string path;
  Mode mode = Mode::BracketedPaste;
  bool operator==(const Read&) const = default;
};

struct Request {
  std::variant<ListAll, Read, Bytes> value;
  bool operator==(const Request&) const = default;
};

// Internally tagged: {"kind": name, fields...}.
struct WorkingTree : mp::UnitVariant {};
// Has no member for `kind`, because the tag belongs to the enumeration around it. Field index 0 is
// therefore `path` and 1 is `staged`, wherever `kind` stands in the map.
struct PathTarget {
  std::string path;
  bool staged = false;
  bool operator==(const PathTarget&) const = default;
};

using Target = std::variant<WorkingTree, PathTarget>;

// A two-way outcome: its identifier errors name `Ok` or `Err`.
struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};

struct Outcome {
  std::variant<std::uint32_t, Failure> value;
  bool operator==(const Outcome&) const = default;
};

}  // namespace

template <>
struct mp::RecordTraits<Box> {
  static constexpr auto spec() {
    // Declaration order is also element order, so an array or a bin fills `w` and then `h`. The
    // text "Shape::Box" is not written to the wire; it turns up in errors such as `expected struct
    // variant Shape::Box`.
    return mp::struct_variant<Box>("Shape::Box", mp::field<&Box::w>("w"), mp::field<&Box::h>("h"));
  }
};

template <>
struct mp::RecordTraits<Read> {
  static constexpr auto spec() {
    // `map_only` takes away the positional form: `args` sent as an array of "a" and 1 fails with
    // `invalid type: sequence` instead of filling `path` and `mode` in order.
    return mp::struct_variant<Read>("Request::Read", mp::field<&Read::path>("path"),
                                    mp::field<&Read::mode>("mode"))
        .map_only();
  }
};

template <>
struct mp::RecordTraits<PathTarget> {
  static constexpr auto spec() {
    return mp::struct_variant<PathTarget>("Target::Path", mp::field<&PathTarget::path>("path"),
                                          mp::field<&PathTarget::staged>("staged"));
  }
};

template <>
struct mp::RecordTraits<Failure> {
  static constexpr auto spec() {
    return mp::record<Failure>("Failure", mp::field<&Failure::message>("message"));
  }
};

// Index 1 on the wire and the text `application_cursor` both give `Mode::ApplicationCursor`.
// Inserting an enumerator without putting its name at the same place would shift the names after
// it.
template <>
struct mp::EnumTraits<Mode> {
  static constexpr std::string_view name = "TerminalMode";
  static constexpr std::array<std::string_view, 2> variants{"bracketed_paste",
                                                            "application_cursor"};
};
template <>
struct mp::EnumTraits<Style> {
  static constexpr std::string_view name = "CursorStyle";
  static constexpr std::array<std::string_view, 3> variants{"block", "bar", "underline"};
};
template <>
struct mp::EnumTraits<Only> {
  static constexpr std::string_view name = "Only";
  static constexpr std::array<std::string_view, 1> variants{"single"};
};
// The plain `std::string` alternative has no name of its own; it is called `label` because both
// stand at index 1.
template <>
struct mp::EnumTraits<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::array<std::string_view, 3> variants{"dot", "label", "box"};
};
// `tag` and `content` are the two map keys. On input the indexes 0 and 1 may replace them, in that
// order.
template <>
struct mp::AdjacentEnumTraits<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view content = "args";
  static constexpr std::array<std::string_view, 3> variants{"list_all", "read", "raw"};
};
// `identifier_expectation` stands in for the words `variant identifier` in type errors. The flag
// turns a bin that is not UTF-8 into an `invalid value` error, where `Style` reports a lossy
// unknown name.
template <>
struct mp::EnumTraits<Outcome> {
  static constexpr std::string_view name = "Outcome";
  static constexpr std::array<std::string_view, 2> variants{"Ok", "Err"};
  static constexpr std::string_view identifier_expectation = "`Ok` or `Err`";
  static constexpr bool invalid_bytes_are_value_errors = true;
};
// The fields share one map with the tag, so a variant's field must not be called `kind`, or the
// written map would hold that key twice. The variant `path` and the field `path` do not clash: one
// is a value of `kind`, the other a key.
template <>
struct mp::InternalEnumTraits<Target> {
  static constexpr std::string_view name = "Target";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> variants{"working_tree", "path"};
};

// Accepted forms are the name as text or bin, an unsigned index, and a one-entry map from either
// to nil. They stand for `Bar`, value 1, so a reader that merely returned a zero value, `Block`,
// would be caught.
TEST(MsgpackEnum, UnitEnumerationsReadEveryIdentifierForm) {
  // Close pairs show the rules. A bin containing ff is decoded lossily and fails as an unknown
  // name, while a text with the same bytes fails as invalid UTF-8. `d001` holds 1, an index in
  // range, but its marker is signed and it is refused. For a map without exactly one entry, the
  // number after `expected` is the count from its header: 2 for `82`, 0 for `80`.
  const struct {
    const char* what;
    Bytes in;
    const char* error;  // "<ok>" reads as `bar`
  } cases[] = {
      {"name", str("bar"), "<ok>"},
      {"bin name", hx("c403626172"), "<ok>"},
      {"index", hx("01"), "<ok>"},
      {"index uint 16", hx("cd0001"), "<ok>"},
      {"one-entry map with nil", cat({hx("81"), str("bar"), hx("c0")}), "<ok>"},
      {"one-entry map by index", hx("81 01 c0"), "<ok>"},
      {"one-entry map with a value", cat({hx("81"), str("bar"), hx("c2")}),
       "wrong msgpack marker False"},
      {"map of two", cat({hx("82"), str("bar"), hx("c0"), str("block"), hx("c0")}),
       "array had incorrect length, expected 2"},
      {"empty map", hx("80"), "array had incorrect length, expected 0"},
      {"capitalised", str("Bar"),
       "unknown variant `Bar`, expected one of `block`, `bar`, `underline`"},
      {"bin unknown, lossy", hx("c40362ff72"),
       "unknown variant `b\xef\xbf\xbdr`, expected one of `block`, `bar`, `underline`"},
      {"text not utf-8", hx("a362ff72"),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"index too large", hx("03"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"signed index", hx("d001"), "invalid type: integer `1`, expected variant identifier"},
      {"nil", hx("c0"), "invalid type: unit value, expected variant identifier"},
      {"array", hx("9101"), "invalid type: sequence, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = mp::decode<Style>(c.in);
    if (std::string(c.error) == "<ok>") {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, Style::Bar) << c.what;
    } else {
      EXPECT_EQ(err<Style>(c.in), c.error) << c.what;
    }
  }
  EXPECT_EQ(err<Mode>(str("x")),
            "unknown variant `x`, expected `bracketed_paste` or `application_cursor`");
  EXPECT_EQ(err<Only>(str("x")), "unknown variant `x`, expected `single`");
  EXPECT_EQ(mp::encode(Style::Underline).value(), str("underline"));
  // A bin is a name even when it is one byte long: 01 is looked up as a one-character text, not
  // taken as index 1.
  EXPECT_EQ(err<Mode>(hx("c40101")),
            "unknown variant `\x01`, expected `bracketed_paste` or `application_cursor`");
}

// A bare identifier must be text once it has been held, so `01` and a bare bin fail here although
// the direct reader takes both.
TEST(MsgpackEnum, UnitEnumerationsOnTheBufferedPath) {
  EXPECT_EQ(buffered_err<Style>(str("bar")), "<ok>");
  // As a map key, an index counts when it was written as uint 8 or uint 64. The same 1 as uint 16
  // fails below, so the width decides and not the value alone.
  EXPECT_EQ(buffered_err<Style>(hx("81 cc01 c0")), "<ok>");
  EXPECT_EQ(buffered_err<Style>(hx("81 cf0000000000000001 c0")), "<ok>");
  EXPECT_EQ(buffered_err<Style>(hx("81 cd0001 c0")),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(buffered_err<Style>(hx("01")), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(buffered_err<Style>(hx("c403626172")),
            "invalid type: byte array, expected string or map");
  EXPECT_EQ(buffered_err<Style>(cat({hx("82"), str("bar"), hx("c0 01 c0")})),
            "invalid value: map, expected map with a single key");
  // The content must be nil on this path too, but a held value is reported by its type, where the
  // direct reader names the raw marker.
  EXPECT_EQ(buffered_err<Style>(cat({hx("81"), str("bar"), hx("c3")})),
            "invalid type: boolean `true`, expected unit");
  // A text that is not valid UTF-8 is held as bytes and can still name a variant inside a map.
  EXPECT_EQ(buffered_err<Style>(hx("81 c403626172 c0")), "<ok>");
}

TEST(MsgpackEnum, DataEnumerationsInTheDefaultStyle) {
  EXPECT_EQ(mp::encode(Shape{Dot{}}).value(), str("dot"));
  EXPECT_EQ(mp::encode(Shape{std::string("hi")}).value(), cat({hx("81"), str("label"), str("hi")}));
  // Twelve bytes: 1 for the outer map header, 4 for `box`, 1 for the inner header, then 3 each for
  // `w` and `h` with their values.
  const Bytes box = cat({hx("81"), str("box"), hx("82"), str("w"), hx("01"), str("h"), hx("02")});
  EXPECT_EQ(mp::encode(Shape{Box{1, 2}}).value(), box);
  EXPECT_EQ(mp::encoded_len(Shape{Box{1, 2}}), box.size());

  const Shape want_box{Box{1, 2}};
  EXPECT_EQ(mp::decode<Shape>(box).value(), want_box);
  EXPECT_EQ(mp::decode<Shape>(cat({hx("81"), str("box"), hx("92 01 02")})).value(), want_box);
  // Index 2 selects `box`, and the two bytes of the bin are read as elements: 01 goes to `w` and
  // 02 to `h`.
  EXPECT_EQ(mp::decode<Shape>(cat({hx("81 02 c402 0102")})).value(), want_box);
  EXPECT_EQ(mp::decode<Shape>(hx("00")).value(), Shape{Dot{}});
  EXPECT_EQ(mp::decode<Shape>(cat({hx("81"), str("dot"), hx("c0")})).value(), Shape{Dot{}});
  // A bare identifier can stand for a unit variant alone, so `label` and index 2 fail for lack of
  // content. Inside a map even `dot` needs its nil: without it the input runs out where the next
  // marker is wanted. A `box` array with one element reports length 1, the index of the first
  // field left unfilled.
  const struct {
    const char* what;
    Bytes in;
    const char* error;
  } cases[] = {
      {"unit with value", cat({hx("81"), str("dot"), hx("00")}), "wrong msgpack marker FixPos(0)"},
      {"unit without value", cat({hx("81"), str("dot")}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"newtype bare", str("label"), "invalid type: unit variant, expected newtype variant"},
      {"struct bare", hx("02"), "invalid type: unit variant, expected struct variant"},
      {"map of two", hx("82 00 c0 00 c0"), "array had incorrect length, expected 2"},
      {"struct content", cat({hx("81"), str("box"), hx("c0")}),
       "invalid type: unit value, expected struct variant Shape::Box"},
      {"struct short", cat({hx("81"), str("box"), hx("91 01")}),
       "invalid length 1, expected struct variant Shape::Box with 2 elements"},
      {"index", hx("03"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<Shape>(c.in), c.error) << c.what;

  EXPECT_EQ(buffered_err<Shape>(str("dot")), "<ok>");
  EXPECT_EQ(buffered_err<Shape>(str("box")), "invalid type: unit variant, expected struct variant");
  EXPECT_EQ(buffered_err<Shape>(box), "<ok>");
  EXPECT_EQ(buffered_err<Shape>(hx("80")), "invalid value: map, expected map with a single key");
  EXPECT_EQ(buffered_err<Shape>(hx("c0")), "invalid type: unit value, expected string or map");
}

TEST(MsgpackEnum, AdjacentlyTaggedEnumerations) {
  // A unit enumeration inside buffered content must be text (or a one-entry map), so the
  // mode is given by name here; by index it reads only on the direct path.
  const Bytes read_args =
      cat({hx("82"), str("path"), str("a"), str("mode"), str("application_cursor")});
  // Index 1 is `application_cursor`, so this means the same as `read_args`. Whether it is accepted
  // depends on the order of `op` and `args`.
  const Bytes read_args_index = cat({hx("82"), str("path"), str("a"), str("mode"), hx("01")});
  const Request read{Read{"a", Mode::ApplicationCursor}};
  const Bytes written = cat({hx("82"), str("op"), str("read"), str("args"), hx("82"), str("path"),
                             str("a"), str("mode"), str("application_cursor")});
  EXPECT_EQ(mp::encode(read).value(), written);
  EXPECT_EQ(mp::encoded_len(read), written.size());
  // With no content to write, the `args` key is dropped and the header counts one entry.
  EXPECT_EQ(mp::encode(Request{ListAll{}}).value(), cat({hx("81"), str("op"), str("list_all")}));

  // When `op` comes first, the content is read straight into the chosen variant. When `args` comes
  // first, it has to be held until the variant is known and is then read by the buffered rules.
  // Either key may be text, bin or index, and unknown keys such as `x` or 2 are skipped with their
  // values. Reading goes on after both have been found, so a later repeat is still reported as a
  // duplicate.
  const struct {
    const char* what;
    Bytes in;
    const char* error;  // "<ok>" reads as `read`
  } reads[] = {
      {"tag first", cat({hx("82"), str("op"), str("read"), str("args"), read_args}), "<ok>"},
      {"content first", cat({hx("82"), str("args"), read_args, str("op"), str("read")}), "<ok>"},
      {"keys 0 and 1", cat({hx("82 01"), read_args, hx("00"), str("read")}), "<ok>"},
      {"bin keys", cat({hx("82 c4026f70"), str("read"), hx("c40461726773"), read_args}), "<ok>"},
      {"extra keys",
       cat({hx("84"), str("x"), hx("91c0"), str("op"), str("read"), hx("02 c3"), str("args"),
            read_args}),
       "<ok>"},
      {"tag as one-entry map",
       cat({hx("82"), str("op"), hx("81"), str("read"), hx("c0"), str("args"), read_args}), "<ok>"},
      {"positional", cat({hx("92"), str("read"), read_args}), "<ok>"},
      {"mode by index, tag first",
       cat({hx("82"), str("op"), str("read"), str("args"), read_args_index}), "<ok>"},
      {"mode by index, content first",
       cat({hx("82"), str("args"), read_args_index, str("op"), str("read")}),
       "invalid type: integer `1`, expected string or map"},
      {"negative key", cat({hx("82 ff"), str("read"), str("args"), read_args}),
       "invalid type: integer `-1`, expected \"op\", \"args\", or other ignored fields"},
      {"no keys", hx("80"), "missing field `op`"},
      {"only others", cat({hx("81"), str("x"), hx("00")}), "missing field `op`"},
      {"content only", cat({hx("81"), str("args"), read_args}), "missing field `op`"},
      {"tag only", cat({hx("81"), str("op"), str("read")}), "missing field `args`"},
      {"tag twice",
       cat({hx("83"), str("op"), str("read"), str("op"), str("read"), str("args"), read_args}),
       "duplicate field `op`"},
      {"content twice",
       cat({hx("83"), str("args"), read_args, str("args"), read_args, str("op"), str("read")}),
       "duplicate field `args`"},
      {"tag after both",
       cat({hx("83"), str("op"), str("read"), str("args"), read_args, str("op"), str("read")}),
       "duplicate field `op`"},
      {"content after both",
       cat({hx("83"), str("args"), read_args, str("op"), str("read"), str("args"), read_args}),
       "duplicate field `args`"},
      {"unknown op", cat({hx("82"), str("op"), str("Read"), str("args"), read_args}),
       "unknown variant `Read`, expected one of `list_all`, `read`, `raw`"},
      {"op index", cat({hx("82"), str("op"), hx("03"), str("args"), read_args}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"args as array",
       cat({hx("82"), str("op"), str("read"), str("args"), hx("92"), str("a"), hx("01")}),
       "invalid type: sequence, expected struct variant Request::Read"},
      {"positional of one", cat({hx("91"), str("read")}),
       "invalid length 1, expected adjacently tagged enum Request"},
      {"positional of none", hx("90"), "invalid length 0, expected adjacently tagged enum Request"},
      {"positional of three", cat({hx("93"), str("read"), read_args, hx("c0")}),
       "array had incorrect length, expected 2"},
      {"bin", hx("c4020100"), "invalid type: integer `0`, expected struct variant Request::Read"},
      {"bin of one", hx("c40101"), "invalid length 1, expected adjacently tagged enum Request"},
      {"text", str("read"),
       "invalid type: string \"read\", expected adjacently tagged enum Request"},
  };
  // The two bin rows act as arrays of bytes. In `c4020100` the 01 selects `read` and the 00
  // arrives as integer content, which a struct variant refuses. In `c40101` the content is
  // missing, so the length is 1.
  for (const auto& c : reads) {
    auto r = mp::decode<Request>(c.in);
    if (std::string(c.error) == "<ok>") {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, read) << c.what;
    } else {
      EXPECT_EQ(err<Request>(c.in), c.error) << c.what;
    }
  }

  // Unit variants: no content key, or nil content; anything else names the unit variant.
  const Request list{ListAll{}};
  EXPECT_EQ(mp::decode<Request>(cat({hx("81"), str("op"), str("list_all")})).value(), list);
  EXPECT_EQ(mp::decode<Request>(cat({hx("82"), str("op"), str("list_all"), str("args"), hx("c0")}))
                .value(),
            list);
  EXPECT_EQ(mp::decode<Request>(cat({hx("82"), str("args"), hx("c0"), str("op"), str("list_all")}))
                .value(),
            list);
  // The positional form has a fixed length of two, so a unit variant carries an explicit nil here.
  // The one-element array further down fails, although a map may leave the content out.
  EXPECT_EQ(mp::decode<Request>(cat({hx("92"), str("list_all"), hx("c0")})).value(), list);
  EXPECT_EQ(err<Request>(cat({hx("82"), str("op"), str("list_all"), str("args"), hx("00")})),
            "invalid type: integer `0`, expected unit variant Request::ListAll");
  EXPECT_EQ(err<Request>(cat({hx("82"), str("op"), str("list_all"), str("args"), hx("80")})),
            "invalid type: map, expected unit variant Request::ListAll");
  EXPECT_EQ(err<Request>(cat({hx("82"), str("args"), hx("80"), str("op"), str("list_all")})),
            "invalid type: map, expected unit variant Request::ListAll");
  EXPECT_EQ(err<Request>(cat({hx("91"), str("list_all")})),
            "invalid length 1, expected adjacently tagged enum Request");

  // Byte vectors: a bin is fine on the direct path, refused once the content was buffered.
  const Request raw{Bytes{1, 2}};
  EXPECT_EQ(mp::decode<Request>(cat({hx("82"), str("op"), str("raw"), str("args"), hx("c4020102")}))
                .value(),
            raw);
  // The same two bytes written as an array are accepted even though `args` comes first and has to
  // be held.
  EXPECT_EQ(mp::decode<Request>(cat({hx("82"), str("args"), hx("920102"), str("op"), str("raw")}))
                .value(),
            raw);
  EXPECT_EQ(err<Request>(cat({hx("82"), str("args"), hx("c4020102"), str("op"), str("raw")})),
            "invalid type: byte array, expected a sequence");

  // The same machine over an already buffered value.
  EXPECT_EQ(buffered_err<Request>(cat({hx("82"), str("args"), read_args, str("op"), str("read")})),
            "<ok>");
  EXPECT_EQ(buffered_err<Request>(cat({hx("82"), str("op"), hx("cd0001"), str("args"), read_args})),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(MsgpackEnum, InternallyTaggedEnumerations) {
  const Target path{PathTarget{"p", true}};
  const Bytes written =
      cat({hx("83"), str("kind"), str("path"), str("path"), str("p"), str("staged"), hx("c3")});
  EXPECT_EQ(mp::encode(path).value(), written);
  EXPECT_EQ(mp::encoded_len(path), written.size());
  EXPECT_EQ(mp::encode(Target{WorkingTree{}}).value(),
            cat({hx("81"), str("kind"), str("working_tree")}));

  // The tag may stand anywhere in the map, and the fields are matched by the buffered rules once
  // it is known. That is why index `00` works as a field key and the uint 16 form `cd0000` does
  // not. A boolean key passes the search for `kind` and fails afterwards, when the fields of
  // `path` are matched. In an array the tag is the first element, and the lengths in errors count
  // what follows it: "path" and "p" alone give length 1.
  const struct {
    const char* what;
    Bytes in;
    const char* error;  // "<ok>" reads as `path`
  } cases[] = {
      {"written form", written, "<ok>"},
      {"kind last",
       cat({hx("83"), str("staged"), hx("c3"), str("path"), str("p"), str("kind"), str("path")}),
       "<ok>"},
      {"kind by index",
       cat({hx("83"), str("kind"), hx("01"), str("path"), str("p"), str("staged"), hx("c3")}),
       "<ok>"},
      {"fields by index",
       cat({hx("83"), str("kind"), str("path"), hx("00"), str("p"), hx("01 c3")}), "<ok>"},
      {"extra key",
       cat({hx("84"), str("x"), hx("00"), str("kind"), str("path"), str("path"), str("p"),
            str("staged"), hx("c3")}),
       "<ok>"},
      {"array", cat({hx("93"), str("path"), str("p"), hx("c3")}), "<ok>"},
      {"array short", cat({hx("92"), str("path"), str("p")}),
       "invalid length 1, expected struct variant Target::Path with 2 elements"},
      {"array long", cat({hx("94"), str("path"), str("p"), hx("c3 c3")}),
       "invalid length 3, expected 2 elements in sequence"},
      {"no kind", hx("80"), "missing field `kind`"},
      {"empty array", hx("90"), "missing field `kind`"},
      {"kind twice", cat({hx("82"), str("kind"), str("path"), str("kind"), str("path")}),
       "duplicate field `kind`"},
      {"unknown kind", cat({hx("81"), str("kind"), str("head")}),
       "unknown variant `head`, expected `working_tree` or `path`"},
      {"kind index too large", cat({hx("81"), str("kind"), hx("02")}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"missing field", cat({hx("82"), str("kind"), str("path"), str("path"), str("p")}),
       "missing field `staged`"},
      {"bool key held, then refused", cat({hx("82"), str("kind"), str("path"), hx("c3 00")}),
       "invalid type: boolean `true`, expected field identifier"},
      {"uint 16 field index",
       cat({hx("83"), str("kind"), str("path"), hx("cd0000"), str("p"), hx("01 c3")}),
       "invalid type: integer `0`, expected field identifier"},
      {"bare text", str("working_tree"),
       "invalid type: string \"working_tree\", expected internally tagged enum Target"},
      {"integer", hx("05"), "invalid type: integer `5`, expected internally tagged enum Target"},
      {"bin", hx("c40100"), "invalid type: byte array, expected internally tagged enum Target"},
  };
  // The kind indexes in this table are one-byte integers, so both readers agree on them. The uint
  // 16 form, refused once held, is checked at the end of the test.
  for (const auto& c : cases) {
    auto r = mp::decode<Target>(c.in);
    if (std::string(c.error) == "<ok>") {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, path) << c.what;
    } else {
      EXPECT_EQ(err<Target>(c.in), c.error) << c.what;
    }
    // The same classification over an already buffered map gives the same answer, except that
    // a buffered kind index counts only in the U8 and U64 kinds (0x01 is one).
    EXPECT_EQ(buffered_err<Target>(c.in), err<Target>(c.in)) << c.what;
  }

  // A variant without fields takes any map, but only an empty rest of an array.
  const Target wt{WorkingTree{}};
  // Even the boolean key `c3`, which makes `PathTarget` fail, is passed over here, because there
  // are no fields to match it against.
  EXPECT_EQ(mp::decode<Target>(cat({hx("83"), str("kind"), str("working_tree"), str("oid"),
                                    str("x"), hx("c3 c2")}))
                .value(),
            wt);
  // The tag alone is a complete array for a variant without fields, whereas the positional form of
  // `Request` needs a nil after it.
  EXPECT_EQ(mp::decode<Target>(cat({hx("91"), str("working_tree")})).value(), wt);
  EXPECT_EQ(err<Target>(cat({hx("92"), str("working_tree"), hx("00")})),
            "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(buffered_err<Target>(cat({hx("92"), str("working_tree"), hx("00")})),
            "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(buffered_err<Target>(cat({hx("81"), str("kind"), hx("cd0001")})),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(MsgpackEnum, TwoWayOutcomeIdentifiers) {
  EXPECT_EQ(mp::encode(Outcome{std::uint32_t{5}}).value(), cat({hx("81"), str("Ok"), hx("05")}));
  // `81 01` picks `Err` by its index, and the second `81` opens the map of `Failure`.
  EXPECT_EQ(mp::decode<Outcome>(cat({hx("81 01 81"), str("message"), str("no")})).value(),
            (Outcome{Failure{"no"}}));
  EXPECT_EQ(err<Outcome>(cat({hx("81"), str("Maybe"), hx("05")})),
            "unknown variant `Maybe`, expected `Ok` or `Err`");
  // The bytes c3 28 are not valid UTF-8: c3 opens a two-byte sequence that 28 cannot continue. The
  // flag in the trait makes this a value error.
  EXPECT_EQ(err<Outcome>(hx("81 c402c328 05")),
            "invalid value: byte array, expected `Ok` or `Err`");
  EXPECT_EQ(err<Outcome>(hx("81 c0 05")), "invalid type: unit value, expected `Ok` or `Err`");
  // An index past the end keeps the general wording; `identifier_expectation` does not replace it.
  EXPECT_EQ(err<Outcome>(hx("81 02 05")),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // `Ok` is a known name, so the complaint is about the form: without a map around it, it can
  // stand for nothing but a unit variant.
  EXPECT_EQ(err<Outcome>(str("Ok")), "invalid type: unit variant, expected newtype variant");
}

// Underscores are dropped and the first letter of each part is raised: `shell_close_all` splits
// into `Shell`, `Close` and `All`. Errors use names of this shape, such as `Request::ListAll` for
// the wire name `list_all`.
TEST(MsgpackEnum, CamelCaseNamesOfWireNames) {
  EXPECT_EQ(mp::camel_case("git_status"), "GitStatus");
  EXPECT_EQ(mp::camel_case("shell_close_all"), "ShellCloseAll");
  EXPECT_EQ(mp::camel_case("ack"), "Ack");
}
