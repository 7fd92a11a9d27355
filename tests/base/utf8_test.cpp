/*
 * Checks UTF-8 decoding, validation, repair and encoding against one shared idea of where an
 * invalid piece ends. The lossy conversion, the validator and the single-character decoder meet
 * the same kinds of broken input, and the first test also rebuilds the lossy result with the
 * decoder and encoder to show that they agree. The last test goes the other way, from code points
 * to bytes and back.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velomink::base {
namespace {

// The replacement character U+FFFD, encoded in UTF-8.
const std::string R = "\xEF\xBF\xBD";

// One row of the lossy test; what is printed to name the row when a check fails.
struct LossyCase {
  const char* what;
  std::string in;
  std::string want;
};

// One U+FFFD per maximal invalid subpart: a truncated sequence that was still valid is one,
// a byte that can start nothing, or that breaks the sequence it would continue, is one each.
TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  // E2 82 before `z` could still have become a character, so the pair yields one replacement. In
  // E0 80 AF the 80 may not follow E0, so the three bytes yield one each.
  const LossyCase cases[] = {
      {"plain ASCII", "plain", "plain"},
      {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"0xFF", "a\xFFz", "a" + R + "z"},
      {"0xFE and 0xFF", "\xFE\xFF", R + R},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"two continuation bytes", "\x80\xBF", R + R},
      {"truncated two-byte at the end", "a\xC3", "a" + R},
      {"truncated three-byte at the end", "\xE2\x82", R},
      {"truncated four-byte at the end", "\xF0\x9F\x98", R},
      {"truncated three-byte before ASCII", "\xE2\x82z", R + "z"},
      {"truncated four-byte before ASCII", "\xF0\x9F\x98z", R + "z"},
      {"truncated then a valid character", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"lead byte then a lead byte", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"overlong two-byte C0", "\xC0\xAF", R + R},
      {"overlong two-byte C1", "\xC1\xBF", R + R},
      {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
      {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
      {"surrogate D800", "\xED\xA0\x80", R + R + R},
      {"surrogate DFFF", "\xED\xBF\xBF", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << c.what;
    EXPECT_EQ(utf8_lossy(as_bytes(c.in)), c.want) << c.what;
    // Text is valid exactly when the repair changes nothing, so one table serves both functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.what;
    // Decoding character by character follows the same rule.
    std::string again;
    // The loop has no step of its own: decode_utf8_next moves i past what it consumed. It must
    // advance on invalid input too, or the loop would not end.
    for (std::size_t i = 0; i < c.in.size();) append_utf8(again, decode_utf8_next(c.in, i));
    EXPECT_EQ(again, c.want) << c.what;
  }
}

TEST(Utf8Validate, ReportsWhereAndHowLongTheFirstError) {
  struct Case {
    std::string in;
    // nullopt means valid text. Otherwise the first number is the offset of the error and the
    // second its length in bytes.
    std::optional<Utf8Error> want;
  };
  // In `ab` E2 82 `(` the error starts at 2 and is 2 bytes long. If the input ends after E2 82 the
  // length is absent, since further bytes could still complete the character.
  const Case cases[] = {
      {"abc\xC3\xA9", std::nullopt},
      {"ab\xFF", Utf8Error{2, 1}},
      {"ab\xE2\x82(", Utf8Error{2, 2}},
      {"\xF0\x9F\x98(", Utf8Error{0, 3}},
      {"ab\xE2\x82", Utf8Error{2, std::nullopt}},  // ends inside a sequence
      {"\xED\xA0\x80", Utf8Error{0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_utf8(as_bytes(c.in)), c.want) << c.in;
}

TEST(Utf8Decode, ValuesValidityAndAdvance) {
  struct Case {
    std::string in;
    char32_t value;
    bool valid;
    // Bytes consumed, also on failure: E2 82 `(` advances by 2 and leaves the `(` for the next
    // call.
    std::size_t advance;
  };
  const Case cases[] = {
      {"A", U'A', true, 1},
      {"\xC3\xA9", 0xE9, true, 2},
      {"\xE2\x82\xAC", 0x20AC, true, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, true, 4},
      {"\xE2\x82(", 0xFFFD, false, 2},
      {"\xFF", 0xFFFD, false, 1},
      {"\xF0\x9F", 0xFFFD, false, 2},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    // Starts as the opposite of the expected value, so a decoder that never writes the flag fails.
    bool valid = !c.valid;
    EXPECT_EQ(decode_utf8_next(c.in, i, &valid), c.value) << c.in;
    EXPECT_EQ(valid, c.valid) << c.in;
    EXPECT_EQ(i, c.advance) << c.in;
  }
}

TEST(Utf8Encode, EveryLengthBoundaryRoundTrips) {
  // The values sit on both sides of each change in length: 7F takes one byte and 80 two, 7FF two
  // and 800 three, FFFF three and 10000 four. Zero must be written as a real byte, not taken for
  // the end of a string.
  for (const char32_t c :
       {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_EQ(s.size(), c < 0x80 ? 1u : c < 0x800 ? 2u : c < 0x10000 ? 3u : 4u);
    std::size_t i = 0;
    bool valid = false;
    EXPECT_EQ(decode_utf8_next(s, i, &valid), c);
    EXPECT_TRUE(valid);
    EXPECT_EQ(i, s.size());
  }
}

}  // namespace
}  // namespace velomink::base
