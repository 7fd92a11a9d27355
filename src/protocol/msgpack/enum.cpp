/*
 * Decodes enum values from MessagePack input or from already buffered values, in the default,
 * adjacently tagged and internally tagged styles. Every style first turns an identifier into an
 * index into the name table, then uses that index to choose how the content is read. The tagged
 * readers take a table of callbacks and an untyped out pointer, so one routine serves many C++
 * types and the typed work stays in the callbacks. Content met before its tag cannot be typed yet,
 * so it is held in a buffered value and decoded once the index is known. Direct and buffered
 * routines come in pairs that mirror each other but differ in some accepted forms and errors.
 */
#include "protocol/msgpack/enum.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "protocol/msgpack/utf8.hpp"

namespace velomink::protocol::msgpack {
namespace {

// Scans the table in order and returns names.size() when nothing matches, so callers must compare
// the result with the size before using it as an index. If a name were listed twice, the lower
// index would win.
std::size_t match_name(ByteView b, const VariantNames& v) {
  for (std::size_t i = 0; i < v.names.size(); ++i) {
    const std::string_view n = v.names[i];
    if (equal_text(b, n)) return i;
  }
  return v.names.size();
}

// The range check is done on the 64-bit value before the cast, so a huge index cannot shrink into
// a valid one where size_t is narrower. With 3 names, 2 is accepted and 3 fails as an invalid
// value.
DecodeResult<std::size_t> from_index(std::uint64_t i, const VariantNames& v) {
  if (i < v.names.size()) return static_cast<std::size_t>(i);
  return decode_fail(DecodeError::invalid_value(Unexpected::unsigned_int(i),
                                                variant_index_expectation(v.names.size())));
}

// A name read as a binary that matches nothing.
DecodeError unknown_bytes(ByteView b, const VariantNames& v) {
  // validate_utf8 yields a value only for malformed input, so this branch needs both the flag and
  // bad UTF-8. A well-formed but unknown name gets the unknown-variant error whatever the flag
  // says.
  if (v.invalid_bytes_are_value_errors && validate_utf8(b))
    return DecodeError::invalid_value(Unexpected::bytes(), v.name_list());
  return DecodeError::unknown_variant(utf8_lossy(b), v.names);
}

bool bytes_equal(ByteView b, std::string_view s) {
  return equal_text(b, s);
}

// The wire name is converted for the message: type Role with variant "cli" gives "unit variant
// Role::Cli".
std::string unit_variant_expectation(std::string_view type_name, std::string_view variant) {
  return fmt::format("unit variant {}::{}", type_name, camel_case(variant));
}

}  // namespace

// One and two names have their own wording; other counts use the list form, so a, b, c gives "one
// of `a`, `b`, `c`". An empty table gives just "one of " with nothing after it.
std::string VariantNames::name_list() const {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  // Starts true so that the first letter is raised too. For "git_status", g becomes G, the
  // underscore is dropped and sets the flag again, and s becomes S, giving "GitStatus". Runs of
  // underscores collapse, because each one only sets the flag.
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is required: std::toupper has undefined behaviour for negative
    // values other than EOF, which a plain char may hold.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// ---- identifiers ----------------------------------------------------------------------------

DecodeResult<std::size_t> read_identifier_rest(Reader& r, const Token& t, const VariantNames& v) {
  switch (t.family) {
    case Family::Str: {
      auto p = r.payload(t.length);
      if (!p) return decode_fail(std::move(p).error());
      // Names are compared before any UTF-8 check, so a known name costs no validation. Only a
      // miss is validated, and malformed text then reports the UTF-8 error rather than an unknown
      // variant.
      const std::size_t i = match_name(*p, v);
      if (i < v.names.size()) return i;
      if (auto bad = validate_utf8(*p)) return decode_fail(DecodeError::invalid_utf8(*bad));
      return decode_fail(DecodeError::unknown_variant(base::as_chars(*p), v.names));
    }
    case Family::Bin: {
      auto p = r.payload(t.length);
      if (!p) return decode_fail(std::move(p).error());
      const std::size_t i = match_name(*p, v);
      if (i < v.names.size()) return i;
      // A bin may hold any bytes, so unlike the text case a miss does not lead to the UTF-8 error;
      // unknown_bytes picks between its two errors.
      return decode_fail(unknown_bytes(*p, v));
    }
    case Family::UInt:
      return from_index(t.u(), v);
    default:
      return decode_fail(invalid_type_at(r, t, v.identifier_expectation));
  }
}

DecodeResult<std::size_t> read_identifier(Reader& r, const VariantNames& v) {
  // Shortcut for the usual case of a text identifier, with the same result and errors as the Str
  // case of read_identifier_rest. The fallback below reads a whole token, so it relies on take_str
  // leaving the reader where it was when it returns false.
  if (ByteView p; r.take_str(p)) [[likely]] {
    const std::size_t i = match_name(p, v);
    if (i < v.names.size()) return i;
    if (auto bad = validate_utf8(p)) return decode_fail(DecodeError::invalid_utf8(*bad));
    return decode_fail(DecodeError::unknown_variant(base::as_chars(p), v.names));
  }
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());
  return read_identifier_rest(r, *t, v);
}

DecodeResult<std::size_t> identifier_buffered(BufferedRef id, const VariantNames& v) {
  switch (id.kind()) {
    case BufferedKind::Str: {
      const std::size_t i = match_name(id.bytes(), v);
      if (i < v.names.size()) return i;
      return decode_fail(DecodeError::unknown_variant(id.text(), v.names));
    }
    case BufferedKind::Bytes: {
      const std::size_t i = match_name(id.bytes(), v);
      if (i < v.names.size()) return i;
      return decode_fail(unknown_bytes(id.bytes(), v));
    }
    // Only these two integer kinds are taken as an index; an integer buffered under another kind
    // ends in the invalid-type error below.
    case BufferedKind::U8:
    case BufferedKind::U64:
      return from_index(id.u(), v);
    default:
      return decode_fail(DecodeError::invalid_type(id.unexpected(), v.identifier_expectation));
  }
}

// ---- unit-only enumerations -----------------------------------------------------------------

DecodeResult<std::size_t> read_unit_enum(Reader& r, const VariantNames& v) {
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());
  // Passing no kinds makes every variant a unit, so the head reader either consumes the nil of the
  // map form or fails. content_follows is therefore false here and only the index is needed.
  const EnumHead head = VM_MP_TRY(read_enum_head_rest(r, *t, v, {}));
  return head.index;
}

namespace {
// Shared by the default and adjacent styles, which differ only in the expectation text. The empty
// map counts as unit content only when the caller's traits allow it; a map with entries is refused
// either way.
DecodeStatus unit_content_buffered(BufferedRef c, bool empty_map_ok, std::string_view expected) {
  if (c.kind() == BufferedKind::Unit) return {};
  if (empty_map_ok && c.kind() == BufferedKind::Map && c.size() == 0) return {};
  return decode_fail(DecodeError::invalid_type(c.unexpected(), expected));
}
}  // namespace

DecodeResult<std::size_t> unit_enum_buffered(BufferedRef b, const VariantNames& v,
                                             bool empty_map_ok) {
  const BufferedEnumHead head = VM_MP_TRY(enum_head_buffered(b, v, {}, empty_map_ok));
  return head.index;
}

// ---- default-style enumerations with content ------------------------------------------------

namespace {
// No kinds given: every variant is a unit variant.
std::uint8_t kind_at(std::span<const std::uint8_t> kinds, std::size_t i) {
  // There is no bounds check on a non-empty span, so i must come from an identifier reader, which
  // returns only indexes below names.size(), and the span must have one kind per name.
  return kinds.empty() ? 0 : kinds[i];
}
// Call this only for a non-zero kind: 1 is worded as a newtype variant and anything else as a
// struct variant.
DecodeError bare_identifier_error(std::uint8_t kind) {
  return DecodeError::invalid_type(Unexpected::unit_variant(),
                                   kind == 1 ? "newtype variant" : "struct variant");
}
}  // namespace

DecodeResult<EnumHead> read_enum_head_rest(Reader& r, const Token& t, const VariantNames& v,
                                           std::span<const std::uint8_t> kinds) {
  if (t.family != Family::Map) {
    const std::size_t i = VM_MP_TRY(read_identifier_rest(r, t, v));
    // A bare name has nowhere to carry content, so it is valid only for a unit variant.
    if (kind_at(kinds, i) != 0) return decode_fail(bare_identifier_error(kind_at(kinds, i)));
    return EnumHead{i, false};
  }
  // The envelope must hold exactly one entry, and this is checked before the key is read. An empty
  // map and a map of two entries both fail here.
  if (t.length != 1) return decode_fail(DecodeError::length_mismatch(t.length));
  const std::size_t i = VM_MP_TRY(read_identifier(r, v));
  // Returns with the reader standing just before the content. The caller must read exactly that
  // one value next, or the following reads would be out of step.
  if (kind_at(kinds, i) != 0) return EnumHead{i, true};
  auto c = r.next();
  if (!c) return decode_fail(std::move(c).error());
  if (c->family != Family::Nil) return decode_fail(DecodeError::wrong_marker(c->marker));
  return EnumHead{i, false};
}

DecodeResult<BufferedEnumHead> enum_head_buffered(BufferedRef b, const VariantNames& v,
                                                  std::span<const std::uint8_t> kinds,
                                                  bool empty_map_unit) {
  // Only text is accepted as a bare identifier here. Bytes or an index outside a map reach the
  // "string or map" error at the end, although both are accepted as the key inside a map.
  if (b.kind() == BufferedKind::Str) {
    const std::size_t i = VM_MP_TRY(identifier_buffered(b, v));
    if (kind_at(kinds, i) != 0) return decode_fail(bare_identifier_error(kind_at(kinds, i)));
    return BufferedEnumHead{i, false, {}};
  }
  if (b.kind() == BufferedKind::Map) {
    if (b.size() != 1)
      return decode_fail(DecodeError::invalid_value(Unexpected::map(), "map with a single key"));
    // The size check above guarantees one key and one value, which the walker hands out in that
    // order.
    BufferedChildren c(b);
    const BufferedRef key = c.next();
    const BufferedRef value = c.next();
    const std::size_t i = VM_MP_TRY(identifier_buffered(key, v));
    // The returned value refers into the buffered tree behind b, so that tree must stay alive
    // until the caller has decoded the content.
    if (kind_at(kinds, i) != 0) return BufferedEnumHead{i, true, value};
    VM_MP_TRY_VOID(unit_content_buffered(value, empty_map_unit, "unit"));
    return BufferedEnumHead{i, false, {}};
  }
  return decode_fail(DecodeError::invalid_type(b.unexpected(), "string or map"));
}

// ---- adjacently tagged ----------------------------------------------------------------------

namespace {
// With keys "op" and "args" the text reads: "op", "args", or other ignored fields, with the quotes
// included.
std::string adjacent_key_expectation(const AdjacentKeys& k) {
  return fmt::format("\"{}\", \"{}\", or other ignored fields", k.tag, k.content);
}
std::string adjacent_description(const VariantNames& v) {
  return fmt::format("adjacently tagged enum {}", v.type_name);
}
}  // namespace

DecodeResult<AdjacentKey> match_adjacent_tag_key(Reader& r, const Token& t, const AdjacentKeys& k) {
  switch (t.family) {
    case Family::Str:
    case Family::Bin: {
      auto p = r.payload(t.length);
      if (!p) return decode_fail(std::move(p).error());
      // The tag is compared first, so it would win if both keys had the same spelling.
      if (bytes_equal(*p, k.tag)) return AdjacentKey::Tag;
      if (bytes_equal(*p, k.content)) return AdjacentKey::Content;
      return AdjacentKey::Other;
    }
    case Family::UInt:
      // Integer keys are positions: 0 is the tag, 1 the content, and 2 or more is an ignored
      // field.
      return t.u() == 0 ? AdjacentKey::Tag : t.u() == 1 ? AdjacentKey::Content : AdjacentKey::Other;
    default:
      return decode_fail(invalid_type_at(r, t, adjacent_key_expectation(k)));
  }
}

DecodeStatus read_untagged_unit(Reader& r, std::string_view type_name, std::string_view variant) {
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());
  if (t->family == Family::Nil) return {};
  return decode_fail(invalid_type_at(r, *t, unit_variant_expectation(type_name, variant)));
}

DecodeStatus untagged_unit_buffered(BufferedRef b, std::string_view type_name,
                                    std::string_view variant, bool empty_map_ok) {
  return unit_content_buffered(b, empty_map_ok, unit_variant_expectation(type_name, variant));
}

// Success means that out has been filled exactly once, by one of the callbacks; Codec::read
// dereferences its optional on that promise. Any new path that returns success must keep it. After
// a failure the reader may be left partway through the value.
DecodeStatus read_adjacent(Reader& r, const VariantNames& v, const AdjacentKeys& k,
                           const AdjacentReadOps& ops, void* out) {
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());

  // Reads the content of variant i straight from the input.
  auto direct_content = [&](std::size_t i) -> DecodeStatus {
    // A unit variant has no codec to call: its content must be a nil, which is consumed here, and
    // the value is then built without input.
    if (ops.kinds[i] == 0) {
      VM_MP_TRY_VOID(read_untagged_unit(r, v.type_name, v.names[i]));
      return ops.make_unit(out, i);
    }
    return ops.read_direct(out, i, r);
  };

  if (t->family == Family::Map) {
    // Takes a nesting level for the map, given back by leave() once all entries are read. The
    // array form below does the same; the bin form has no nested values and takes none.
    VM_MP_TRY_VOID(r.enter());
    std::optional<std::size_t> tag;
    bool have_content = false;
    BufferedValue pending;  // content read before the tag
    for (std::uint32_t e = 0; e < t->length; ++e) {
      auto kt = r.next();
      if (!kt) return decode_fail(std::move(kt).error());
      const AdjacentKey key = VM_MP_TRY(match_adjacent_tag_key(r, *kt, k));
      if (key == AdjacentKey::Other) {
        // Only the key has been consumed so far. The value must be skipped as well, or the next
        // pass would take it for a key.
        VM_MP_TRY_VOID(r.skip());
        continue;
      }
      if (key == AdjacentKey::Tag) {
        // Tested before the value is read, so a repeated tag fails even if it names the same
        // variant.
        if (tag) return decode_fail(DecodeError::duplicate_field(k.tag));
        tag = VM_MP_TRY(read_unit_enum(r, v));
        // Content came first and waits in pending; now that the variant is known it can be
        // decoded. For {"args": x, "op": name}, the first pass buffers x and the second arrives
        // here.
        if (have_content) {
          const std::size_t i = *tag;
          if (ops.kinds[i] == 0) {
            VM_MP_TRY_VOID(untagged_unit_buffered(pending.root(), v.type_name, v.names[i],
                                                  ops.buffered_unit_accepts_empty_map));
            VM_MP_TRY_VOID(ops.make_unit(out, i));
          } else {
            VM_MP_TRY_VOID(ops.read_buffered(out, i, pending.root()));
          }
        }
        continue;
      }
      // The content key.
      if (have_content) return decode_fail(DecodeError::duplicate_field(k.content));
      have_content = true;
      // With the tag known, content is decoded straight from the input and nothing is buffered.
      // Otherwise it is stored whole, which also moves the reader on to the next key.
      if (tag) {
        VM_MP_TRY_VOID(direct_content(*tag));
      } else {
        pending = VM_MP_TRY(BufferedValue::read(r));
      }
    }
    r.leave();
    if (!tag) return decode_fail(DecodeError::missing_field(k.tag));
    // Reached with a tag but no content key, which only a unit variant may omit. A unit that did
    // have content was already built in the loop, so it is not built twice.
    if (!have_content) {
      if (ops.kinds[*tag] != 0) return decode_fail(DecodeError::missing_field(k.content));
      VM_MP_TRY_VOID(ops.make_unit(out, *tag));
    }
    return {};
  }

  if (t->family == Family::Array) {
    VM_MP_TRY_VOID(r.enter());
    const std::uint32_t n = t->length;
    if (n == 0) return decode_fail(DecodeError::invalid_length(0, adjacent_description(v)));
    // The identifier is read before the length is tested against 1, so a one-element array with an
    // unknown name reports the name, not the length.
    const std::size_t i = VM_MP_TRY(read_identifier(r, v));
    if (n == 1) return decode_fail(DecodeError::invalid_length(1, adjacent_description(v)));
    VM_MP_TRY_VOID(direct_content(i));
    // Checked only after the content has been decoded, so a content error is reported ahead of
    // surplus elements.
    if (n > 2) return decode_fail(DecodeError::length_mismatch(2));
    r.leave();
    return {};
  }

  // A bin is read as the positional form with each byte standing for an element. Bytes 01 05
  // select variant 1 and hand 5 to from_byte as its content.
  if (t->family == Family::Bin) {
    auto p = r.payload(t->length);
    if (!p) return decode_fail(std::move(p).error());
    const ByteView b = *p;
    if (b.empty()) return decode_fail(DecodeError::invalid_length(0, adjacent_description(v)));
    const std::size_t i = VM_MP_TRY(from_index(b[0], v));
    if (b.size() == 1) return decode_fail(DecodeError::invalid_length(1, adjacent_description(v)));
    // A unit variant wants nil as content, and a byte can only be an unsigned integer, so this
    // combination always fails.
    if (ops.kinds[i] == 0)
      return decode_fail(DecodeError::invalid_type(
          Unexpected::unsigned_int(b[1]), unit_variant_expectation(v.type_name, v.names[i])));
    return ops.from_byte(out, i, b[1]);
  }

  return decode_fail(invalid_type_at(r, *t, adjacent_description(v)));
}

DecodeStatus read_adjacent_buffered(BufferedRef b, const VariantNames& v, const AdjacentKeys& k,
                                    const AdjacentReadOps& ops, void* out) {
  // Unlike the direct path, this serves content on either side of the tag, since both cases hold a
  // reference into the same tree.
  auto content = [&](std::size_t i, BufferedRef c) -> DecodeStatus {
    if (ops.kinds[i] == 0) {
      VM_MP_TRY_VOID(
          untagged_unit_buffered(c, v.type_name, v.names[i], ops.buffered_unit_accepts_empty_map));
      return ops.make_unit(out, i);
    }
    return ops.read_buffered(out, i, c);
  };

  if (b.kind() == BufferedKind::Map) {
    std::optional<std::size_t> tag;
    // A reference is enough because b already holds the content; the direct reader needs an owning
    // BufferedValue instead.
    std::optional<BufferedRef> pending;
    bool have_content = false;
    for (BufferedChildren c(b); !c.done();) {
      const BufferedRef key = c.next();
      const BufferedRef value = c.next();
      AdjacentKey kind = AdjacentKey::Other;
      switch (key.kind()) {
        case BufferedKind::Str:
        case BufferedKind::Bytes:
          kind = bytes_equal(key.bytes(), k.tag)       ? AdjacentKey::Tag
                 : bytes_equal(key.bytes(), k.content) ? AdjacentKey::Content
                                                       : AdjacentKey::Other;
          break;
        case BufferedKind::U8:
        case BufferedKind::U64:
          kind = key.u() == 0   ? AdjacentKey::Tag
                 : key.u() == 1 ? AdjacentKey::Content
                                : AdjacentKey::Other;
          break;
        default:
          return decode_fail(
              DecodeError::invalid_type(key.unexpected(), adjacent_key_expectation(k)));
      }
      // Nothing to skip here: key and value were both taken from the walker at the top of the
      // loop.
      if (kind == AdjacentKey::Other) continue;
      if (kind == AdjacentKey::Tag) {
        if (tag) return decode_fail(DecodeError::duplicate_field(k.tag));
        tag = VM_MP_TRY(identifier_buffered(value, v));
        // Runs at most once, because a second tag has already been refused. If the content comes
        // later, pending is still empty and the content branch decodes it.
        if (pending) VM_MP_TRY_VOID(content(*tag, *pending));
        continue;
      }
      if (have_content) return decode_fail(DecodeError::duplicate_field(k.content));
      have_content = true;
      if (tag)
        VM_MP_TRY_VOID(content(*tag, value));
      else
        pending = value;
    }
    if (!tag) return decode_fail(DecodeError::missing_field(k.tag));
    if (!have_content) {
      if (ops.kinds[*tag] != 0) return decode_fail(DecodeError::missing_field(k.content));
      VM_MP_TRY_VOID(ops.make_unit(out, *tag));
    }
    return {};
  }

  if (b.kind() == BufferedKind::Seq) {
    const std::uint32_t n = b.size();
    if (n == 0) return decode_fail(DecodeError::invalid_length(0, adjacent_description(v)));
    BufferedChildren c(b);
    const std::size_t i = VM_MP_TRY(identifier_buffered(c.next(), v));
    if (n == 1) return decode_fail(DecodeError::invalid_length(1, adjacent_description(v)));
    VM_MP_TRY_VOID(content(i, c.next()));
    // As in the direct reader, the surplus is reported after the content has been decoded, but
    // this error carries the real element count.
    if (n > 2) return decode_fail(DecodeError::invalid_length(n, in_sequence_expectation(2)));
    return {};
  }

  return decode_fail(DecodeError::invalid_type(b.unexpected(), adjacent_description(v)));
}

// ---- internally tagged ----------------------------------------------------------------------

namespace {
std::string internal_description(const VariantNames& v) {
  return fmt::format("internally tagged enum {}", v.type_name);
}
}  // namespace

// The variant's fields sit beside the tag, which may come last, so all other entries are copied
// into a buffered map and handed over once the tag is known. As with read_adjacent, success must
// mean that out was filled, here by read_fields.
DecodeStatus read_internal(Reader& r, const VariantNames& v, std::string_view tag_key,
                           const InternalReadOps& ops, void* out) {
  auto t = r.next();
  if (!t) return decode_fail(std::move(t).error());

  if (t->family == Family::Map) {
    VM_MP_TRY_VOID(r.enter());
    BufferedValue kept;
    const std::size_t root = kept.open_container(BufferedKind::Map);
    std::uint32_t entries = 0;
    std::optional<std::size_t> tag;
    for (std::uint32_t e = 0; e < t->length; ++e) {
      auto kt = r.next();
      if (!kt) return decode_fail(std::move(kt).error());
      // The key's payload must be read to compare it with the tag key, so text and bin keys are
      // appended from those bytes. Other key types cannot be the tag and go through
      // append_value_rest. An integer 0 is an ordinary key here, not the tag's position.
      if (kt->family == Family::Str || kt->family == Family::Bin) {
        auto p = r.payload(kt->length);
        if (!p) return decode_fail(std::move(p).error());
        if (bytes_equal(*p, tag_key)) {
          if (tag) return decode_fail(DecodeError::duplicate_field(tag_key));
          tag = VM_MP_TRY(read_identifier(r, v));
          // Neither the tag's key nor its value is stored or counted, so the variant does not see
          // it as a field.
          continue;
        }
        kept.append_bytes(*p, kt->family == Family::Str);
      } else {
        VM_MP_TRY_VOID(kept.append_value_rest(r, *kt));
      }
      VM_MP_TRY_VOID(kept.append_value(r));
      ++entries;
    }
    r.leave();
    if (!tag) return decode_fail(DecodeError::missing_field(tag_key));
    // The count is given on closing because it leaves out the tag: a map of the tag, x and y
    // closes with 2 entries, not 3.
    kept.close_container(root, entries);
    BufferedChildren c(kept.root());
    // No skip key is needed, as the tag was never stored. The walker reads from kept, a local, so
    // the callback must finish with it before returning.
    return ops.read_fields(out, *tag, true, c, {});
  }

  if (t->family == Family::Array) {
    VM_MP_TRY_VOID(r.enter());
    if (t->length == 0) return decode_fail(DecodeError::missing_field(tag_key));
    const std::size_t i = VM_MP_TRY(read_identifier(r, v));
    BufferedValue kept;
    const std::size_t root = kept.open_container(BufferedKind::Seq);
    // Starts at 1 because element 0 was the identifier. An array of length 3 therefore stores two
    // elements, matching the length - 1 passed on closing.
    for (std::uint32_t e = 1; e < t->length; ++e) VM_MP_TRY_VOID(kept.append_value(r));
    kept.close_container(root, t->length - 1);
    r.leave();
    BufferedChildren c(kept.root());
    return ops.read_fields(out, i, false, c, {});
  }

  return decode_fail(invalid_type_at(r, *t, internal_description(v)));
}

DecodeStatus read_internal_buffered(BufferedRef b, const VariantNames& v, std::string_view tag_key,
                                    const InternalReadOps& ops, void* out) {
  if (b.kind() == BufferedKind::Map) {
    std::optional<std::size_t> tag;
    // This pass only looks for the tag and goes through the whole map, so a duplicate is caught
    // even after the first match.
    for (BufferedChildren c(b); !c.done();) {
      const BufferedRef key = c.next();
      const BufferedRef value = c.next();
      if ((key.kind() == BufferedKind::Str || key.kind() == BufferedKind::Bytes) &&
          bytes_equal(key.bytes(), tag_key)) {
        if (tag) return decode_fail(DecodeError::duplicate_field(tag_key));
        tag = VM_MP_TRY(identifier_buffered(value, v));
      }
    }
    if (!tag) return decode_fail(DecodeError::missing_field(tag_key));
    // A fresh walker starts again at the first entry, since the one above is used up. The tag is
    // still in this map, so its key is passed along for the field reader to pass over.
    BufferedChildren c(b);
    return ops.read_fields(out, *tag, true, c, tag_key);
  }
  if (b.kind() == BufferedKind::Seq) {
    if (b.size() == 0) return decode_fail(DecodeError::missing_field(tag_key));
    BufferedChildren c(b);
    // Taking the identifier moves the walker past it, so read_fields starts at the first field and
    // needs no skip key.
    const std::size_t i = VM_MP_TRY(identifier_buffered(c.next(), v));
    return ops.read_fields(out, i, false, c, {});
  }
  return decode_fail(DecodeError::invalid_type(b.unexpected(), internal_description(v)));
}

}  // namespace velomink::protocol::msgpack
