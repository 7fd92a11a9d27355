#pragma once
// The reader: a position in a caller-owned input, a one-byte lookahead and a nesting budget.
//
// Reading is token by token: next() consumes a format byte and its fixed-size part (length,
// count or number) and returns a Token; the payload of a text, binary or extension is then taken
// with payload(). Every container (array, map, extension) that a reader enters takes one level
// of the budget, which starts at 1024, so at most 1023 containers are open at once. The one-entry
// map that wraps an enumeration variant takes no level.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "protocol/msgpack/decode_error.hpp"

namespace velomink::protocol::msgpack {

using base::Bytes;
using base::ByteView;

enum class Family : std::uint8_t {
  Nil,
  Bool,
  UInt,  // positive fixint, uint 8/16/32/64
  Int,   // negative fixint, int 8/16/32/64 (also when the value is not negative)
  F32,
  F64,
  Str,
  Bin,
  Array,
  Map,
  Ext,
  Reserved,  // 0xc1
};

// One format byte with its fixed-size part.
struct Token {
  std::uint8_t marker = 0;
  Family family = Family::Nil;
  std::int8_t ext_type = 0;  // Ext: the type code
  std::uint32_t length = 0;  // Str/Bin/Ext: payload bytes; Array: elements; Map: entries
  std::uint64_t bits = 0;    // Bool: 0/1; UInt: value; Int: two's complement value
  double real = 0;           // F32/F64

  bool is_integer() const { return family == Family::UInt || family == Family::Int; }
  std::uint64_t u() const { return bits; }
  std::int64_t i() const { return static_cast<std::int64_t>(bits); }
  bool boolean() const { return bits != 0; }
  // Whether this integer is negative (an Int format holding a value below 0).
  bool negative() const { return family == Family::Int && i() < 0; }
};

// Family of each format byte.
Family family_of(std::uint8_t marker);

// Whether the bytes spell `s`. Field keys and variant names are short and compared on every
// read, so lengths up to 32 are compared in words in place rather than through a library call.
inline bool equal_text(ByteView b, std::string_view s) {
  const std::size_t n = s.size();
  if (b.size() != n) return false;
  const std::uint8_t* x = b.data();
  const char* y = s.data();
  auto word = [](const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto half = [](const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 32) return std::memcmp(x, y, n) == 0;
    // Whole words from the front, then one word ending at the last byte (it may overlap).
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (word(x + i) != word(y + i)) return false;
    return word(x + n - 8) == word(y + n - 8);
  }
  if (n >= 4) return half(x) == half(y) && half(x + n - 4) == half(y + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] != static_cast<std::uint8_t>(y[i])) return false;
  return true;
}

class Reader {
 public:
  static constexpr std::uint32_t kDefaultDepth = 1024;

  explicit Reader(ByteView input, std::uint32_t depth_budget = kDefaultDepth)
      : p_(input.data()),
        begin_(input.data()),
        end_(input.data() + input.size()),
        depth_(depth_budget) {}

  // The next format byte, held in the lookahead without being consumed.
  DecodeResult<std::uint8_t> peek() {
    if (!has_peek_) {
      if (p_ == end_) return decode_fail(DecodeError::marker_eof());
      peek_ = *p_++;
      has_peek_ = true;
    }
    return peek_;
  }

  // Consumes the next format byte (the lookahead first) and its fixed-size part.
  DecodeResult<Token> next() {
    std::uint8_t m;
    if (has_peek_) {
      m = peek_;
      has_peek_ = false;
    } else {
      if (p_ == end_) [[unlikely]]
        return decode_fail(DecodeError::marker_eof());
      m = *p_++;
    }
    Token t;
    t.marker = m;
    if (m < 0x80) {
      t.family = Family::UInt;
      t.bits = m;
      return t;
    }
    if (m >= 0xe0) {
      t.family = Family::Int;
      t.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
      return t;
    }
    if (m <= 0x8f) {
      t.family = Family::Map;
      t.length = m & 0x0f;
      return t;
    }
    if (m <= 0x9f) {
      t.family = Family::Array;
      t.length = m & 0x0f;
      return t;
    }
    if (m <= 0xbf) {
      t.family = Family::Str;
      t.length = m & 0x1f;
      return t;
    }
    return next_long(m);
  }

  // Fast path for the elements of byte arrays: takes a positive fixint or a uint 8 straight from
  // the input. Returns false (consuming nothing) for anything else; the caller then reads the
  // element the general way.
  bool take_small_uint(std::uint8_t& out) {
    if (has_peek_ || p_ == end_) return false;
    const std::uint8_t b = *p_;
    if (b < 0x80) {
      out = b;
      ++p_;
      return true;
    }
    if (b == 0xcc && end_ - p_ >= 2) {
      out = p_[1];
      p_ += 2;
      return true;
    }
    return false;
  }

  // Fast path for the headers of small maps and arrays (fixmap, fixarray): takes the count
  // straight from the input. Returns false (consuming nothing) for any other format.
  bool take_fixmap(std::uint32_t& count) { return take_fix(0x80, count); }
  bool take_fixarray(std::uint32_t& count) { return take_fix(0x90, count); }

  // Fast path for unsigned integers (positive fixint, uint 8/16/32/64): takes one straight from
  // the input. Returns false (consuming nothing) for any other format or a truncated number.
  bool take_uint(std::uint64_t& out) {
    if (has_peek_ || p_ == end_) return false;
    const std::uint8_t b = *p_;
    if (b < 0x80) {
      out = b;
      ++p_;
      return true;
    }
    if (b < 0xcc || b > 0xcf) return false;
    const std::size_t width = std::size_t{1} << (b - 0xcc);
    if (static_cast<std::size_t>(end_ - p_) <= width) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= width; ++i) v = (v << 8) | p_[i];
    out = v;
    p_ += 1 + width;
    return true;
  }

  // Fast path for texts in the fixstr, str 8 and str 16 forms: takes the whole text (its bytes
  // unchecked) straight from the input. Returns false (consuming nothing) for any other format
  // or a text that runs past the input; the caller then reads it the general way, which reports
  // what is wrong.
  bool take_str(ByteView& out) {
    if (has_peek_ || p_ == end_) return false;
    const std::uint8_t b = *p_;
    std::size_t head, n;
    if ((b & 0xe0) == 0xa0) {
      head = 1;
      n = b & 0x1f;
    } else if (b == 0xd9 && end_ - p_ >= 2) {
      head = 2;
      n = p_[1];
    } else if (b == 0xda && end_ - p_ >= 3) {
      head = 3;
      n = (std::size_t{p_[1]} << 8) | p_[2];
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end_ - p_) - head < n) return false;
    out = ByteView(p_ + head, n);
    p_ += head + n;
    return true;
  }

  // The payload of a text, binary or extension whose token was just read.
  DecodeResult<ByteView> payload(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
      return decode_fail(DecodeError::data_unexpected_eof());
    ByteView v(p_, n);
    p_ += n;
    return v;
  }

  // Takes one level of the nesting budget (entering an array, map or extension).
  DecodeStatus enter() {
    if (depth_ <= 1) [[unlikely]]
      return decode_fail(DecodeError::depth_limit());
    --depth_;
    return {};
  }
  // Gives the level back when the container is left.
  void leave() { ++depth_; }

  // Reads and discards one value of any format; containers take their levels as usual. Runs in
  // constant stack space whatever the nesting.
  DecodeStatus skip();
  // The same for a value whose token was already read.
  DecodeStatus skip_rest(const Token& t);

  std::uint32_t depth_budget() const { return depth_; }
  // Bytes consumed so far (a held lookahead counts as consumed).
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  ByteView input() const { return ByteView(begin_, end_); }

 private:
  DecodeResult<Token> next_long(std::uint8_t m);

  bool take_fix(std::uint8_t base, std::uint32_t& count) {
    if (has_peek_ || p_ == end_ || (*p_ & 0xf0) != base) return false;
    count = *p_++ & 0x0f;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  std::uint32_t depth_;
  std::uint8_t peek_ = 0;
  bool has_peek_ = false;
};

}  // namespace velomink::protocol::msgpack
