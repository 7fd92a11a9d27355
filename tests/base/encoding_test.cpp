/*
 * Checks the byte encoders against fixed vectors in both directions, and the inputs their decoders
 * must refuse, then the equality of byte strings.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace velomink::base {
namespace {

TEST(Base64, Rfc4648VectorsBothAlphabets) {
  struct Case {
    const char* in;
    const char* std_;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // Both alphabets run over the same input: std_ carries `=` padding, url has none and uses `-`
  // and `_` for `+` and `/`.
  for (const auto& c : cases) {
    auto bytes = to_bytes(c.in);
    EXPECT_EQ(base64_encode(bytes), c.std_);
    EXPECT_EQ(base64url_encode(bytes), c.url);
    EXPECT_EQ(base64_decode(c.std_), bytes) << c.std_;
    EXPECT_EQ(base64url_decode(c.url), bytes) << c.url;
  }
}

TEST(Base64, StrictDecodeRefusals) {
  // Padding is refused here, not skipped. A lone `Z` holds 6 bits, too few for a byte. `Zh` is 12
  // bits: 8 give `f`, and the 4 left over are 0001, not zero as in `Zg`.
  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zh", "Zm+v", "Zm/v", "Zm9 v", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  // Here padding is required, and it ends the input, so two joined encodings do not decode.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9", "Zm-v", "Z===", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Hex, RoundTripAndRefusals) {
  Bytes b{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "007fabff");
  // Decoding takes either case, while encoding writes lower case.
  EXPECT_EQ(hex_decode("007FabFF"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Bytes, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  // A matching prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
}

}  // namespace
}  // namespace velomink::base
