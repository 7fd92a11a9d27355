// Writer, counter, scalar readers, buffered values and the depth budget.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/msgpack_test.hpp"

using namespace msgpack_test;

namespace {

// Parentheses select the count-and-value constructor; braces would ask for a list of elements.
Bytes repeat(std::uint8_t b, std::size_t n) {
  return Bytes(n, b);
}

// Writes with both sinks; checks that the count equals the bytes.
Bytes written(const std::function<void(mp::Writer<mp::VecSink>&)>& vec_fn,
              const std::function<void(mp::Writer<mp::CountSink>&)>& count_fn) {
  Bytes out;
  mp::Writer<mp::VecSink> w{mp::VecSink(out)};
  vec_fn(w);
  mp::Writer<mp::CountSink> c{mp::CountSink()};
  count_fn(c);
  // The counting sink stores nothing, so comparing its total with the real output on each use
  // catches a form whose counted size differs from its written size.
  EXPECT_EQ(mp::count_result(c), out.size());
  return out;
}
// The body is pasted into two generic lambdas and so runs twice, once per sink type; a side effect
// in it would happen twice. A comma outside parentheses in the body would split the macro
// argument.
#define WRITE(body) written([&](auto& w) { body; }, [&](auto& w) { body; })

}  // namespace

// The rows sit on both sides of each change of form: 127 is its own byte, 128 needs cc and one
// more, 256 needs cd and two. A non-negative value given to sint takes the unsigned form, so 200
// is ccc8 and not a signed 16-bit form.
TEST(MsgpackWriter, UnsignedAndSignedIntegersTakeTheShortestForm) {
  struct Case {
    // Only one of the two values is used in a row, picked by is_signed; the other is 0.
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    bool is_signed;
    const char* hex;
  };
  const Case cases[] = {
      {0, 0, false, "00"},
      {0, 127, false, "7f"},
      {0, 128, false, "cc80"},
      {0, 200, false, "ccc8"},
      {0, 255, false, "ccff"},
      {0, 256, false, "cd0100"},
      {0, 65535, false, "cdffff"},
      {0, 65536, false, "ce00010000"},
      {0, 4294967295ULL, false, "ceffffffff"},
      {0, 4294967296ULL, false, "cf0000000100000000"},
      {0, UINT64_MAX, false, "cfffffffffffffffff"},
      {-1, 0, true, "ff"},
      {-32, 0, true, "e0"},
      {-33, 0, true, "d0df"},
      {-128, 0, true, "d080"},
      {-129, 0, true, "d1ff7f"},
      {-32768, 0, true, "d18000"},
      {-32769, 0, true, "d2ffff7fff"},
      {-2147483648LL, 0, true, "d280000000"},
      {-2147483649LL, 0, true, "d3ffffffff7fffffff"},
      {200, 0, true, "ccc8"},
      {300, 0, true, "cd012c"},
  };
  for (const Case& c : cases) {
    const Bytes out = c.is_signed ? WRITE(w.sint(c.signed_value)) : WRITE(w.uint(c.unsigned_value));
    EXPECT_EQ(out, hx(c.hex)) << c.hex;
  }
}

// Text has a short form up to 31 and an 8-bit length up to 255. Arrays have a short form up to 15
// and no 8-bit length, so 255 elements already take dc00ff.
TEST(MsgpackWriter, TextBinaryArrayAndMapHeadersByLength) {
  struct Case {
    // Starts at 1 because an empty byte vector is not written in the bin form at all but as the
    // empty array 90.
    std::size_t n;
    const char* str;
    const char* bin;
    const char* arr;
  };
  const Case cases[] = {
      {1, "a1", "c401", "91"},
      {15, "af", "c40f", "9f"},
      {16, "b0", "c410", "dc0010"},
      {31, "bf", "c41f", "dc001f"},
      {32, "d920", "c420", "dc0020"},
      {255, "d9ff", "c4ff", "dc00ff"},
      {256, "da0100", "c50100", "dc0100"},
      {65535, "daffff", "c5ffff", "dcffff"},
      {65536, "db00010000", "c600010000", "dd00010000"},
  };
  for (const Case& c : cases) {
    const std::string text(c.n, 'x');
    const Bytes raw(c.n, 0x01);
    EXPECT_EQ(WRITE(w.str(text)), cat({hx(c.str), Bytes(text.begin(), text.end())})) << c.n;
    EXPECT_EQ(WRITE(w.byte_vec(raw)), cat({hx(c.bin), raw})) << c.n;
    EXPECT_EQ(WRITE(w.array_header(c.n)), hx(c.arr)) << c.n;
    // Map headers carry the same length bytes as array headers and differ only in the first byte,
    // so the expected value is made from the array one. For 15 it becomes 8f, for 16 dc0010
    // becomes de0010, and for 65536 dd becomes df.
    Bytes map_hdr = hx(c.arr);
    map_hdr[0] = c.n < 16             ? static_cast<std::uint8_t>(0x80 | c.n)
                 : map_hdr[0] == 0xdc ? 0xde
                                      : 0xdf;
    EXPECT_EQ(WRITE(w.map_header(c.n)), map_hdr) << c.n;
  }
}

// byte_vec writes a bin block unless it is empty, while fixed_bytes writes an array in which each
// byte is an integer of its own. The size of a fixed array therefore depends on its contents.
TEST(MsgpackWriter, ByteVectorsAndFixedArrays) {
  EXPECT_EQ(WRITE(w.byte_vec(Bytes{})), hx("90"));
  EXPECT_EQ(WRITE(w.byte_vec(Bytes{7})), hx("c40107"));
  EXPECT_EQ(WRITE(w.fixed_bytes(Bytes(32, 0x00))), cat({hx("dc0020"), repeat(0, 32)}));
  // Bytes above 0x7f need the cc prefix, so the size is 3 for the header plus 32 times 2, which is
  // 67, against 35 for the same array of zeros.
  const Bytes high = WRITE(w.fixed_bytes(Bytes(32, 0xff)));
  EXPECT_EQ(high.size(), 67u);
  EXPECT_EQ(high, cat({hx("dc0020"), [] {
                         Bytes b;
                         for (int i = 0; i < 32; ++i) b.insert(b.end(), {0xcc, 0xff});
                         return b;
                       }()}));
  // Twelve elements fit the short array header 9c, and 0x7f and 0x80 stand side by side to show
  // where the prefix begins.
  const Bytes nonce = WRITE(w.fixed_bytes(Bytes{0, 1, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0, 0xff}));
  EXPECT_EQ(nonce, hx("9c 00 01 7f cc80 00 00 00 00 00 00 00 ccff"));
}

TEST(MsgpackWriter, LengthsOfFourGibiElementsAreAnEncodeErrorAndTheCounterSaysSizeMax) {
  // One more than the largest length that fits in 32 bits. Only headers are written into a
  // counter, so no buffer of that size is needed.
  const std::size_t too_long = std::size_t{1} << 32;
  const std::vector<std::function<void(mp::Writer<mp::CountSink>&)>> writes = {
      [&](auto& w) { w.str_header(too_long); },
      [&](auto& w) { w.bin_header(too_long); },
      [&](auto& w) { w.array_header(too_long); },
      [&](auto& w) { w.map_header(too_long); },
  };
  for (const auto& fn : writes) {
    mp::Writer<mp::CountSink> c{mp::CountSink()};
    // Puts one byte on the count before the failure, so the result must be replaced by SIZE_MAX
    // and not merely left at what was counted so far.
    c.uint(1);
    fn(c);
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(mp::count_result(c), SIZE_MAX);
    EXPECT_FALSE(c.status().has_value());
  }
  // The longest length that can still be written: the marker dd and four length bytes make 5.
  mp::Writer<mp::CountSink> fine{mp::CountSink()};
  fine.array_header(too_long - 1);
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(mp::count_result(fine), 5u);
}

// ---- scalar reading ---------------------------------------------------------------------------

TEST(MsgpackScalars, IntegerFieldsTakeEveryIntegerFormThatFits) {
  // The value decides, not the width it was written in: cf with 65535 reads as u16, while
  // ce00011170 is 70000 and does not fit. Floats are refused even when whole, as 2.0 is. Null,
  // booleans and floats give a type error, but text, binary, containers and extensions give a
  // marker error.
  struct Case {
    const char* hex;
    const char* u16;  // text of the error, or "<ok>"
  };
  const Case cases[] = {
      {"05", "<ok>"},
      {"d005", "<ok>"},  // int 8 holding 5
      {"d10005", "<ok>"},
      {"cdffff", "<ok>"},
      {"cf000000000000ffff", "<ok>"},
      {"ff", "invalid value: integer `-1`, expected u16"},
      {"d0ff", "invalid value: integer `-1`, expected u16"},
      {"ce00011170", "invalid value: integer `70000`, expected u16"},
      {"c0", "invalid type: unit value, expected u16"},
      {"c3", "invalid type: boolean `true`, expected u16"},
      {"cb3ff8000000000000", "invalid type: floating point `1.5`, expected u16"},
      {"ca3fc00000", "invalid type: floating point `1.5`, expected u16"},
      {"cb4000000000000000", "invalid type: floating point `2.0`, expected u16"},
      {"a3616263", "wrong msgpack marker FixStr(3)"},
      {"c40100", "wrong msgpack marker Bin8"},
      {"90", "wrong msgpack marker FixArray(0)"},
      {"80", "wrong msgpack marker FixMap(0)"},
      {"d40100", "wrong msgpack marker FixExt1"},
      {"c1", "wrong msgpack marker Reserved"},
      {"cd00", "IO error while reading data: failed to fill whole buffer"},
      {"cf00000000", "IO error while reading data: failed to fill whole buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(err<std::uint16_t>(hx(c.hex)), c.u16) << c.hex;

  EXPECT_EQ(mp::decode<std::uint16_t>(hx("d10005")).value(), 5);
  // The same four payload bytes give opposite results: as unsigned 32-bit they are one above
  // INT32_MAX, and as signed 32-bit in the next check they are exactly INT32_MIN.
  EXPECT_EQ(err<std::int32_t>(hx("ce80000000")),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(mp::decode<std::int32_t>(hx("d280000000")).value(), INT32_MIN);
  EXPECT_EQ(err<std::int16_t>(hx("d1")),
            "IO error while reading data: failed to fill whole buffer");
  EXPECT_EQ(mp::decode<std::int16_t>(hx("cd012c")).value(), 300);
  // The payload is all ones, but the d3 marker makes it signed, so it is -1 and must not be taken
  // for the largest u64.
  EXPECT_EQ(err<std::uint64_t>(hx("d3ffffffffffffffff")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err<std::uint8_t>(hx("cd0100")), "invalid value: integer `256`, expected u8");
}

// Integers are not converted, so 01 is an error and not true. As with the integer readers, text
// fails on its marker and not with a type error.
TEST(MsgpackScalars, BooleansTakeOnlyTrueAndFalse) {
  EXPECT_EQ(mp::decode<bool>(hx("c3")).value(), true);
  EXPECT_EQ(mp::decode<bool>(hx("c2")).value(), false);
  EXPECT_EQ(err<bool>(hx("c0")), "invalid type: unit value, expected a boolean");
  EXPECT_EQ(err<bool>(hx("01")), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(err<bool>(hx("e0")), "invalid type: integer `-32`, expected a boolean");
  EXPECT_EQ(err<bool>(hx("a0")), "wrong msgpack marker FixStr(0)");
  EXPECT_EQ(err<bool>(hx("ff")), "invalid type: integer `-1`, expected a boolean");
}

// Invalid UTF-8 is reported differently by container: inside str the error gives the kind and
// index of the bad sequence, inside bin it only says that a byte array was found.
TEST(MsgpackScalars, TextAcceptsValidUtf8FromStrOrBin) {
  EXPECT_EQ(mp::decode<std::string>(hx("a3616263")).value(), "abc");
  EXPECT_EQ(mp::decode<std::string>(hx("c403616263")).value(), "abc");
  EXPECT_EQ(mp::decode<std::string>(cat({hx("d920"), Bytes(32, 'q')})).value(),
            std::string(32, 'q'));
  // In a461e28228 the bytes e2 82 begin a sequence at index 1 that 28 cannot continue, hence 2
  // bytes from index 1; when the text ends after e2 82 it is incomplete instead. Surrogates
  // (eda080) and overlong forms (c0af) fail at their first byte. Running out of input has three
  // texts: for a missing marker, for a cut length field and for a cut payload.
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"a2c328", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a361e282", "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"a461e28228",
       "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"a7616162f09f9028",
       "string found to be invalid utf8: invalid utf-8 sequence of 3 bytes from index 3"},
      {"a3eda080",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"a2c0af", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c402c328", "invalid value: byte array, expected a string"},
      {"c0", "invalid type: unit value, expected a string"},
      {"c2", "invalid type: boolean `false`, expected a string"},
      {"2a", "invalid type: integer `42`, expected a string"},
      {"d0d6", "invalid type: integer `-42`, expected a string"},
      {"9101", "invalid type: sequence, expected a string"},
      {"8101", "invalid type: map, expected a string"},
      {"d50100ff", "invalid type: newtype struct, expected a string"},
      {"d90a616263", "IO error while reading data: unexpected end of file"},
      {"a3616b", "IO error while reading data: unexpected end of file"},
      {"da000561", "IO error while reading data: unexpected end of file"},
      {"da00", "IO error while reading data: failed to fill whole buffer"},
      {"d9", "IO error while reading data: failed to fill whole buffer"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<std::string>(hx(c.hex)), c.error) << c.hex;
}

TEST(MsgpackScalars, ByteVectorsFromBinOrArrayOfSmallIntegers) {
  EXPECT_EQ(mp::decode<Bytes>(hx("90")).value(), Bytes{});
  EXPECT_EQ(mp::decode<Bytes>(hx("c400")).value(), Bytes{});
  EXPECT_EQ(mp::decode<Bytes>(hx("c40107")).value(), Bytes{7});
  // Elements may mix integer forms: 01, ccff and d002 read as 1, 255 and 2. Each one must still
  // fit a byte, as the next two checks show.
  EXPECT_EQ(mp::decode<Bytes>(hx("9301ccffd002")).value(), (Bytes{1, 255, 2}));
  EXPECT_EQ(err<Bytes>(hx("9201cd0100")), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err<Bytes>(hx("91ff")), "invalid value: integer `-1`, expected u8");
  // The text is quoted in the error with its quotes, backslashes and control characters escaped,
  // which the two checks after this one pin down.
  EXPECT_EQ(err<Bytes>(hx("a26869")), "invalid type: string \"hi\", expected a sequence");
  EXPECT_EQ(err<Bytes>(hx("a2225c")), "invalid type: string \"\\\"\\\\\", expected a sequence");
  EXPECT_EQ(err<Bytes>(hx("a20a01")), "invalid type: string \"\\n\\u{1}\", expected a sequence");
  EXPECT_EQ(err<Bytes>(hx("c0")), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(err<Bytes>(hx("80")), "invalid type: map, expected a sequence");
  // An announced count far beyond the input reserves nothing unreasonable and fails at the end.
  EXPECT_EQ(err<Bytes>(hx("ddffffffff01")),
            "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(err<std::vector<std::uint16_t>>(hx("ddffffffff01")),
            "IO error while reading marker: failed to fill whole buffer");
}

TEST(MsgpackScalars, FixedSizeArrays) {
  using K32 = std::array<std::uint8_t, 32>;
  using N12 = std::array<std::uint8_t, 12>;
  // Counting values, so that the comparison below shows which 32 of the 40 bytes were kept.
  Bytes forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = static_cast<std::uint8_t>(i);
  // A bin block longer than the target is accepted and its first 32 bytes are used, whereas an
  // array of 33 elements is refused below. Too short is an error in both forms, with the same
  // text.
  auto from_bin = mp::decode<K32>(cat({hx("c428"), forty}));
  ASSERT_TRUE(from_bin);
  EXPECT_EQ(Bytes(from_bin->begin(), from_bin->end()), Bytes(forty.begin(), forty.begin() + 32));
  EXPECT_EQ(err<K32>(cat({hx("c41f"), Bytes(31, 1)})),
            "invalid length 31, expected an array of length 32");
  EXPECT_EQ(err<K32>(cat({hx("dc0021"), Bytes(33, 1)})), "array had incorrect length, expected 32");
  EXPECT_EQ(err<K32>(cat({hx("dc001f"), Bytes(31, 1)})),
            "invalid length 31, expected an array of length 32");
  EXPECT_EQ(err<K32>(hx("c0")), "invalid type: unit value, expected an array of length 32");
  // Announces 11 elements for a target of 12 but holds only two, so reading stops at the missing
  // third marker before the wrong length can be reported.
  EXPECT_EQ(err<N12>(hx("9b0102")), "IO error while reading marker: failed to fill whole buffer");
  // The first 11 elements are good, so this shows that the last one is range-checked too. The read
  // that follows puts ccff in the same place and succeeds.
  EXPECT_EQ(err<N12>(cat({hx("9c"), Bytes(11, 1), hx("cd0100")})),
            "invalid value: integer `256`, expected u8");
  auto nonce = mp::decode<N12>(cat({hx("9c"), Bytes(11, 1), hx("ccff")}));
  ASSERT_TRUE(nonce);
  EXPECT_EQ((*nonce)[11], 0xff);
}

// A bin block stands for a list of small integers: c4020102 reads as {1, 2} for u16. For a list of
// strings the byte 5 fails as an integer, but an empty block passes because there is no element to
// convert.
TEST(MsgpackScalars, ListsReadBinBytesAsUnsignedElements) {
  using V16 = std::vector<std::uint16_t>;
  using VS = std::vector<std::string>;
  EXPECT_EQ(mp::decode<V16>(hx("c4020102")).value(), (V16{1, 2}));
  EXPECT_EQ(mp::decode<V16>(hx("9201ce00010000")).error().text(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(mp::decode<VS>(hx("c400")).value(), VS{});
  EXPECT_EQ(err<VS>(hx("c40105")), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(err<VS>(hx("c0")), "invalid type: unit value, expected a sequence");
  EXPECT_EQ(mp::decode<VS>(hx("92a178a0")).value(), (VS{"x", ""}));
}

// The short formats hold their number in the marker byte itself: 0x83 is 0x80 plus 3, and 0xe0
// read as a signed byte is -32. The other names come from the byte alone, with no payload.
TEST(MsgpackScalars, WrongMarkerNamesEveryFormat) {
  const struct {
    std::uint8_t marker;
    const char* name;
  } cases[] = {
      {0x00, "FixPos(0)"},  {0x7f, "FixPos(127)"}, {0x83, "FixMap(3)"}, {0x9f, "FixArray(15)"},
      {0xbf, "FixStr(31)"}, {0xc0, "Null"},        {0xc1, "Reserved"},  {0xc2, "False"},
      {0xc3, "True"},       {0xc6, "Bin32"},       {0xc9, "Ext32"},     {0xca, "F32"},
      {0xcb, "F64"},        {0xcf, "U64"},         {0xd3, "I64"},       {0xd8, "FixExt16"},
      {0xdb, "Str32"},      {0xdd, "Array32"},     {0xdf, "Map32"},     {0xe0, "FixNeg(-32)"},
      {0xff, "FixNeg(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mp::marker_name(c.marker), c.name);
}

// ---- buffered values --------------------------------------------------------------------------

TEST(MsgpackBuffered, KeepsTheIntegerKindOfTheFormatAndViewsIntoTheInput) {
  // Kept in a named variable because buffered text and bytes point into it, so it has to outlive
  // the value.
  const Bytes in = hx(
      "9c 05 cc05 cd0005 ce00000005 cf0000000000000005 ff d0fb d1fffb a3616263 a2c328 c40101 c0");
  mp::Reader r(in);
  auto v = mp::BufferedValue::read(r);
  ASSERT_TRUE(v) << v.error().text();
  using K = mp::BufferedKind;
  // The number 5 comes in five encodings and keeps the width of each, with the one-byte form
  // counted as U8. The a2c328 element is marked as text but is not valid UTF-8, so it is buffered
  // as Bytes and not as Str.
  const K kinds[] = {K::U8, K::U8,  K::U16, K::U32,   K::U64,   K::I8,
                     K::I8, K::I16, K::Str, K::Bytes, K::Bytes, K::Unit};
  mp::BufferedChildren c(v->root());
  for (K k : kinds) {
    // Checked before next, so the walk stops here if there are fewer children than expected.
    ASSERT_FALSE(c.done());
    const mp::BufferedRef e = c.next();
    EXPECT_EQ(e.kind(), k);
    if (e.kind() == K::Str || e.kind() == K::Bytes) {
      EXPECT_GE(e.bytes().data(), in.data());  // a view, not a copy
      EXPECT_LE(e.bytes().data() + e.size(), in.data() + in.size());
    }
  }
  EXPECT_TRUE(c.done());
  EXPECT_EQ(r.remaining(), 0u);
  // The array itself is a node, so twelve elements make 13.
  EXPECT_EQ(v->node_count(), 13u);
}

TEST(MsgpackBuffered, ConversionsFollowTheBufferedRules) {
  // Calls fn while the input and the buffered value are both alive. What fn returns must own its
  // data, since the value is gone once this returns.
  auto buffered = [](const Bytes& in, auto fn) {
    mp::Reader r(in);
    auto v = mp::BufferedValue::read(r);
    EXPECT_TRUE(v);
    return fn(v->root());
  };
  // Hides the err template used by the other tests: this one takes a finished result and turns it
  // into text.
  auto err = [](const auto& r) { return r ? std::string("<ok>") : r.error().text(); };
  const Bytes str_abc = hx("a3616263");
  const Bytes bin_bad = hx("c402c328");
  const Bytes text_bad = hx("a2c328");
  // Read directly, text for a u16 fails with a marker error; from a buffered value it is a type
  // error that quotes the text.
  EXPECT_EQ(buffered(str_abc, [&](auto b) { return err(mp::read_buffered<std::uint16_t>(b)); }),
            "invalid type: string \"abc\", expected u16");
  EXPECT_EQ(buffered(hx("c0"), [&](auto b) { return err(mp::read_buffered<bool>(b)); }),
            "invalid type: unit value, expected a boolean");
  // Invalid text was already turned into bytes when it was buffered, so the error is the same as
  // for a bin block and the position of the bad sequence is not given.
  EXPECT_EQ(buffered(text_bad, [&](auto b) { return err(mp::read_buffered<std::string>(b)); }),
            "invalid value: byte array, expected a string");
  EXPECT_EQ(buffered(bin_bad, [&](auto b) { return err(mp::read_buffered<std::string>(b)); }),
            "invalid value: byte array, expected a string");
  EXPECT_EQ(
      buffered(hx("c403616263"), [&](auto b) { return mp::read_buffered<std::string>(b).value(); }),
      "abc");
  // A buffered bin block is refused for a byte vector, although direct decoding accepts these same
  // bytes. The array form in the next check works both ways.
  EXPECT_EQ(buffered(hx("c40107"), [&](auto b) { return err(mp::read_buffered<Bytes>(b)); }),
            "invalid type: byte array, expected a sequence");
  EXPECT_EQ(buffered(hx("920107"), [&](auto b) { return mp::read_buffered<Bytes>(b).value(); }),
            (Bytes{1, 7}));
  EXPECT_EQ(
      buffered(hx("d1fffb"), [&](auto b) { return mp::read_buffered<std::int32_t>(b).value(); }),
      -5);
  EXPECT_EQ(buffered(hx("cdffff"), [&](auto b) { return err(mp::read_buffered<std::uint8_t>(b)); }),
            "invalid value: integer `65535`, expected u8");
  using K32 = std::array<std::uint8_t, 32>;
  // An array that is too long is also refused here, but the text differs from that of the direct
  // reader and states the length found.
  EXPECT_EQ(buffered(cat({hx("dc0021"), Bytes(33, 0)}),
                     [&](auto b) { return err(mp::read_buffered<K32>(b)); }),
            "invalid length 33, expected 32 elements in sequence");
}

// ---- depth -------------------------------------------------------------------------------------

namespace {
// Puts depth - 1 arrays of one element around the innermost marker, so 3 gives 91 91 90. The depth
// must be at least 1, or the subtraction wraps. An innermost marker that needs a payload leaves
// the value unfinished until the caller adds it.
Bytes nested_arrays(std::size_t depth, std::uint8_t innermost = 0x90) {
  Bytes b(depth - 1, 0x91);
  b.push_back(innermost);
  return b;
}
}  // namespace

TEST(MsgpackDepth, ThousandTwentyThreeContainersReadOnASmallStackAndOneMoreIsRefused) {
  on_small_stack([] {
    // An empty array and an empty map as the innermost value, so both container kinds are seen at
    // the limit.
    for (std::uint8_t container : {std::uint8_t{0x90}, std::uint8_t{0x80}}) {
      const Bytes ok = nested_arrays(1023, container);
      const Bytes deep = nested_arrays(1024, container);
      {
        mp::Reader r(ok);
        EXPECT_TRUE(r.skip());
        // The levels used on the way in are given back on the way out, so the same reader has its
        // full budget for the next value.
        EXPECT_EQ(r.depth_budget(), 1024u);
        EXPECT_EQ(r.remaining(), 0u);
      }
      {
        mp::Reader r(deep);
        auto s = r.skip();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "depth limit exceeded");
      }
      {
        mp::Reader r(ok);
        auto v = mp::BufferedValue::read(r);
        ASSERT_TRUE(v);
        // One node for each container; the innermost is empty and adds none.
        EXPECT_EQ(v->node_count(), 1023u);
        // Walk to the innermost value without recursion.
        mp::BufferedRef cur = v->root();
        // The root is the first of 1023 levels, so 1022 steps lead to the last one, which must be
        // empty.
        for (int i = 0; i < 1022; ++i) cur = cur.first_child();
        EXPECT_EQ(cur.size(), 0u);
      }
      {
        mp::Reader r(deep);
        auto v = mp::BufferedValue::read(r);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().text(), "depth limit exceeded");
      }
    }
    // Extensions take a level too.
    for (std::size_t depth : {1023u, 1024u}) {
      // The marker d4 is the innermost level here, and the type byte and single data byte it needs
      // are added next. With 1022 arrays around it the value reads; with 1023 it is refused.
      Bytes ext = nested_arrays(depth, 0xd4);
      ext.insert(ext.end(), {0x01, 0x00});
      mp::Reader r(ext);
      auto s = r.skip();
      EXPECT_EQ(s.has_value(), depth == 1023);
      if (!s) {
        EXPECT_EQ(s.error().text(), "depth limit exceeded");
      }
    }
  });
}

// Skipping and buffering must fail alike on the same input. In 82a1610191c1 the first pair is
// whole and the reserved marker sits inside the second key, so the error has to come up through
// two containers. c705 ends before the extension's type byte, while c7050100 has one data byte of
// the five announced.
TEST(MsgpackDepth, TruncatedAndReservedValuesFailWhileSkipping) {
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"9201", "IO error while reading marker: failed to fill whole buffer"},
      {"82a1610191c1", "wrong msgpack marker Reserved"},
      {"91d9", "IO error while reading data: failed to fill whole buffer"},
      {"91c50010", "IO error while reading data: unexpected end of file"},
      {"c7050100", "IO error while reading data: unexpected end of file"},
      {"c705", "IO error while reading data: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    const Bytes in = hx(c.hex);
    mp::Reader r(in);
    auto s = r.skip();
    ASSERT_FALSE(s) << c.hex;
    EXPECT_EQ(s.error().text(), c.error) << c.hex;
    // A second reader on the same bytes, because the first has already moved through part of them.
    mp::Reader b(in);
    auto v = mp::BufferedValue::read(b);
    ASSERT_FALSE(v) << c.hex;
    EXPECT_EQ(v.error().text(), c.error) << c.hex;
  }
}

// One replacement character stands for a whole broken sequence, not for each of its bytes: 61e282
// gives a single one. The byte that breaks a sequence is kept, so the 28 in e28228 still comes out
// as an opening parenthesis.
TEST(MsgpackUtf8, LossyTextReplacesEachInvalidSequence) {
  // The expected text is split into two literals because the letter b is a hex digit and would be
  // read as part of the \xbd escape.
  EXPECT_EQ(mp::utf8_lossy(hx("61ff62")),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(mp::utf8_lossy(hx("61e282")), "a\xef\xbf\xbd");
  EXPECT_EQ(mp::utf8_lossy(hx("e28228")), "\xef\xbf\xbd(");
  EXPECT_EQ(mp::utf8_lossy(hx("e282ac")), "\xe2\x82\xac");
  // validate_utf8 returns the error if there is one, so false means that the text is valid.
  EXPECT_FALSE(mp::validate_utf8(hx("f09f9880 e282ac 6162636465666768")));
}

// Long ASCII runs are scanned in blocks: a sequence placed at any offset, inside or across a
// block, is still found and reported at its own index.
TEST(MsgpackUtf8, FindsSequencesAtEveryOffsetOfALongText) {
  struct Case {
    const char* hex;
    // Empty means that the sequence is valid. An error whose length is empty means that the text
    // ended in the middle of a sequence.
    std::optional<mp::Utf8Error> error;  // index relative to the sequence's start
  };
  const Case cases[] = {
      {"ff", mp::Utf8Error{0, 1}},
      {"e282", mp::Utf8Error{0, std::nullopt}},  // at the very end: incomplete
      {"e28228", mp::Utf8Error{0, 2}},
      {"e282ac", std::nullopt},
      {"f09f9880", std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes seq = hx(c.hex);
    for (std::size_t total : {std::size_t{70}, std::size_t{200}}) {
      // For e282 in 70 bytes only offset 68 is checked: anywhere earlier the letter after it turns
      // it from an incomplete sequence into an invalid one.
      for (std::size_t at = 0; at + seq.size() <= total; ++at) {
        // Incomplete sequences only fail as such at the end of the text.
        if (!c.error.has_value() || c.error->error_len || at + seq.size() == total) {
          Bytes text(total, 'a');
          std::copy(seq.begin(), seq.end(), text.begin() + static_cast<std::ptrdiff_t>(at));
          auto got = mp::validate_utf8(text);
          if (!c.error) {
            EXPECT_FALSE(got) << c.hex << " at " << at << " of " << total;
          } else {
            ASSERT_TRUE(got) << c.hex << " at " << at << " of " << total;
            // The sequence is surrounded by plain letters, so the valid part ends exactly where it
            // was placed.
            EXPECT_EQ(got->valid_up_to, at) << c.hex << " at " << at << " of " << total;
            EXPECT_EQ(got->error_len, c.error->error_len) << c.hex << " at " << at;
          }
        }
      }
    }
  }
}

// Keys and names are compared in words: every length, and a difference at every position
// (first, middle, inside the overlapping last word), must be seen.
TEST(MsgpackKeys, EqualTextSeesEveryByteAtEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string key(n, ' ');
    // Letters that change from one position to the next, so comparing the wrong offsets would not
    // go unnoticed.
    for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<char>('a' + i % 26);
    Bytes same(key.begin(), key.end());
    EXPECT_TRUE(mp::equal_text(same, key)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      Bytes other = same;
      // Flips the case of the letter, for instance a to A, so this also shows that the comparison
      // is case-sensitive.
      other[i] ^= 0x20;
      EXPECT_FALSE(mp::equal_text(other, key)) << n << " at " << i;
    }
    // The whole key matches as a prefix and only the length differs. For length 0 this is the one
    // check that expects a difference.
    Bytes longer = same;
    longer.push_back('a');
    EXPECT_FALSE(mp::equal_text(longer, key)) << n;
  }
}

TEST(MsgpackDecodeError, ConvertsToTheHouseErrorWithItsText) {
  auto r = mp::decode<std::uint8_t>(Bytes{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), mp::DecodeErrorKind::MarkerRead);
  // Taken before r is moved from below, so that its message can still be compared with the
  // converted result.
  velomink::base::Error e = r.error();
  EXPECT_EQ(e.message(), "IO error while reading marker: failed to fill whole buffer");
  // Hands over the failed result by move; from here on only the converted result and the saved
  // error are read.
  auto as_result = mp::to_result(std::move(r));
  ASSERT_FALSE(as_result);
  EXPECT_EQ(as_result.error().message(), e.message());
}
