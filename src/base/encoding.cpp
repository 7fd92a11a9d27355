/*
 * Encodes bytes as base64 or hex text and decodes them strictly. Both base64 variants share one
 * encoder and one decoder, differing only in alphabet and padding; the decoder sees text whose
 * padding has already been removed. A decoder returns nullopt for malformed text and never a
 * partial result.
 */
#include "base/encoding.hpp"

#include <array>

namespace velomink::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve 8. Without padding this
  // is an upper bound.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  // One byte left gives two characters, the second holding only two data bits: 0x4D becomes "TQ",
  // or "TQ==" padded.
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  // -1 marks characters outside the alphabet; 0 cannot, as it is the value of "A".
  t.fill(-1);
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

// Decodes unpadded base64 text whose length mod 4 is not 1; rejects non-zero trailing bits.
std::optional<Bytes> decode_unpadded(std::string_view text, const std::array<std::int8_t, 256>& t) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of acc; at most 12 are still needed at any time.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // "TQ" leaves four zero bits and decodes to 0x4D; "TR" leaves 0001 and is refused, so one byte
  // string has just one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64url_encode(ByteView data) {
  return encode(data, kUrl, false);
}
std::string base64_encode(ByteView data) {
  return encode(data, kStd, true);
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe.
  static const auto table = make_table(kUrl);
  return decode_unpadded(text, table);
}

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto table = make_table(kStd);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" are stripped. A third stays in the text and is refused by the table, where "="
  // is -1.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_unpadded(text.substr(0, text.size() - pad), table);
}

std::string hex_encode(ByteView data) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  // Gives the digit's value, or -1 for a character that is not a hex digit.
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int h = nib(text[i]), l = nib(text[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(h << 4 | l));
  }
  return out;
}

}  // namespace velomink::base
