/*
 * Orders two version texts by cutting each into parts and comparing the parts pairwise from the
 * left. The first unequal pair decides; when the shared parts are equal, the rest of the longer
 * list does. Text without letters or digits yields no parts, so an empty version equals "0".
 */
#include "update/version.hpp"

#include <limits>

namespace velomink::update {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Expects a non-empty piece, since an empty one would come out as the number 0; split_version
// passes none.
VersionPart make_part(std::string_view piece) {
  std::uint64_t value = 0;
  bool numeric = true;
  for (char c : piece) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a digit 5
    // still fits, while a 6 makes the whole piece text.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      numeric = false;  // too large for 64 bits: compared as text
      break;
    }
    value = value * 10 + digit;
  }
  if (numeric) return VersionPart::numeric(value);
  std::string lower(piece);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return VersionPart::text(std::move(lower));
}

std::strong_ordering compare_parts(const VersionPart& a, const VersionPart& b) {
  // Mixed kinds are settled first, because std::get below throws when the variant holds the other
  // type.
  if (a.is_numeric() != b.is_numeric())
    return a.is_numeric() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (a.is_numeric()) return std::get<0>(a.value) <=> std::get<0>(b.value);
  const int c = std::get<1>(a.value).compare(std::get<1>(b.value));
  return c < 0 ? std::strong_ordering::less
               : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace

std::vector<VersionPart> split_version(std::string_view version) {
  std::vector<VersionPart> parts;
  std::size_t i = 0;
  while (i < version.size()) {
    while (i < version.size() && !is_ascii_alnum(version[i])) ++i;
    const std::size_t start = i;
    while (i < version.size() && is_ascii_alnum(version[i])) ++i;
    if (i > start) parts.push_back(make_part(version.substr(start, i - start)));
  }
  return parts;
}

std::vector<VersionPart> version_components(std::string_view version) {
  return split_version(version);
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_components(a);
  const auto pb = version_components(b);
  const std::size_t common = std::min(pa.size(), pb.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_parts(pa[i], pb[i]); c != 0) return c;
  }
  const auto& longer = pa.size() > pb.size() ? pa : pb;
  const auto longer_is_a =
      pa.size() > pb.size() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Zeros are passed over until a part decides: against "1", "1.0.0" is equal, "1.0.2" is greater
  // and "1.0.0-rc1" is less.
  for (std::size_t i = common; i < longer.size(); ++i) {
    const VersionPart& p = longer[i];
    if (!p.is_numeric()) {
      // A trailing pre-release: the longer version is the smaller one.
      return longer_is_a == std::strong_ordering::greater ? std::strong_ordering::less
                                                          : std::strong_ordering::greater;
    }
    if (std::get<0>(p.value) != 0) return longer_is_a;
  }
  return std::strong_ordering::equal;
}

}  // namespace velomink::update
