#pragma once
// UTF-8 validation with the error position and length the decoder reports, and the lossy
// conversion used to show a byte-string identifier inside an error text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velomink::protocol::msgpack {

// Where the first invalid sequence starts, and its length; no length when the text ends inside
// a sequence that could still have been valid.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  bool operator==(const Utf8Error&) const = default;
};

// Checks a whole byte sequence; nothing when it is valid UTF-8 (ASCII runs are checked a word
// or four at a time).
std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& e);

// The bytes as text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace velomink::protocol::msgpack
