/*
 * Decodes the format bytes 0xc0..0xdf, which the inline next() hands over, and discards whole
 * values. next_long reads the number or length that follows the format byte and leaves p_ at the
 * payload or first child. skip_rest then drives next(), payload(), enter() and leave() over a
 * value, counting what is left in each open container. A failure restores neither the position nor
 * the levels already taken.
 */
#include "protocol/msgpack/reader.hpp"

#include <array>
#include <vector>

namespace velomink::protocol::msgpack {

// The order of the range tests matters: each relies on the earlier ones having taken the lower
// bytes, so 0x93 passes two tests and is an Array. Only 0xc0..0xdf reach the switch.
Family family_of(std::uint8_t m) {
  if (m <= 0x7f) return Family::UInt;
  if (m <= 0x8f) return Family::Map;
  if (m <= 0x9f) return Family::Array;
  if (m <= 0xbf) return Family::Str;
  if (m >= 0xe0) return Family::Int;
  switch (m) {
    case 0xc0:
      return Family::Nil;
    case 0xc1:
      return Family::Reserved;
    case 0xc2:
    case 0xc3:
      return Family::Bool;
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return Family::Bin;
    case 0xc7:
    case 0xc8:
    case 0xc9:
      return Family::Ext;
    case 0xca:
      return Family::F32;
    case 0xcb:
      return Family::F64;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return Family::UInt;
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return Family::Int;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Family::Ext;
    case 0xd9:
    case 0xda:
    case 0xdb:
      return Family::Str;
    case 0xdc:
    case 0xdd:
      return Family::Array;
    default:
      return Family::Map;  // 0xde, 0xdf
  }
}

// Needs m in 0xc0..0xdf, already consumed, because m - 0xc0 indexes the table.
DecodeResult<Token> Reader::next_long(std::uint8_t m) {
  // Width of the fixed-size part after each format byte 0xc0..0xdf; extensions add their type
  // byte after the length.
  static constexpr std::uint8_t kWidth[32] = {
      0, 0, 0, 0, 1, 2, 4, 1, 2, 4, 4, 8, 1, 2, 4, 8,  // c0..cf
      1, 2, 4, 8, 0, 0, 0, 0, 0, 1, 2, 4, 2, 4, 2, 4,  // d0..df
  };
  // Refused before decoding: with width 0 and family Reserved it would reach the default case and
  // come back as a token of length 0.
  if (m == 0xc1) return decode_fail(DecodeError::wrong_marker(m));
  Token t;
  t.marker = m;
  t.family = family_of(m);
  const int width = kWidth[m - 0xc0];
  std::uint64_t v = 0;
  if (width) {
    if (end_ - p_ < width) [[unlikely]]
      return decode_fail(DecodeError::data_eof());
    // Big-endian whatever the host: bytes 0x01 0x2c give (1 << 8) | 0x2c = 300.
    for (int i = 0; i < width; ++i) v = (v << 8) | p_[i];
    p_ += width;
  }
  switch (t.family) {
    case Family::Nil:
      return t;
    case Family::Bool:
      t.bits = m & 1;
      return t;
    case Family::UInt:
      t.bits = v;
      return t;
    case Family::Int:
      // v is zero-extended, so it is narrowed to its own width first to recover the sign: 0xd0
      // 0xff gives v = 255, then -1 as int8, and i() returns -1.
      switch (width) {
        case 1:
          t.bits =
              static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(v)));
          break;
        case 2:
          t.bits =
              static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(v)));
          break;
        case 4:
          t.bits =
              static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
          break;
        default:
          t.bits = v;
          break;
      }
      return t;
    case Family::F32: {
      const auto bits = static_cast<std::uint32_t>(v);
      float f;
      static_assert(sizeof f == 4);
      std::memcpy(&f, &bits, 4);
      t.real = f;
      return t;
    }
    case Family::F64: {
      double d;
      std::memcpy(&d, &v, 8);
      t.real = d;
      return t;
    }
    case Family::Ext: {
      // fixext 1..16 carry their length in the format byte.
      t.length = m >= 0xd4 ? (1u << (m - 0xd4)) : static_cast<std::uint32_t>(v);
      // The type byte is not counted in kWidth and needs its own end check. For 0xd6 the width is
      // 0 and the length 1 << 2 = 4.
      if (p_ == end_) [[unlikely]]
        return decode_fail(DecodeError::data_eof());
      t.ext_type = static_cast<std::int8_t>(*p_++);
      return t;
    }
    default:  // Str, Bin, Array, Map
      t.length = static_cast<std::uint32_t>(v);
      return t;
  }
}

namespace {

// Values still to be read in each open container, innermost last. Shallow values stay in
// the inline part; deep ones spill to the heap (the budget bounds the depth at 1023).
class PendingStack {
 public:
  bool empty() const { return size_ == 0; }
  // The stack must not be empty. With size_ 33 this is heap_[0]. A later push may reallocate heap_
  // and invalidate the reference.
  std::uint64_t& top() {
    return size_ <= kInline ? inline_[size_ - 1] : heap_[size_ - 1 - kInline];
  }
  void push(std::uint64_t n) {
    if (size_ < kInline)
      inline_[size_] = n;
    else
      heap_.push_back(n);
    ++size_;
  }
  void pop() {
    // Tested before size_ drops: going from 33 to 32 removes heap_[0], while inline entries are
    // simply left to be overwritten.
    if (size_ > kInline) heap_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 32;
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

}  // namespace

DecodeStatus Reader::skip() {
  auto t = next();
  if (!t) return decode_fail(std::move(t).error());
  return skip_rest(*t);
}

DecodeStatus Reader::skip_rest(const Token& first) {
  // A value without nested values: consume its payload, if any.
  auto leaf = [&](const Token& t) -> DecodeStatus {
    switch (t.family) {
      case Family::Str:
      case Family::Bin: {
        auto p = payload(t.length);
        if (!p) return decode_fail(std::move(p).error());
        return {};
      }
      // An extension takes a level although nothing nests in it, so it fails when the budget is
      // used up.
      case Family::Ext: {
        VM_MP_TRY_VOID(enter());
        auto p = payload(t.length);
        if (!p) return decode_fail(std::move(p).error());
        leave();
        return {};
      }
      default:
        return {};
    }
  };
  // Keys and values count separately, in 64 bits: a map of 0x80000000 entries would double to 0 in
  // 32.
  auto children = [](const Token& t) -> std::uint64_t {
    return t.family == Family::Map ? 2ull * t.length : t.length;
  };

  if (first.family != Family::Array && first.family != Family::Map) return leaf(first);
  VM_MP_TRY_VOID(enter());
  PendingStack stack;
  stack.push(children(first));
  while (!stack.empty()) {
    std::uint64_t& left = stack.top();
    if (left == 0) {
      stack.pop();
      leave();
      continue;
    }
    // Counted before the child is read, because pushing a nested container may invalidate left.
    // For [1, {2: 3}] the outer count goes 2, 1, 0, then the map pushes 2; both reach 0 and are
    // popped in turn.
    --left;
    auto t = next();
    if (!t) return decode_fail(std::move(t).error());
    if (t->family == Family::Array || t->family == Family::Map) {
      VM_MP_TRY_VOID(enter());
      stack.push(children(*t));
    } else {
      VM_MP_TRY_VOID(leaf(*t));
    }
  }
  return {};
}

}  // namespace velomink::protocol::msgpack
