#pragma once
// Codec<T>: how one protocol type is written, counted and read. Every wire type has one, either
// built in (integers, booleans, text, byte vectors, fixed-size byte arrays, lists, optionals),
// derived from a declaration (records: record.hpp; enumerations: enum.hpp) or written by hand
// for the few lenient readers. A Codec<T> provides:
//
//   template <class S> static void write(Writer<S>&, const T&);  // writer and counter at once
//   static DecodeResult<T> read(Reader&);                         // direct path
//   static DecodeResult<T> read_buffered(BufferedRef);            // from a buffered value
//   static DecodeResult<T> from_byte(std::uint8_t);               // an element of a bin read
//                                                                 // as a list or record
//   static std::string expecting();                               // description in errors
//
// Scalars follow one rule on every direct path: an integer field takes any integer format whose
// value fits (else invalid value); nil, booleans and floats give invalid type; text, binary,
// arrays, maps and extensions give the wrong-marker error. A boolean takes only true/false.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/msgpack/buffered.hpp"
#include "protocol/msgpack/decode_error.hpp"
#include "protocol/msgpack/reader.hpp"
#include "protocol/msgpack/writer.hpp"

namespace velomink::protocol::msgpack {

template <class T, class Enable = void>
struct Codec;  // specialised per type

// Free-function shorthands.
template <class T>
DecodeResult<T> read(Reader& r) {
  return Codec<T>::read(r);
}
template <class T>
DecodeResult<T> read_buffered(BufferedRef v) {
  return Codec<T>::read_buffered(v);
}
template <class S, class T>
void write(Writer<S>& w, const T& v) {
  Codec<T>::write(w, v);
}

// A reservation from a count announced in the data never exceeds 1 MiB of element storage,
// nor what the remaining input could hold (each element takes at least one byte).
template <class T>
std::size_t capped_reservation(std::uint64_t announced, std::size_t remaining_input) {
  constexpr std::size_t cap = (std::size_t{1} << 20) / (sizeof(T) ? sizeof(T) : 1);
  std::uint64_t n = announced;
  if (n > cap) n = cap;
  if (n > remaining_input) n = remaining_input;
  return static_cast<std::size_t>(n);
}

// ---------------------------------------------------------------------------------------------
// Shared error helpers.

// The invalid-type error for the value whose token `t` was just read, naming what was found.
// Reads what the found text needs (a text's bytes) and takes a container's level first, so a
// truncated or too deep value reports that instead.
DecodeError invalid_type_at(Reader& r, const Token& t, std::string_view expected);
// The found part for a token whose value needs no payload (nil, booleans, numbers, binaries,
// containers); texts are handled by invalid_type_at.
Unexpected unexpected_of(const Token& t);

// Reads a text's payload (token already read) as valid UTF-8 without copying.
DecodeResult<std::string_view> str_payload(Reader& r, const Token& t);

// ---------------------------------------------------------------------------------------------
// Integers.

template <class T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
concept WireInteger = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>;

// An integer of a known value: accepted when it fits T, else the invalid-value error.
template <WireInteger T>
DecodeResult<T> int_from_unsigned(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  return decode_fail(DecodeError::invalid_value(Unexpected::unsigned_int(v), int_type_name<T>()));
}
template <WireInteger T>
DecodeResult<T> int_from_signed(std::int64_t v) {
  if (v >= 0) return int_from_unsigned<T>(static_cast<std::uint64_t>(v));
  if constexpr (std::is_signed_v<T>) {
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(v);
  }
  return decode_fail(DecodeError::invalid_value(Unexpected::signed_int(v), int_type_name<T>()));
}

// The one integer rule of the direct path, for a token already read.
template <WireInteger T>
DecodeResult<T> int_from_token(const Token& t) {
  switch (t.family) {
    case Family::UInt:
      return int_from_unsigned<T>(t.u());
    case Family::Int:
      return int_from_signed<T>(t.i());
    case Family::Nil:
    case Family::Bool:
    case Family::F32:
    case Family::F64:
      return decode_fail(DecodeError::invalid_type(unexpected_of(t), int_type_name<T>()));
    default:
      return decode_fail(DecodeError::wrong_marker(t.marker));
  }
}

template <WireInteger T>
struct Codec<T> {
  static std::string expecting() { return std::string(int_type_name<T>()); }
  template <class S>
  static void write(Writer<S>& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.sint(v);
    else
      w.uint(v);
  }
  static DecodeResult<T> read(Reader& r) {
    if (std::uint64_t v; r.take_uint(v)) [[likely]]
      return int_from_unsigned<T>(v);
    auto t = r.next();
    if (!t) [[unlikely]]
      return decode_fail(std::move(t).error());
    return int_from_token<T>(*t);
  }
  static DecodeResult<T> read_buffered(BufferedRef v) {
    if (v.is_unsigned()) return int_from_unsigned<T>(v.u());
    if (v.is_integer()) return int_from_signed<T>(v.i());
    return decode_fail(DecodeError::invalid_type(v.unexpected(), int_type_name<T>()));
  }
  static DecodeResult<T> from_byte(std::uint8_t b) { return int_from_unsigned<T>(b); }
};

// ---------------------------------------------------------------------------------------------
// Booleans.

DecodeResult<bool> bool_from_token(const Token& t);

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  template <class S>
  static void write(Writer<S>& w, bool v) {
    w.boolean(v);
  }
  static DecodeResult<bool> read(Reader& r) {
    auto t = r.next();
    if (!t) [[unlikely]]
      return decode_fail(std::move(t).error());
    if (t->family == Family::Bool) [[likely]]
      return t->boolean();
    return bool_from_token(*t);
  }
  static DecodeResult<bool> read_buffered(BufferedRef v);
  static DecodeResult<bool> from_byte(std::uint8_t b);
};

// ---------------------------------------------------------------------------------------------
// Text: a str of valid UTF-8, or a bin of valid UTF-8.

// Reads a text without copying (a view into the input).
DecodeResult<std::string_view> read_str_view(Reader& r);

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  template <class S>
  static void write(Writer<S>& w, const std::string& v) {
    w.str(v);
  }
  static DecodeResult<std::string> read(Reader& r) {
    auto v = read_str_view(r);
    if (!v) [[unlikely]]
      return decode_fail(std::move(v).error());
    return std::string(*v);
  }
  static DecodeResult<std::string> read_buffered(BufferedRef v);
  static DecodeResult<std::string> from_byte(std::uint8_t b);
};

// ---------------------------------------------------------------------------------------------
// Byte vectors: written as bin (an empty one as 0x90); read from a bin or an array of u8.

template <>
struct Codec<Bytes> {
  static std::string expecting() { return "a sequence"; }
  template <class S>
  static void write(Writer<S>& w, const Bytes& v) {
    w.byte_vec(v);
  }
  static DecodeResult<Bytes> read(Reader& r);
  // On the buffered path only an array of integers is a byte vector (a bin is refused).
  static DecodeResult<Bytes> read_buffered(BufferedRef v);
  static DecodeResult<Bytes> from_byte(std::uint8_t b);
};

// ---------------------------------------------------------------------------------------------
// Fixed-size byte arrays (32-byte keys, proofs and salts; 12-byte nonces): written as arrays
// of integers; read from an array of exactly N integers or a bin of at least N bytes.

DecodeStatus read_fixed_bytes(Reader& r, std::uint8_t* out, std::size_t n);
DecodeStatus read_fixed_bytes_buffered(BufferedRef v, std::uint8_t* out, std::size_t n);
std::string fixed_bytes_expectation(std::size_t n);  // "an array of length N"

template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  using T = std::array<std::uint8_t, N>;
  static std::string expecting() { return fixed_bytes_expectation(N); }
  template <class S>
  static void write(Writer<S>& w, const T& v) {
    w.fixed_bytes(ByteView(v.data(), v.size()));
  }
  static DecodeResult<T> read(Reader& r) {
    T out{};
    VM_MP_TRY_VOID(read_fixed_bytes(r, out.data(), N));
    return out;
  }
  static DecodeResult<T> read_buffered(BufferedRef v) {
    T out{};
    VM_MP_TRY_VOID(read_fixed_bytes_buffered(v, out.data(), N));
    return out;
  }
  static DecodeResult<T> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), expecting()));
  }
};

// ---------------------------------------------------------------------------------------------
// Optionals: nil is absent. (Whether an absent field is written as nil or left out is the
// record field's choice, record.hpp.)

template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return "option"; }
  template <class S>
  static void write(Writer<S>& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.nil();
  }
  static DecodeResult<std::optional<T>> read(Reader& r) {
    auto m = r.peek();
    if (!m) [[unlikely]]
      return decode_fail(std::move(m).error());
    if (*m == 0xc0) {
      (void)r.next();
      return std::optional<T>();
    }
    auto v = Codec<T>::read(r);
    if (!v) return decode_fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
  static DecodeResult<std::optional<T>> read_buffered(BufferedRef v) {
    if (v.kind() == BufferedKind::Unit) return std::optional<T>();
    auto x = Codec<T>::read_buffered(v);
    if (!x) return decode_fail(std::move(x).error());
    return std::optional<T>(std::move(*x));
  }
  static DecodeResult<std::optional<T>> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), "option"));
  }
};

// ---------------------------------------------------------------------------------------------
// Lists: an array of elements; a bin is read as a list whose elements are its bytes, each
// offered to the element as an unsigned 8-bit integer.

template <class C, class T>
concept ElementCodec = requires(Reader& r, BufferedRef b, std::uint8_t x) {
  { C::read(r) } -> std::same_as<DecodeResult<T>>;
  { C::read_buffered(b) } -> std::same_as<DecodeResult<T>>;
  { C::from_byte(x) } -> std::same_as<DecodeResult<T>>;
};

// A list of T whose elements are read by the codec E (Codec<T> unless a field says otherwise).
template <class T, class E = Codec<T>>
struct ListCodec {
  using Value = std::vector<T>;
  static std::string expecting() { return "a sequence"; }
  template <class S>
  static void write(Writer<S>& w, const Value& v) {
    w.array_header(v.size());
    for (const T& x : v) E::write(w, x);
  }
  static DecodeResult<Value> read(Reader& r) {
    if (std::uint32_t count; r.take_fixarray(count)) [[likely]]
      return read_elements(r, count);
    auto t = r.next();
    if (!t) [[unlikely]]
      return decode_fail(std::move(t).error());
    if (t->family == Family::Array) return read_elements(r, t->length);
    Value out;
    if (t->family == Family::Bin) {
      auto bytes = VM_MP_TRY(r.payload(t->length));
      out.reserve(bytes.size());
      for (std::uint8_t b : bytes) {
        auto x = E::from_byte(b);
        if (!x) return decode_fail(std::move(x).error());
        out.push_back(std::move(*x));
      }
      return out;
    }
    return decode_fail(invalid_type_at(r, *t, "a sequence"));
  }
  static DecodeResult<Value> read_buffered(BufferedRef v) {
    if (v.kind() != BufferedKind::Seq)
      return decode_fail(DecodeError::invalid_type(v.unexpected(), "a sequence"));
    Value out;
    out.reserve(v.size());  // the elements are already in memory
    for (BufferedChildren c(v); !c.done();) {
      auto x = E::read_buffered(c.next());
      if (!x) return decode_fail(std::move(x).error());
      out.push_back(std::move(*x));
    }
    return out;
  }
  static DecodeResult<Value> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), "a sequence"));
  }

 private:
  // The array's elements after its header (count elements).
  static DecodeResult<Value> read_elements(Reader& r, std::uint32_t count) {
    VM_MP_TRY_VOID(r.enter());
    Value out;
    out.reserve(capped_reservation<T>(count, r.remaining()));
    for (std::uint32_t i = 0; i < count; ++i) {
      auto x = E::read(r);
      if (!x) [[unlikely]]
        return decode_fail(std::move(x).error());
      out.push_back(std::move(*x));
    }
    r.leave();
    return out;
  }
};

// std::vector<T> is a list, except std::vector<std::uint8_t>, which is a byte vector.
template <class T>
requires(!std::is_same_v<T, std::uint8_t>) struct Codec<std::vector<T>> : ListCodec<T> {
};

// ---------------------------------------------------------------------------------------------
// Entry points over a whole input: one value from the start; bytes after it are not examined.

template <class T, class C = Codec<T>>
DecodeResult<T> decode(ByteView input) {
  Reader r(input);
  return C::read(r);
}

template <class T, class C = Codec<T>>
std::size_t encoded_len(const T& v);

// One allocation: the exact size is counted first.
template <class T, class C = Codec<T>>
EncodeResult<Bytes> encode(const T& v) {
  Bytes out;
  if (const std::size_t n = encoded_len<T, C>(v); n != std::numeric_limits<std::size_t>::max())
    out.reserve(n);
  Writer<VecSink> w{VecSink(out)};
  C::write(w, v);
  if (!w.ok()) return std::unexpected(*w.error());
  return out;
}

// Appends the encoding to `out`; on failure `out` keeps what was appended before the call.
template <class T, class C = Codec<T>>
EncodeStatus encode_into(Bytes& out, const T& v) {
  const std::size_t before = out.size();
  Writer<VecSink> w{VecSink(out)};
  C::write(w, v);
  if (!w.ok()) {
    out.resize(before);
    return std::unexpected(*w.error());
  }
  return {};
}

// The exact number of bytes encode() writes, or SIZE_MAX when it would fail.
template <class T, class C>
std::size_t encoded_len(const T& v) {
  Writer<CountSink> w{CountSink()};
  C::write(w, v);
  return count_result(w);
}

}  // namespace velomink::protocol::msgpack
