/*
 * Holds the non-template readers for booleans, text, byte vectors and fixed-size byte arrays, with
 * the errors they share. Each kind can be read from the stream or from a buffered tree, and the
 * two paths differ in places in what they accept and which error they give. Stream readers take a
 * token first and its payload afterwards; when the token does not fit, most hand it to
 * invalid_type_at(), which reads on far enough to choose the error. A container's nesting level is
 * entered before its elements and left once they are read.
 */
#include "protocol/msgpack/codec.hpp"

#include <fmt/format.h>

#include "protocol/msgpack/utf8.hpp"

namespace velomink::protocol::msgpack {

Unexpected unexpected_of(const Token& t) {
  switch (t.family) {
    case Family::Nil:
      return Unexpected::unit();
    case Family::Bool:
      return Unexpected::boolean(t.boolean());
    case Family::UInt:
      return Unexpected::unsigned_int(t.u());
    case Family::Int:
      return Unexpected::signed_int(t.i());
    case Family::F32:
      return Unexpected::floating(t.real, true);
    case Family::F64:
      return Unexpected::floating(t.real);
    case Family::Bin:
      return Unexpected::bytes();
    case Family::Array:
      return Unexpected::sequence();
    case Family::Map:
      return Unexpected::map();
    case Family::Ext:
      return Unexpected::newtype_struct();
    // A Str token carries just its length, not its text, so invalid_type_at() reads the payload
    // and describes texts itself.
    case Family::Str:
    case Family::Reserved:
      break;
  }
  return Unexpected::unit();
}

// Builds the error for a token of the wrong type, but lets problems in the value itself win: a
// truncated payload, invalid UTF-8 or an exhausted nesting budget is reported in place of the type
// mismatch. Call it straight after the token, with its payload still unread.
DecodeError invalid_type_at(Reader& r, const Token& t, std::string_view expected) {
  switch (t.family) {
    case Family::Str: {
      auto p = r.payload(t.length);
      if (!p) return std::move(p).error();
      if (auto bad = validate_utf8(*p)) return DecodeError::invalid_utf8(*bad);
      return DecodeError::invalid_type(Unexpected::str(base::as_chars(*p)), expected);
    }
    case Family::Bin: {
      auto p = r.payload(t.length);
      if (!p) return std::move(p).error();
      return DecodeError::invalid_type(Unexpected::bytes(), expected);
    }
    case Family::Ext: {
      if (auto d = r.enter(); !d) return std::move(d).error();
      auto p = r.payload(t.length);
      if (!p) return std::move(p).error();
      return DecodeError::invalid_type(Unexpected::newtype_struct(), expected);
    }
    case Family::Array:
    case Family::Map:
      if (auto d = r.enter(); !d) return std::move(d).error();
      return DecodeError::invalid_type(unexpected_of(t), expected);
    default:
      return DecodeError::invalid_type(unexpected_of(t), expected);
  }
}

// The result is a view of the payload, not a copy, so it must not outlive the input.
DecodeResult<std::string_view> str_payload(Reader& r, const Token& t) {
  auto p = r.payload(t.length);
  if (!p) [[unlikely]]
    return decode_fail(std::move(p).error());
  if (auto bad = validate_utf8(*p)) [[unlikely]]
    return decode_fail(DecodeError::invalid_utf8(*bad));
  return base::as_chars(*p);
}

DecodeResult<std::string_view> read_str_view(Reader& r) {
  if (ByteView p; r.take_str(p)) [[likely]] {
    if (auto bad = validate_utf8(p)) [[unlikely]]
      return decode_fail(DecodeError::invalid_utf8(*bad));
    return base::as_chars(p);
  }
  auto t = r.next();
  if (!t) [[unlikely]]
    return decode_fail(std::move(t).error());
  if (t->family == Family::Str) [[likely]]
    return str_payload(r, *t);
  // A binary passes as text when its bytes are valid UTF-8. If not, the error is an invalid value,
  // whereas a bad Str reports invalid UTF-8.
  if (t->family == Family::Bin) {
    auto p = r.payload(t->length);
    if (!p) return decode_fail(std::move(p).error());
    if (validate_utf8(*p))
      return decode_fail(DecodeError::invalid_value(Unexpected::bytes(), "a string"));
    return base::as_chars(*p);
  }
  return decode_fail(invalid_type_at(r, *t, "a string"));
}

// ---- booleans -------------------------------------------------------------------------------

DecodeResult<bool> bool_from_token(const Token& t) {
  switch (t.family) {
    case Family::Bool:
      return t.boolean();
    case Family::Nil:
    case Family::UInt:
    case Family::Int:
    case Family::F32:
    case Family::F64:
      return decode_fail(DecodeError::invalid_type(unexpected_of(t), "a boolean"));
    // Texts, binaries, extensions and containers are refused by their marker alone, with no
    // payload read; the scalars above are described by value.
    default:
      return decode_fail(DecodeError::wrong_marker(t.marker));
  }
}

DecodeResult<bool> Codec<bool>::read_buffered(BufferedRef v) {
  if (v.kind() == BufferedKind::Bool) return v.boolean();
  return decode_fail(DecodeError::invalid_type(v.unexpected(), "a boolean"));
}
DecodeResult<bool> Codec<bool>::from_byte(std::uint8_t b) {
  return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), "a boolean"));
}

// ---- text -----------------------------------------------------------------------------------

DecodeResult<std::string> Codec<std::string>::read_buffered(BufferedRef v) {
  if (v.kind() == BufferedKind::Str) return std::string(v.text());
  // Bytes may be a binary or a text that failed validation when it was buffered. Both are checked
  // here, so a bad text gives the binary's error and not the invalid UTF-8 one of the stream path.
  if (v.kind() == BufferedKind::Bytes) {
    if (validate_utf8(v.bytes()))
      return decode_fail(DecodeError::invalid_value(Unexpected::bytes(), "a string"));
    return std::string(v.text());
  }
  return decode_fail(DecodeError::invalid_type(v.unexpected(), "a string"));
}
DecodeResult<std::string> Codec<std::string>::from_byte(std::uint8_t b) {
  return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), "a string"));
}

// ---- byte vectors ---------------------------------------------------------------------------

DecodeResult<Bytes> Codec<Bytes>::read(Reader& r) {
  auto t = r.next();
  if (!t) [[unlikely]]
    return decode_fail(std::move(t).error());
  if (t->family == Family::Bin) {
    auto p = r.payload(t->length);
    if (!p) return decode_fail(std::move(p).error());
    return Bytes(p->begin(), p->end());
  }
  if (t->family == Family::Array) {
    VM_MP_TRY_VOID(r.enter());
    Bytes out;
    // The announced length is only a claim: a five-byte header can promise 4294967295 elements.
    // The reservation therefore also looks at how much input remains.
    out.reserve(capped_reservation<std::uint8_t>(t->length, r.remaining()));
    for (std::uint32_t i = 0; i < t->length; ++i) {
      std::uint8_t b;
      if (r.take_small_uint(b)) [[likely]] {
        out.push_back(b);
        continue;
      }
      // Elements the quick path does not take are read as full tokens, and one that
      // int_from_token() refuses fails the whole vector.
      auto e = r.next();
      if (!e) return decode_fail(std::move(e).error());
      out.push_back(VM_MP_TRY(int_from_token<std::uint8_t>(*e)));
    }
    r.leave();
    return out;
  }
  return decode_fail(invalid_type_at(r, *t, "a sequence"));
}

// Takes a sequence of integers only; a buffered binary is a type error here, although read()
// accepts one from the stream.
DecodeResult<Bytes> Codec<Bytes>::read_buffered(BufferedRef v) {
  if (v.kind() != BufferedKind::Seq)
    return decode_fail(DecodeError::invalid_type(v.unexpected(), "a sequence"));
  Bytes out;
  out.reserve(v.size());
  for (BufferedChildren c(v); !c.done();)
    out.push_back(VM_MP_TRY(Codec<std::uint8_t>::read_buffered(c.next())));
  return out;
}

DecodeResult<Bytes> Codec<Bytes>::from_byte(std::uint8_t b) {
  return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), "a sequence"));
}

// ---- fixed-size byte arrays -----------------------------------------------------------------

std::string fixed_bytes_expectation(std::size_t n) {
  return fmt::format("an array of length {}", n);
}

// Writes straight into `out`, which must have room for n bytes. After a failure part of it may
// already be overwritten.
DecodeStatus read_fixed_bytes(Reader& r, std::uint8_t* out, std::size_t n) {
  auto t = r.next();
  if (!t) [[unlikely]]
    return decode_fail(std::move(t).error());
  if (t->family == Family::Array) {
    VM_MP_TRY_VOID(r.enter());
    const std::size_t count = t->length;
    // Elements are read before the length is judged, so a bad element is reported ahead of a wrong
    // count. With n = 32, an array of 3 reads 3 and then fails as too short; one of 40 reads 32
    // and then fails as a mismatch, never writing past `out`.
    const std::size_t take = count < n ? count : n;
    for (std::size_t i = 0; i < take; ++i) {
      if (r.take_small_uint(out[i])) [[likely]]
        continue;
      auto e = r.next();
      if (!e) [[unlikely]]
        return decode_fail(std::move(e).error());
      out[i] = VM_MP_TRY(int_from_token<std::uint8_t>(*e));
    }
    if (count < n)
      return decode_fail(DecodeError::invalid_length(count, fixed_bytes_expectation(n)));
    if (count > n) return decode_fail(DecodeError::length_mismatch(n));
    r.leave();
    return {};
  }
  if (t->family == Family::Bin) {
    auto p = r.payload(t->length);
    if (!p) return decode_fail(std::move(p).error());
    // Only a short binary is refused. With n = 32, a 40-byte one fills `out` from its first 32
    // bytes, and payload() has already consumed all 40.
    if (p->size() < n)
      return decode_fail(DecodeError::invalid_length(p->size(), fixed_bytes_expectation(n)));
    std::memcpy(out, p->data(), n);
    return {};
  }
  return decode_fail(invalid_type_at(r, *t, fixed_bytes_expectation(n)));
}

DecodeStatus read_fixed_bytes_buffered(BufferedRef v, std::uint8_t* out, std::size_t n) {
  if (v.kind() != BufferedKind::Seq)
    return decode_fail(DecodeError::invalid_type(v.unexpected(), fixed_bytes_expectation(n)));
  const std::size_t count = v.size();
  BufferedChildren c(v);
  // Stops at the shorter of the two lengths, so neither `out` nor the children are overrun; the
  // checks below then reject any count other than n.
  for (std::size_t i = 0; i < n && !c.done(); ++i)
    out[i] = VM_MP_TRY(Codec<std::uint8_t>::read_buffered(c.next()));
  if (count < n) return decode_fail(DecodeError::invalid_length(count, fixed_bytes_expectation(n)));
  if (count > n) return decode_fail(DecodeError::invalid_length(count, in_sequence_expectation(n)));
  return {};
}

}  // namespace velomink::protocol::msgpack
