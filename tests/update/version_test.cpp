// The version order: numbers above text, text compared in lower case, trailing zeros not
// counting, pre-release parts below the plain version, and "+" a separator like "." or "-".

#include <gtest/gtest.h>

#include "update/version.hpp"

namespace velomink::update {
namespace {

std::string name(std::strong_ordering o) {
  return o == std::strong_ordering::less
             ? "less"
             : (o == std::strong_ordering::greater ? "greater" : "equal");
}

TEST(VersionOrder, OrdersAsTheRulesSay) {
  using O = std::strong_ordering;
  struct Case {
    const char* a;
    const char* b;
    O expected;
  } cases[] = {
      {"0.1.10", "0.1.9", O::greater},
      {"0.2", "0.1.4", O::greater},
      {"v0.1.5", "0.1.4", O::less},  // a leading text part orders below a number
      {"0.1.4-RC1", "0.1.4-rc1", O::equal},
      {"0.1.4a", "0.1.4", O::less},  // "4a" is text
      {"1.10", "1.9", O::greater},
      {"1.0.0", "1", O::equal},
      {"", "0", O::equal},
      {"", "0.0.1", O::less},
      {"2.0", "1.99.99", O::greater},
      {"20000000000000000000", "1", O::less},  // too large for 64 bits: text
      {"18446744073709551615", "18446744073709551614",
       O::greater},  // the largest number still is one
      {"1.0-beta", "1.0", O::less},
      {"1.0.0.rc1", "1.0.0", O::less},
      {"1.0.1", "1.0", O::greater},
      {"1.0.0.0", "1.0", O::equal},
      {"1.0.0.0.1", "1.0", O::greater},
      {"1.0-alpha", "1.0-beta", O::less},
      {"1.0-rc", "1.0-rc2", O::less},  // a proper prefix is smaller
      {"007", "7", O::equal},
      {"1.2.3", "1-2_3", O::equal},
      {"1..2", "1.2", O::equal},  // empty pieces are dropped
      {"1.0-Beta", "1.0-alpha", O::greater},
      {"1.0", "1.0.0", O::equal},
      {"1a", "1", O::less},  // letters and digits mixed: text
      {"1.2.3", "1-2-3", O::equal},
      // what follows a "+" counts like any other part
      {"1_2+3", "1.2.3", O::equal},
      {"0.1.4+1", "0.1.4", O::greater},
      {"0.1+5", "0.1.4", O::greater},
      {"0.1.4+0", "0.1.4", O::equal},
      {"1.0.0+build.5", "1.0.0", O::less},
      {"1.0.0+5", "1.0.0+4", O::greater},
      {"1.0.1+0", "1.0.0+9", O::greater},
      {"0.1.5", "0.1.4", O::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(compare_versions(c.a, c.b)), name(c.expected)) << c.a << " vs " << c.b;
    // The order is antisymmetric.
    EXPECT_EQ(name(compare_versions(c.b, c.a)), name(0 <=> c.expected)) << c.b << " vs " << c.a;
  }
}

TEST(VersionOrder, ComponentsKeepNumbersAndLowerCaseText) {
  EXPECT_EQ(version_components("V1.02-RC3+Build"),
            (std::vector<VersionPart>{VersionPart::text("v1"), VersionPart::numeric(2),
                                      VersionPart::text("rc3"), VersionPart::text("build")}));
  EXPECT_EQ(split_version("1_2+3"),
            (std::vector<VersionPart>{VersionPart::numeric(1), VersionPart::numeric(2),
                                      VersionPart::numeric(3)}));
  EXPECT_TRUE(version_components("...").empty());
}

}  // namespace
}  // namespace velomink::update
