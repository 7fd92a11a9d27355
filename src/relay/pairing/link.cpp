/*
 * Turns a PairingMaterial into the text of a pairing link and back. pairing_url writes the
 * parameters in one fixed order, and parse_pairing_url walks the text in that same order, cutting
 * it into views before it decodes a value. Relay and room pass through the percent coder, key and
 * token through base64url, so writer and reader must change together. Nothing is kept between
 * calls, and bad input comes back as a failed Result.
 */
#include "relay/pairing/link.hpp"

#include <array>

#include "base/encoding.hpp"
#include "cli/command.hpp"

namespace velomink::relay::pairing {
namespace {

// Explicit ASCII ranges keep the answer independent of the locale; bytes from 0x80 up are always
// escaped.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
base::Result<std::array<std::uint8_t, N>> decode_fixed(std::string_view text,
                                                       std::string_view name) {
  auto bytes = base::base64url_decode(text);
  if (!bytes) return base::fail("invalid " + std::string(name) + " base64 in pairing link");
  // The copy below has no bound of its own: a longer input would run past `out`, a shorter one
  // would leave zero bytes at its end.
  if (bytes->size() != N)
    return base::fail(std::string(name) + " must be " + std::to_string(N) + " bytes, got " +
                      std::to_string(bytes->size()));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed, and a negative value would index kHex out of range. Byte 0xE4
    // becomes "%E4": 0xE4 >> 4 is 14, the low half is 4.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

base::Result<std::string> percent_decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' too near the end gives -1 instead of a read past the view: in "a%4" the second digit
    // is missing, so decoding fails.
    const int h = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int l = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (h < 0 || l < 0) return base::fail("invalid percent escape in pairing link");
    out.push_back(static_cast<char>(h * 16 + l));
    // Skips the two digits; the loop's own ++i skips the '%'.
    i += 2;
  }
  return out;
}

std::string pairing_url(const PairingMaterial& m) {
  std::string url(kPairingLinkPrefix);
  url += "relay=";
  url += percent_encode_component(m.relay);
  url += "&room=";
  url += percent_encode_component(m.room_id);
  url += "&pubkey=";
  url += base::base64url_encode(m.cli_public_key);
  url += "&token=";
  url += base::base64url_encode(m.pairing_token);
  url += "&kind=";
  url += m.kind;
  return url;
}

base::Result<PairingMaterial> parse_pairing_url(std::string_view link) {
  if (!link.starts_with(kPairingLinkPrefix)) return base::fail("not a velomink pairing link");
  std::string_view rest = link.substr(kPairingLinkPrefix.size());
  static constexpr std::array<std::string_view, 5> kNames = {"relay", "room", "pubkey", "token",
                                                             "kind"};
  std::array<std::string_view, 5> values{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::size_t amp = rest.find('&');
    // Without a further '&', amp is npos and substr takes all that is left.
    const std::string_view param = rest.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || param.substr(0, eq) != kNames[i])
      return base::fail("pairing link parameter " + std::to_string(i + 1) + " is not " +
                        std::string(kNames[i]));
    values[i] = param.substr(eq + 1);
    if (i + 1 < kNames.size()) {
      if (amp == std::string_view::npos)
        return base::fail("pairing link has no " + std::string(kNames[i + 1]));
      rest = rest.substr(amp + 1);
    } else if (amp != std::string_view::npos) {
      return base::fail("pairing link has parameters after kind");
    }
  }
  PairingMaterial m;
  // Decoding waits until the link is split, so an escaped "%26" inside a relay address cannot be
  // taken for a separator.
  m.relay = VM_TRY(percent_decode_component(values[0]));
  m.room_id = VM_TRY(percent_decode_component(values[1]));
  m.cli_public_key = VM_TRY(decode_fixed<32>(values[2], "pubkey"));
  m.pairing_token = VM_TRY(decode_fixed<kPairingTokenBytes>(values[3], "token"));
  m.kind = std::string(values[4]);
  if (auto ok = cli::validate_session_kind(m.kind); !ok)
    return base::fail(std::move(ok).error().context("invalid kind in pairing link"));
  // The loop accepts "relay=" with nothing after it, so emptiness is checked here.
  if (m.relay.empty()) return base::fail("pairing link has an empty relay");
  if (m.room_id.empty()) return base::fail("pairing link has an empty room");
  return m;
}

}  // namespace velomink::relay::pairing
