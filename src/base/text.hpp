#pragma once
// Small text rules shared by every library: Unicode white space, trimming, the parsing of
// unsigned decimal numbers, and the cleaning of outside text before a terminal shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomink::base {

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// `s` without Unicode white space at both ends, at the start, or at the end. Invalid UTF-8 is
// never white space, so it is kept.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view s);
[[nodiscard]] std::string_view trim_unicode_whitespace_start(std::string_view s);
[[nodiscard]] std::string_view trim_unicode_whitespace_end(std::string_view s);
// `s` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at both ends.
[[nodiscard]] std::string_view trim_ascii_whitespace(std::string_view s);

// The words of `s` between runs of ASCII white space (as trim_ascii_whitespace), none for a
// text of white space only.
[[nodiscard]] std::vector<std::string_view> split_ascii_whitespace(std::string_view s);

// Whether a leading '+' is accepted in front of the digits.
enum class PlusSign : std::uint8_t { Allowed, Refused };

// One or more ASCII decimal digits (after an optional '+' when allowed) whose value fits the
// type; nothing else, no white space. nullopt otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view s,
                                                     PlusSign plus = PlusSign::Allowed);
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view s,
                                                     PlusSign plus = PlusSign::Allowed);
[[nodiscard]] std::optional<std::uint16_t> parse_u16(std::string_view s,
                                                     PlusSign plus = PlusSign::Allowed);

// Whether a line feed survives the cleaning (a message of several lines keeps its lines).
enum class LineBreaks : std::uint8_t { Drop, Keep };

// The text without C0 controls, DEL and the C1 controls (U+0080 to U+009F): what a relay, a
// directory name or any other outside source supplied can then set no title, move no cursor
// and clear no screen. Bytes that are not valid UTF-8 are kept, except those of 0x80 to 0x9F,
// which a terminal in 8-bit mode would take as C1 controls.
[[nodiscard]] std::string without_control_characters(std::string_view text,
                                                     LineBreaks breaks = LineBreaks::Drop);

}  // namespace velomink::base
