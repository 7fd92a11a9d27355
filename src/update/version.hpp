#pragma once
// The order of version texts. A version is cut into parts at every character that is not an
// ASCII letter or digit; digit-only parts that fit in 64 bits are numbers, everything else is
// lower-cased text. Numbers order above text, trailing zeros do not count, and a trailing
// text part (a pre-release) orders below the plain version. A "+" is a separator like any
// other, so what follows it is compared as well. Comparing never fails.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velomink::update {

struct VersionPart {
  std::variant<std::uint64_t, std::string> value;  // Numeric or Text (ASCII lower case)

  static VersionPart numeric(std::uint64_t v) { return VersionPart{v}; }
  static VersionPart text(std::string t) { return VersionPart{std::move(t)}; }
  [[nodiscard]] bool is_numeric() const { return value.index() == 0; }
  bool operator==(const VersionPart&) const = default;
};

// The parts of `version`, cut at every character that is not an ASCII letter or digit.
std::vector<VersionPart> split_version(std::string_view version);
// The parts that take part in the order: all of them.
std::vector<VersionPart> version_components(std::string_view version);
// `a` compared with `b`.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace velomink::update
