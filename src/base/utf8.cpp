#include "base/utf8.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velomink::base {
namespace {

// Number of bytes of the sequence that starts with `b`, 0 for a byte that cannot start one.
constexpr int sequence_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// The second byte's range after `lead`: narrower after E0 and F0 (no overlong forms), ED (no
// surrogates) and F4 (nothing past U+10FFFF).
constexpr bool second_ok(std::uint8_t lead, std::uint8_t b) {
  switch (lead) {
    case 0xe0:
      return b >= 0xa0 && b <= 0xbf;
    case 0xed:
      return b >= 0x80 && b <= 0x9f;
    case 0xf0:
      return b >= 0x90 && b <= 0xbf;
    case 0xf4:
      return b >= 0x80 && b <= 0x8f;
    default:
      return b >= 0x80 && b <= 0xbf;
  }
}

constexpr bool continuation(std::uint8_t b) {
  return (b & 0xc0) == 0x80;
}

// The sequence at `i`: its length when valid; else the length of its maximal invalid subpart
// (error_len 1 to 3) or, when the input ends inside a sequence that was still valid, no
// error_len (the subpart is then the rest of the input).
struct Step {
  bool ok;
  std::size_t len;
  std::optional<std::uint8_t> error_len;
};

Step step_at(const std::uint8_t* p, std::size_t n, std::size_t i) {
  const std::uint8_t lead = p[i];
  const int w = sequence_width(lead);
  if (w == 0) return {false, 1, 1};
  if (w == 1) return {true, 1, {}};
  if (i + 1 >= n) return {false, n - i, std::nullopt};
  if (!second_ok(lead, p[i + 1])) return {false, 1, 1};
  if (w == 2) return {true, 2, {}};
  if (i + 2 >= n) return {false, n - i, std::nullopt};
  if (!continuation(p[i + 2])) return {false, 2, 2};
  if (w == 3) return {true, 3, {}};
  if (i + 3 >= n) return {false, n - i, std::nullopt};
  if (!continuation(p[i + 3])) return {false, 3, 3};
  return {true, 4, {}};
}

// The end of the run of ASCII bytes from `i`, found 64 bytes at a time; the caller finishes the
// last partial block.
std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n, std::size_t i) {
#if defined(__SSE2__)
  while (i + 64 <= n) {
    const auto* q = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(q), _mm_loadu_si128(q + 1)),
                                     _mm_or_si128(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
#else
  while (i + 32 <= n) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, p + i, 8);
    std::memcpy(&b, p + i + 8, 8);
    std::memcpy(&c, p + i + 16, 8);
    std::memcpy(&d, p + i + 24, 8);
    if ((a | b | c | d) & 0x8080808080808080ULL) break;
    i += 32;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  return i;
}

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::optional<Utf8Error> validate_utf8(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i = ascii_prefix(p, n, i);
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Step s = step_at(p, n, i);
    if (!s.ok) return Utf8Error{i, s.error_len};
    i += s.len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  return !validate_utf8(as_bytes(text));
}

char32_t decode_utf8_next(std::string_view s, std::size_t& i, bool* valid) {
  const std::uint8_t* p = bytes_of(s);
  const Step st = step_at(p, s.size(), i);
  if (valid) *valid = st.ok;
  if (!st.ok) {
    i += st.len;
    return kReplacementCharacter;
  }
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t c = p[i] & kLeadMask[st.len];
  for (std::size_t k = 1; k < st.len; ++k) c = (c << 6) | (p[i + k] & 0x3f);
  i += st.len;
  return c;
}

std::string utf8_lossy(ByteView bytes) {
  if (!validate_utf8(bytes)) return to_string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const Step s = step_at(p, n, i);
    if (s.ok)
      out.append(reinterpret_cast<const char*>(p + i), s.len);
    else
      out += kReplacementUtf8;
    i += s.len;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(as_bytes(bytes));
}

std::size_t encode_utf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode_utf8(c, buf));
}

}  // namespace velomink::base
