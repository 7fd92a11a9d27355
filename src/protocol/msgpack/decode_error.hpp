#pragma once
// The one error type of every wire reader: twelve kinds with fixed texts (plus a record
// reader's own fixed message). Errors are values; the first one met ends the read.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "protocol/msgpack/utf8.hpp"

namespace velomink::protocol::msgpack {

enum class DecodeErrorKind : std::uint8_t {
  MarkerRead,      // "IO error while reading marker: " + cause
  DataRead,        // "IO error while reading data: " + cause
  WrongMarker,     // "wrong msgpack marker " + format name
  LengthMismatch,  // "array had incorrect length, expected " + count
  InvalidUtf8,     // "string found to be invalid utf8: " + description
  DepthLimit,      // "depth limit exceeded"
  MissingField,    // "missing field `name`"
  DuplicateField,  // "duplicate field `name`"
  InvalidLength,   // "invalid length N, expected ..."
  UnknownVariant,  // "unknown variant `x`, expected ..."
  InvalidType,     // "invalid type: found, expected ..."
  InvalidValue,    // "invalid value: found, expected ..."
  Custom,          // a record reader's own fixed message
};

// The "found" part of the invalid-type and invalid-value errors.
class Unexpected {
 public:
  enum class Kind : std::uint8_t {
    Bool,
    Unsigned,
    Signed,
    Float,
    Str,
    Bytes,
    Unit,
    Newtype,
    Seq,
    Map,
    UnitVariant,
  };
  static Unexpected boolean(bool v) { return Unexpected(Kind::Bool, v ? 1 : 0); }
  static Unexpected unsigned_int(std::uint64_t v) { return Unexpected(Kind::Unsigned, v); }
  static Unexpected signed_int(std::int64_t v) {
    return Unexpected(Kind::Signed, static_cast<std::uint64_t>(v));
  }
  // An integer given by a format that may be signed: shown the same either way.
  static Unexpected integer(std::int64_t v) {
    return v < 0 ? signed_int(v) : unsigned_int(static_cast<std::uint64_t>(v));
  }
  static Unexpected floating(double v, bool is_f32 = false) {
    Unexpected u(Kind::Float, 0);
    u.f_ = v;
    u.f32_ = is_f32;
    return u;
  }
  // The text must be valid UTF-8; it is shown in double quotes with escapes.
  static Unexpected str(std::string_view s) {
    Unexpected u(Kind::Str, 0);
    u.s_ = s;
    return u;
  }
  static Unexpected bytes() { return Unexpected(Kind::Bytes, 0); }
  static Unexpected unit() { return Unexpected(Kind::Unit, 0); }
  static Unexpected newtype_struct() { return Unexpected(Kind::Newtype, 0); }
  static Unexpected sequence() { return Unexpected(Kind::Seq, 0); }
  static Unexpected map() { return Unexpected(Kind::Map, 0); }
  static Unexpected unit_variant() { return Unexpected(Kind::UnitVariant, 0); }

  Kind kind() const { return kind_; }
  // "boolean `true`", "integer `-1`", "string \"x\"", "byte array", "unit value", ...
  std::string to_string() const;

 private:
  Unexpected(Kind k, std::uint64_t v) : kind_(k), v_(v) {}
  Kind kind_;
  bool f32_ = false;
  std::uint64_t v_ = 0;
  double f_ = 0;
  std::string_view s_;  // only valid while the caller's text lives; copied into the error text
};

class DecodeError {
 public:
  DecodeError(DecodeErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  DecodeErrorKind kind() const { return kind_; }
  // The full fixed text, exactly as shown to people and carried in error chains.
  const std::string& text() const { return text_; }
  base::Error to_error() const { return base::Error(text_); }
  operator base::Error() const { return to_error(); }  // NOLINT: errors convert freely
  bool operator==(const DecodeError&) const = default;

  // The input ended where a format byte was due.
  static DecodeError marker_eof();
  // The input ended inside a fixed-size part (length, count, number).
  static DecodeError data_eof();
  // A text, binary or extension length runs past the end of the input.
  static DecodeError data_unexpected_eof();
  static DecodeError wrong_marker(std::uint8_t marker);
  static DecodeError length_mismatch(std::uint64_t expected);
  static DecodeError invalid_utf8(const Utf8Error& e);
  static DecodeError depth_limit();
  static DecodeError missing_field(std::string_view name);
  static DecodeError duplicate_field(std::string_view name);
  static DecodeError invalid_length(std::uint64_t found, std::string_view expected);
  // `names` in declaration order: one in backquotes, two joined by " or ", more after "one of ".
  static DecodeError unknown_variant(std::string_view name,
                                     std::span<const std::string_view> names);
  static DecodeError invalid_type(const Unexpected& found, std::string_view expected);
  static DecodeError invalid_value(const Unexpected& found, std::string_view expected);
  // A record reader's own refusal; `text` is the whole message.
  static DecodeError custom(std::string text) {
    return DecodeError(DecodeErrorKind::Custom, std::move(text));
  }

 private:
  DecodeErrorKind kind_;
  std::string text_;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;
using DecodeStatus = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(DecodeError e) {
  return std::unexpected<DecodeError>(std::move(e));
}

// Converts a decode result to the house Result<T> (the error keeps its exact text).
template <class T>
base::Result<T> to_result(DecodeResult<T> r) {
  if (!r) return std::unexpected<base::Error>(r.error().to_error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

// The format name used by the wrong-marker error: "Null", "FixPos(5)", "Str8", "Reserved", ...
std::string marker_name(std::uint8_t marker);

// "struct " + name + " with N elements" / " element" for one.
std::string positional_expectation(std::string_view description, std::size_t field_count);
// "N elements in sequence" / "1 element in sequence".
std::string in_sequence_expectation(std::size_t field_count);
// "variant index 0 <= i < N".
std::string variant_index_expectation(std::size_t variant_count);

}  // namespace velomink::protocol::msgpack

// Like VM_TRY, for the decode results of this library (no -Wpedantic noise).
#define VM_MP_TRY(expr)                                    \
  __extension__({                                          \
    auto vm_mp_r_ = (expr);                                \
    if (!vm_mp_r_) [[unlikely]]                            \
      return std::unexpected(std::move(vm_mp_r_).error()); \
    std::move(vm_mp_r_).value();                           \
  })
#define VM_MP_TRY_VOID(expr)                               \
  do {                                                     \
    auto vm_mp_r_ = (expr);                                \
    if (!vm_mp_r_) [[unlikely]]                            \
      return std::unexpected(std::move(vm_mp_r_).error()); \
  } while (0)
