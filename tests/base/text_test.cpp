/*
 * Checks the text helpers that clean, trim and parse strings which may come from outside. They
 * work on UTF-8 but must cope with invalid bytes, so many rows mix whole characters with broken
 * sequences. Stripping, trimming and parsing are tested apart, each with the neighbouring inputs
 * that a slightly wrong rule would let through.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace velomink::base {
namespace {

TEST(ControlCharacters, C0DelAndC1AreDroppedEverythingElseKept) {
  // Only the control characters themselves go. The printable rest of an escape sequence stays, so
  // ESC `[2J` leaves `[2J`, which a terminal shows as plain text.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"v\x1b]0;PWNED\x07\x1b[2J\x1b[31mRED", "v]0;PWNED[2J[31mRED"},
      {"a\tb\r\nc\x7f\x01\x1f", "abc"},
      {"\xc2\x80\xc2\x9b[2J\xc2\x9f", "[2J"},  // U+0080, U+009B, U+009F
      {"\xc2\xa0\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"\x9b[2J\xff\xe2\x82", "[2J\xff\xe2"},  // a raw C1 byte goes, other invalid bytes stay
      {"\xc2", "\xc2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_control_characters(c.in), c.out) << c.in;
  // Keep spares the line feed only; the carriage return is still dropped.
  EXPECT_EQ(without_control_characters("a\nb\r\n", LineBreaks::Keep), "a\nb\n");
}

TEST(UnicodeWhiteSpace, ExactlyTheWhiteSpaceProperty) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The unary plus promotes char32_t to an integer, which a stream can print as a number.
  for (const char32_t c : spaces) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << +c;
  // Neighbours and look-alikes that are not white space.
  const char32_t others[] = {0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,  0xA1,
                             0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 0xFFFD, 0x3001};
  for (const char32_t c : others) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << +c;
}

TEST(Trim, UnicodeAndAsciiAtEachEnd) {
  // These are U+00A0, U+3000 and U+0085 in UTF-8. Trimming has to remove them as whole characters
  // of two or three bytes.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  // Each end mixes ASCII and wider spaces, so a trim that stops at the first change of kind fails.
  // The space inside `a b` must stay.
  const std::string s = nbsp + " \t" + "a b" + ideo + "\n" + nel;
  EXPECT_EQ(trim_unicode_whitespace(s), "a b");
  EXPECT_EQ(trim_unicode_whitespace_start(s), "a b" + ideo + "\n" + nel);
  EXPECT_EQ(trim_unicode_whitespace_end(s), nbsp + " \ta b");
  EXPECT_EQ(trim_unicode_whitespace(nbsp + ideo + " "), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
  // Invalid bytes are not white space and stay, whole.
  EXPECT_EQ(trim_unicode_whitespace(" \xE2\x82 "), "\xE2\x82");
  // Going backwards, the two-byte U+00A0 is removed and the invalid 0xFF before it stops the trim.
  EXPECT_EQ(trim_unicode_whitespace_end("x\xFF\xC2\xA0"), "x\xFF");
  // The ASCII rule leaves U+00A0 alone.
  EXPECT_EQ(trim_ascii_whitespace("\v\f " + nbsp + "x\r\n"), nbsp + "x");
  EXPECT_EQ(trim_ascii_whitespace(" \t\n"), "");
}

TEST(ParseUnsigned, DigitsOnlyWithinTheType) {
  // One input, three widths; nullopt means that the parser refuses it.
  struct Case {
    const char* in;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint16_t> u16;
  };
  // Leading zeros and a single plus are accepted. A value one past a type's maximum is refused,
  // not wrapped: 65536 parses as 64 and 32 bits, but not as 16, where wrapping would give 0.
  const Case cases[] = {
      {"0", 0, 0, 0},
      {"+5", 5, 5, 5},
      {"007", 7, 7, 7},
      {"65535", 65535, 65535, 65535},
      {"65536", 65536, 65536, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u, std::nullopt},
      {"4294967296", 4294967296u, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt, std::nullopt},
      {"5a", std::nullopt, std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt, std::nullopt},
      {"\xEF\xBC\x95", std::nullopt, std::nullopt, std::nullopt},  // full-width digit five
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.in), c.u64) << c.in;
    EXPECT_EQ(parse_u32(c.in), c.u32) << c.in;
    EXPECT_EQ(parse_u16(c.in), c.u16) << c.in;
  }
  // A leading plus is accepted by default, and this option turns that off; plain digits parse as
  // before.
  EXPECT_EQ(parse_u16("+5", PlusSign::Refused), std::nullopt);
  EXPECT_EQ(parse_u64("12", PlusSign::Refused), 12u);
}

}  // namespace
}  // namespace velomink::base
