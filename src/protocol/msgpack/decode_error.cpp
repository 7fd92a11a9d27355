/*
 * Turns the facts of a failed decode into a finished message, built at the moment the error is
 * created. Each factory pairs a kind with its text, so the resulting DecodeError owns its string
 * and needs nothing from the input afterwards. For invalid types and values the found part is
 * rendered first by Unexpected::to_string, which relies on the quoting and float helpers, while
 * wrong_marker gets its format name from marker_name. The closing functions return bare phrases
 * rather than errors. Nothing here keeps state between calls.
 */
#include "protocol/msgpack/decode_error.hpp"

#include <fmt/format.h>

namespace velomink::protocol::msgpack {
namespace {

// Appends `s` in double quotes with the escapes people expect in an error text.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // Each case ends in continue, which moves on the outer loop; a break would only leave the
    // switch and let the byte be appended a second time below.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      // A zero byte can occur inside the text because the loop runs on the view's size, not on a
      // terminator.
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    // C1 controls (U+0080..U+009F) are encoded as 0xc2 0x80..0x9f.
    if (c == 0xc2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", p[i + 1]);
      i += 2;
      continue;
    }
    // Other multi-byte characters pass through one byte at a time; their bytes are all 0x80 or
    // above, so none can match an ASCII case above.
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
}

std::string format_float(double v, bool is_f32) {
  // Narrowing back to float gives the shortest digits for that precision: a 32-bit 0.1 prints as
  // 0.1, not as 0.10000000149011612.
  std::string s = is_f32 ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  // A whole number such as 1 becomes 1.0, so it can't be mistaken for an integer. The letters i
  // and n exempt inf and nan, and e exempts exponent forms.
  if (s.find_first_of(".eEin") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string Unexpected::to_string() const {
  switch (kind_) {
    case Kind::Bool:
      return v_ ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return fmt::format("integer `{}`", v_);
    case Kind::Signed:
      // signed_int stored the value as its unsigned bit pattern; the cast restores the sign, so -1
      // is not shown as 18446744073709551615.
      return fmt::format("integer `{}`", static_cast<std::int64_t>(v_));
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(f_, f32_));
    case Kind::Str: {
      std::string out = "string ";
      append_quoted(out, s_);
      return out;
    }
    case Kind::Bytes:
      return "byte array";
    case Kind::Unit:
      return "unit value";
    case Kind::Newtype:
      return "newtype struct";
    case Kind::Seq:
      return "sequence";
    case Kind::Map:
      return "map";
    case Kind::UnitVariant:
      return "unit variant";
  }
  // Every enumerator returns above, so this is reached only by a value outside the enumeration.
  return {};
}

DecodeError DecodeError::marker_eof() {
  return DecodeError(DecodeErrorKind::MarkerRead,
                     "IO error while reading marker: failed to fill whole buffer");
}
DecodeError DecodeError::data_eof() {
  return DecodeError(DecodeErrorKind::DataRead,
                     "IO error while reading data: failed to fill whole buffer");
}
DecodeError DecodeError::data_unexpected_eof() {
  // Shares its kind with data_eof, so only the text tells the two apart, including in operator==.
  return DecodeError(DecodeErrorKind::DataRead,
                     "IO error while reading data: unexpected end of file");
}
DecodeError DecodeError::wrong_marker(std::uint8_t marker) {
  return DecodeError(DecodeErrorKind::WrongMarker, "wrong msgpack marker " + marker_name(marker));
}
DecodeError DecodeError::length_mismatch(std::uint64_t expected) {
  return DecodeError(DecodeErrorKind::LengthMismatch,
                     fmt::format("array had incorrect length, expected {}", expected));
}
DecodeError DecodeError::invalid_utf8(const Utf8Error& e) {
  return DecodeError(DecodeErrorKind::InvalidUtf8,
                     "string found to be invalid utf8: " + describe(e));
}
DecodeError DecodeError::depth_limit() {
  return DecodeError(DecodeErrorKind::DepthLimit, "depth limit exceeded");
}
DecodeError DecodeError::missing_field(std::string_view name) {
  return DecodeError(DecodeErrorKind::MissingField, fmt::format("missing field `{}`", name));
}
DecodeError DecodeError::duplicate_field(std::string_view name) {
  return DecodeError(DecodeErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name));
}
DecodeError DecodeError::invalid_length(std::uint64_t found, std::string_view expected) {
  return DecodeError(DecodeErrorKind::InvalidLength,
                     fmt::format("invalid length {}, expected {}", found, expected));
}
DecodeError DecodeError::unknown_variant(std::string_view name,
                                         std::span<const std::string_view> names) {
  std::string list;
  if (names.empty()) {
    list = "there are no variants";
  } else if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    // With names a, b and c the list reads: one of `a`, `b`, `c`.
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return DecodeError(DecodeErrorKind::UnknownVariant,
                     fmt::format("unknown variant `{}`, expected {}", name, list));
}
DecodeError DecodeError::invalid_type(const Unexpected& found, std::string_view expected) {
  // The found value is rendered here, so a text view inside it has to stay valid only until this
  // call returns.
  return DecodeError(DecodeErrorKind::InvalidType,
                     fmt::format("invalid type: {}, expected {}", found.to_string(), expected));
}
DecodeError DecodeError::invalid_value(const Unexpected& found, std::string_view expected) {
  return DecodeError(DecodeErrorKind::InvalidValue,
                     fmt::format("invalid value: {}, expected {}", found.to_string(), expected));
}

std::string marker_name(std::uint8_t m) {
  // The range tests depend on their order: each checks just an upper bound because lower markers
  // have already returned. The low bits carry the length, so 0xa5 gives FixStr(5).
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  // Has to come before the table lookup, which covers only 0xc0 to 0xdf. The marker is itself the
  // number in two's complement: 0xff gives FixNeg(-1).
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int>(static_cast<std::int8_t>(m)));
  static constexpr const char* names[] = {
      "Null",     "Reserved", "False", "True",  "Bin8",    "Bin16",   "Bin32",   "Ext8",
      "Ext16",    "Ext32",    "F32",   "F64",   "U8",      "U16",     "U32",     "U64",
      "I8",       "I16",      "I32",   "I64",   "FixExt1", "FixExt2", "FixExt4", "FixExt8",
      "FixExt16", "Str8",     "Str16", "Str32", "Array16", "Array32", "Map16",   "Map32",
  };
  // The table holds 32 names in marker order, so 0xd9 picks index 25, Str8. Moving an entry would
  // misname the markers after it.
  return names[m - 0xc0];
}

std::string positional_expectation(std::string_view description, std::size_t field_count) {
  return fmt::format("{} with {} {}", description, field_count,
                     field_count == 1 ? "element" : "elements");
}
std::string in_sequence_expectation(std::size_t field_count) {
  return fmt::format("{} {} in sequence", field_count, field_count == 1 ? "element" : "elements");
}
std::string variant_index_expectation(std::size_t variant_count) {
  // The upper bound is exclusive: with 3 variants the accepted indexes are 0 to 2.
  return fmt::format("variant index 0 <= i < {}", variant_count);
}

}  // namespace velomink::protocol::msgpack
