#include "protocol/msgpack/utf8.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace velomink::protocol::msgpack {
namespace {

// Number of bytes of the sequence that starts with `b`, 0 for a byte that cannot start one.
constexpr int sequence_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// Allowed range of the second byte after the lead byte `lead`.
constexpr bool second_ok(std::uint8_t lead, std::uint8_t b) {
  switch (lead) {
    case 0xe0: return b >= 0xa0 && b <= 0xbf;
    case 0xed: return b >= 0x80 && b <= 0x9f;
    case 0xf0: return b >= 0x90 && b <= 0xbf;
    case 0xf4: return b >= 0x80 && b <= 0x8f;
    default: return b >= 0x80 && b <= 0xbf;
  }
}

constexpr bool continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

// Examines the sequence at `i`: its length when valid, else the error (error_len 1..3, or none
// when the input ends inside it).
struct Step {
  bool ok;
  std::size_t len;
  std::optional<std::uint8_t> error_len;
};

Step step_at(const std::uint8_t* p, std::size_t n, std::size_t i) {
  const std::uint8_t lead = p[i];
  const int w = sequence_width(lead);
  if (w == 0) return {false, 0, 1};
  if (w == 1) return {true, 1, {}};
  if (i + 1 >= n) return {false, 0, std::nullopt};
  if (!second_ok(lead, p[i + 1])) return {false, 0, 1};
  if (w == 2) return {true, 2, {}};
  if (i + 2 >= n) return {false, 0, std::nullopt};
  if (!continuation(p[i + 2])) return {false, 0, 2};
  if (w == 3) return {true, 3, {}};
  if (i + 3 >= n) return {false, 0, std::nullopt};
  if (!continuation(p[i + 3])) return {false, 0, 3};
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
  return i;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path: a block at a time while no byte has its high bit set, then a word.
    i = ascii_prefix(p, n, i);
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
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

std::string describe(const Utf8Error& e) {
  if (e.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len,
                       e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const Step s = step_at(p, n, i);
    if (s.ok) {
      out.append(reinterpret_cast<const char*>(p + i), s.len);
      i += s.len;
    } else {
      out += "\xef\xbf\xbd";
      i += s.error_len ? *s.error_len : n - i;
    }
  }
  return out;
}

}  // namespace velomink::protocol::msgpack
