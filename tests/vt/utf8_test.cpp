#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "vt/utf8.hpp"

namespace velomink::vt {
namespace {

TEST(VtUtf8, ToValidUtf8ReplacesEachIllFormedSequence) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "plain \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xe2\x82z", "\xef\xbf\xbdz"},                            // one U+FFFD for the prefix
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"end\xf0\x9f\x98", "end\xef\xbf\xbd"},                    // cut at the end
      {std::string("\x00\x7f", 2), std::string("\x00\x7f", 2)},  // controls are valid text
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(base::as_bytes(c.in)), c.out) << c.in;
}

}  // namespace
}  // namespace velomink::vt
