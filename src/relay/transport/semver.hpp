#pragma once
// Semantic versions (2.0.0): MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], ordered by precedence.
// Build metadata is kept but takes no part in the order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomink::relay::transport {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;

  // Nothing for text that is not a semantic version (leading zeros, empty identifiers, ...).
  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: numbers, then pre-release (a version with one is below the same version
// without); identifiers numeric below alphanumeric, numbers by value, text by bytes.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace velomink::relay::transport
