#pragma once
// Declaration-driven records. A record type declares its wire form once, as a field table in a
// RecordTraits<T> specialisation beside the type, and gets its writer, byte counter and reader
// from it:
//
//   struct InputAckV2 {
//     std::string input_stream_id;
//     std::uint64_t highest_contiguous_input_seq = 0;
//     bool operator==(const InputAckV2&) const = default;
//   };
//   template <>
//   struct msgpack::RecordTraits<InputAckV2> {
//     static constexpr auto spec() {
//       using S = InputAckV2;
//       return msgpack::record<S>(
//           "InputAckV2",
//           msgpack::field<&S::input_stream_id>("input_stream_id").defaulted(legacy_stream),
//           msgpack::field<&S::highest_contiguous_input_seq>("highest_contiguous_input_seq"));
//     }
//   };
//
// Codec<InputAckV2> then exists automatically. The table stands outside the type so that a
// header of plain values can leave the machine out and have its tables declared elsewhere (the
// terminal records do); it must be declared before the first use of the record's codec.
//
// Field kinds (the table's third column):
//   field<&S::x>("x")                  required; a std::optional member is optional instead:
//                                      written as nil when absent, absent when its key is
//                                      missing or nil, but its element required in an array
//   .defaulted() / .defaulted(fn)      missing in a map or at the end of an array: the default
//                                      (value-initialised, or fn()); nil only where the type
//                                      takes nil
//   .omit_when_absent()                (optional members) left out, key and value, when absent;
//                                      implies .defaulted()
//   field<&S::x, MyCodec>("x")         the value read and written by another codec
//
// Forms read: a map keyed by field name (text or bin) or by field index (any unsigned format;
// on the buffered path only positive fixint, uint 8 and uint 64), unknown keys skipped, a
// repeated key refused; an array by position; a bin whose bytes are the positional elements;
// and the buffered map and sequence. `.map_only()` on the record refuses every form but the map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/msgpack/codec.hpp"

namespace velomink::protocol::msgpack {

namespace detail {
template <class M>
struct member_pointer_traits;
template <class C, class V>
struct member_pointer_traits<V C::*> {
  using record_type = C;
  using value_type = V;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

enum class FieldRead : std::uint8_t {
  Required,   // missing in a map: missing-field error; missing in an array: invalid length
  Optional,   // (std::optional) missing in a map: absent; missing in an array: invalid length
  Defaulted,  // missing in a map or an array: the default
};

enum class FieldWrite : std::uint8_t {
  Always,          // key and value always written (an absent optional as nil)
  OmitWhenAbsent,  // an absent optional writes neither key nor value
};

template <auto Member,
          class C = Codec<typename detail::member_pointer_traits<decltype(Member)>::value_type>>
struct Field {
  using Record = typename detail::member_pointer_traits<decltype(Member)>::record_type;
  using Value = typename detail::member_pointer_traits<decltype(Member)>::value_type;
  using FieldCodec = C;
  static constexpr auto member = Member;

  std::string_view key;
  FieldRead read_mode = FieldRead::Required;
  FieldWrite write_mode = FieldWrite::Always;
  Value (*default_fn)() = nullptr;

  constexpr Field defaulted() const {
    Field f = *this;
    f.read_mode = FieldRead::Defaulted;
    return f;
  }
  constexpr Field defaulted(Value (*fn)()) const {
    Field f = defaulted();
    f.default_fn = fn;
    return f;
  }
  constexpr Field omit_when_absent() const {
    static_assert(detail::is_optional<Value>::value, "only an optional field can be left out");
    Field f = defaulted();
    f.write_mode = FieldWrite::OmitWhenAbsent;
    return f;
  }

  Value default_value() const { return default_fn ? default_fn() : Value{}; }
  bool written(const Record& r) const {
    if constexpr (detail::is_optional<Value>::value)
      return write_mode == FieldWrite::Always || (r.*Member).has_value();
    else
      return true;
  }
};

template <auto Member,
          class C = Codec<typename detail::member_pointer_traits<decltype(Member)>::value_type>>
constexpr Field<Member, C> field(std::string_view key) {
  Field<Member, C> f;
  f.key = key;
  using V = typename Field<Member, C>::Value;
  f.read_mode = detail::is_optional<V>::value ? FieldRead::Optional : FieldRead::Required;
  return f;
}

enum class RecordForms : std::uint8_t {
  All,      // map, array, bin; buffered map and sequence
  MapOnly,  // only a map (and a buffered map); anything else: invalid type
};

template <class T, class... F>
struct RecordSpec {
  using Record = T;
  std::string_view name;        // declaration name: "InputAckV2", "OuterFrame::Join"
  bool struct_variant = false;  // described as "struct variant <name>" instead of "struct <name>"
  RecordForms forms = RecordForms::All;
  std::tuple<F...> fields;

  static constexpr std::size_t size = sizeof...(F);

  constexpr RecordSpec map_only() const {
    RecordSpec s = *this;
    s.forms = RecordForms::MapOnly;
    return s;
  }
  // "struct InputAckV2" / "struct variant OuterFrame::Join".
  std::string description() const {
    return std::string(struct_variant ? "struct variant " : "struct ") + std::string(name);
  }
};

// A record named `name` ("struct <name>" in errors).
template <class T, class... F>
constexpr RecordSpec<T, F...> record(std::string_view name, F... fields) {
  return RecordSpec<T, F...>{name, false, RecordForms::All, std::tuple<F...>(fields...)};
}
// The fields of an enumeration's struct variant; `name` is "Type::Variant".
template <class T, class... F>
constexpr RecordSpec<T, F...> struct_variant(std::string_view name, F... fields) {
  return RecordSpec<T, F...>{name, true, RecordForms::All, std::tuple<F...>(fields...)};
}

// Specialise with `static constexpr auto spec() { return record<T>(...); }` to declare a
// record's field table.
template <class T>
struct RecordTraits;

template <class T>
concept WireRecord = requires {
  RecordTraits<T>::spec();
};

template <WireRecord T>
constexpr auto record_spec() {
  return RecordTraits<T>::spec();
}

// The generated writer, counter and reader of a record.
template <class T>
struct RecordCodec {
  static constexpr auto spec = record_spec<T>();
  static constexpr std::size_t N = decltype(spec)::size;
  static_assert(N <= 64, "a record has at most 64 fields");
  using Mask = std::uint64_t;

  static std::string expecting() { return spec.description(); }

  // The fields' keys by index.
  static constexpr std::array<std::string_view, N> kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, spec.fields);

  // ---- writing ----------------------------------------------------------------------------

  // Number of entries written (a left-out absent field is not counted).
  static std::size_t written_count(const T& v) {
    return std::apply(
        [&](const auto&... f) { return (std::size_t{0} + ... + (f.written(v) ? 1u : 0u)); },
        spec.fields);
  }
  // The fields alone, keys only in the named form (for callers that write their own header,
  // like the internally tagged writer).
  template <class S>
  static void write_fields(Writer<S>& w, const T& v) {
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!f.written(v)) return;
                w.key(f.key);
                std::decay_t<decltype(f)>::FieldCodec::write(
                    w, v.*(std::decay_t<decltype(f)>::member));
              }(),
              ...);
        },
        spec.fields);
  }
  template <class S>
  static void write(Writer<S>& w, const T& v) {
    w.record_header(written_count(v));
    write_fields(w, v);
  }

  // ---- reading ----------------------------------------------------------------------------

  static DecodeResult<T> read(Reader& r) {
    if (std::uint32_t count; r.take_fixmap(count)) [[likely]]
      return read_map(r, count);
    auto t = r.next();
    if (!t) [[unlikely]]
      return decode_fail(std::move(t).error());
    return read_rest(r, *t);
  }

  // The record whose first token was already read.
  static DecodeResult<T> read_rest(Reader& r, const Token& t) {
    switch (t.family) {
      case Family::Map:
        return read_map(r, t.length);
      case Family::Array:
        if (spec.forms == RecordForms::MapOnly) break;
        return read_array(r, t.length);
      case Family::Bin: {
        if (spec.forms == RecordForms::MapOnly) break;
        auto bytes = r.payload(t.length);
        if (!bytes) return decode_fail(std::move(bytes).error());
        return read_bytes(*bytes);
      }
      default:
        break;
    }
    return decode_fail(invalid_type_at(r, t, spec.description()));
  }

  static DecodeResult<T> read_buffered(BufferedRef v) {
    if (v.kind() == BufferedKind::Map) {
      BufferedChildren c(v);
      return read_buffered_entries(c, {});
    }
    if (v.kind() == BufferedKind::Seq && spec.forms != RecordForms::MapOnly) {
      BufferedChildren c(v);
      return read_buffered_elements(c);
    }
    return decode_fail(DecodeError::invalid_type(v.unexpected(), spec.description()));
  }

  static DecodeResult<T> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), spec.description()));
  }

  // Reads the record into `out`, which holds a value-initialised T, so that a record held inside
  // a larger value (a message's variant) is read in place instead of being moved there.
  static DecodeStatus read_into(Reader& r, T& out) {
    if (std::uint32_t count; r.take_fixmap(count)) [[likely]]
      return read_map_into(r, count, out);
    auto t = r.next();
    if (!t) [[unlikely]]
      return decode_fail(std::move(t).error());
    if (t->family == Family::Map) [[likely]]
      return read_map_into(r, t->length, out);
    auto v = read_rest(r, *t);
    if (!v) return decode_fail(std::move(v).error());
    out = std::move(*v);
    return {};
  }

  // The map's entries after its header (count entries).
  static DecodeResult<T> read_map(Reader& r, std::uint32_t count) {
    T out{};
    VM_MP_TRY_VOID(read_map_into(r, count, out));
    return out;
  }

  // The same into `out` (value-initialised).
  static DecodeStatus read_map_into(Reader& r, std::uint32_t count, T& out) {
    VM_MP_TRY_VOID(r.enter());
    Mask seen = 0;
    std::size_t next_idx =
        0;  // the field after the last one read, which the next key most often names
    for (std::uint32_t k = 0; k < count; ++k) {
      std::size_t idx = N;
      if (ByteView name; r.take_str(name)) [[likely]] {
        idx = index_from(name, next_idx);
      } else {
        auto kt = r.next();
        if (!kt) [[unlikely]]
          return decode_fail(std::move(kt).error());
        switch (kt->family) {
          case Family::Str:
          case Family::Bin: {
            auto key = r.payload(kt->length);
            if (!key) [[unlikely]]
              return decode_fail(std::move(key).error());
            idx = index_of(*key);
            break;
          }
          case Family::UInt:
            idx = kt->u() < N ? static_cast<std::size_t>(kt->u()) : N;
            break;
          default:
            return decode_fail(invalid_type_at(r, *kt, "field identifier"));
        }
      }
      if (idx == N) {
        VM_MP_TRY_VOID(r.skip());
        continue;
      }
      if (seen & (Mask{1} << idx)) [[unlikely]]
        return decode_fail(DecodeError::duplicate_field(key_at(idx)));
      seen |= Mask{1} << idx;
      next_idx = idx + 1;
      VM_MP_TRY_VOID(read_field_at(r, idx, out));
    }
    r.leave();
    return finish_map(out, seen);
  }

  // The array's elements after its header (count elements), by position.
  static DecodeResult<T> read_array(Reader& r, std::uint32_t count) {
    VM_MP_TRY_VOID(r.enter());
    T out{};
    DecodeStatus st = for_each_field([&](auto I) -> DecodeStatus {
      constexpr auto& f = std::get<I()>(spec.fields);
      using FT = std::decay_t<decltype(f)>;
      if (I() < count) {
        auto x = FT::FieldCodec::read(r);
        if (!x) [[unlikely]]
          return decode_fail(std::move(x).error());
        out.*(FT::member) = std::move(*x);
        return {};
      }
      return fill_missing_element<I()>(out);
    });
    if (!st) return decode_fail(std::move(st).error());
    if (count > N) return decode_fail(DecodeError::length_mismatch(N));
    r.leave();
    return out;
  }

  // A bin read as a positional form: each byte offered to its field as an unsigned integer;
  // bytes beyond the field count are ignored.
  static DecodeResult<T> read_bytes(ByteView bytes) {
    T out{};
    DecodeStatus st = for_each_field([&](auto I) -> DecodeStatus {
      constexpr auto& f = std::get<I()>(spec.fields);
      using FT = std::decay_t<decltype(f)>;
      if (I() < bytes.size()) {
        auto x = FT::FieldCodec::from_byte(bytes[I()]);
        if (!x) return decode_fail(std::move(x).error());
        out.*(FT::member) = std::move(*x);
        return {};
      }
      return fill_missing_element<I()>(out);
    });
    if (!st) return decode_fail(std::move(st).error());
    return out;
  }

  // A buffered map's entries from `c` on; entries whose key is the text or bytes `skip_key`
  // (the tag of an internally tagged map) are passed over.
  static DecodeResult<T> read_buffered_entries(BufferedChildren& c, std::string_view skip_key) {
    T out{};
    Mask seen = 0;
    while (!c.done()) {
      BufferedRef key = c.next();
      BufferedRef value = c.next();
      std::size_t idx = N;
      switch (key.kind()) {
        case BufferedKind::Str:
        case BufferedKind::Bytes:
          if (!skip_key.empty() && bytes_equal(key.bytes(), skip_key)) continue;
          idx = index_of(key.bytes());
          break;
        case BufferedKind::U8:
        case BufferedKind::U64:
          idx = key.u() < N ? static_cast<std::size_t>(key.u()) : N;
          break;
        default:
          return decode_fail(DecodeError::invalid_type(key.unexpected(), "field identifier"));
      }
      if (idx == N) continue;
      if (seen & (Mask{1} << idx)) return decode_fail(DecodeError::duplicate_field(key_at(idx)));
      seen |= Mask{1} << idx;
      VM_MP_TRY_VOID(read_buffered_field_at(value, idx, out));
    }
    VM_MP_TRY_VOID(finish_map(out, seen));
    return out;
  }

  // A buffered sequence's elements from `c` on, by position; more elements than fields fail
  // with the invalid-length error counting them all.
  static DecodeResult<T> read_buffered_elements(BufferedChildren& c) {
    const std::uint64_t total = c.left();
    T out{};
    DecodeStatus st = for_each_field([&](auto I) -> DecodeStatus {
      constexpr auto& f = std::get<I()>(spec.fields);
      using FT = std::decay_t<decltype(f)>;
      if (!c.done()) {
        auto x = FT::FieldCodec::read_buffered(c.next());
        if (!x) return decode_fail(std::move(x).error());
        out.*(FT::member) = std::move(*x);
        return {};
      }
      return fill_missing_element<I()>(out);
    });
    if (!st) return decode_fail(std::move(st).error());
    if (!c.done())
      return decode_fail(DecodeError::invalid_length(total, in_sequence_expectation(N)));
    return out;
  }

  // The same, trying field `hint` first (records are written in field order, so the next key
  // is usually the field after the last).
  static std::size_t index_from(ByteView name, std::size_t hint) {
    if (hint < N && bytes_equal(name, kKeys[hint])) return hint;
    return index_of(name);
  }
  // The field whose key is `name`, N when none.
  static std::size_t index_of(ByteView name) {
    std::size_t idx = N;
    for_each_field_noerr([&](auto I) {
      constexpr std::string_view k = std::get<I()>(spec.fields).key;
      if (idx == N && equal_text(name, k)) idx = I();
    });
    return idx;
  }
  static std::string_view key_at(std::size_t idx) {
    std::string_view k;
    for_each_field_noerr([&](auto I) {
      if (I() == idx) k = std::get<I()>(spec.fields).key;
    });
    return k;
  }

 private:
  static bool bytes_equal(ByteView b, std::string_view s) { return equal_text(b, s); }

  template <class Fn>
  static DecodeStatus for_each_field(Fn&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->DecodeStatus {
      // A failure is moved out once; success assigns nothing.
      DecodeStatus st;
      (void)([&] {
        DecodeStatus s = fn(std::integral_constant<std::size_t, I>{});
        if (s) [[likely]]
          return true;
        st = std::move(s);
        return false;
      }() && ...);
      return st;
    }
    (std::make_index_sequence<N>{});
  }
  template <class Fn>
  static void for_each_field_noerr(Fn&& fn) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (fn(std::integral_constant<std::size_t, I>{}), ...);
    }
    (std::make_index_sequence<N>{});
  }

  static DecodeStatus read_field_at(Reader& r, std::size_t idx, T& out) {
    DecodeStatus st;
    for_each_field_noerr([&](auto I) {
      if (I() != idx) return;
      using FT = std::decay_t<decltype(std::get<I()>(spec.fields))>;
      auto x = FT::FieldCodec::read(r);
      if (!x) [[unlikely]] {
        st = decode_fail(std::move(x).error());
        return;
      }
      out.*(FT::member) = std::move(*x);
    });
    return st;
  }
  static DecodeStatus read_buffered_field_at(BufferedRef v, std::size_t idx, T& out) {
    DecodeStatus st;
    for_each_field_noerr([&](auto I) {
      if (I() != idx) return;
      using FT = std::decay_t<decltype(std::get<I()>(spec.fields))>;
      auto x = FT::FieldCodec::read_buffered(v);
      if (!x) {
        st = decode_fail(std::move(x).error());
        return;
      }
      out.*(FT::member) = std::move(*x);
    });
    return st;
  }

  // After a map: the first required field not given fails; absent optional and defaulted
  // fields take their value.
  static DecodeStatus finish_map(T& out, Mask seen) {
    std::size_t missing = N;  // the first required field not given
    for_each_field_noerr([&](auto I) {
      constexpr auto& f = std::get<I()>(spec.fields);
      using FT = std::decay_t<decltype(f)>;
      if (missing != N || (seen & (Mask{1} << I()))) return;
      if constexpr (f.read_mode == FieldRead::Required)
        missing = I();
      else
        out.*(FT::member) = f.default_value();
    });
    if (missing != N) [[unlikely]]
      return decode_fail(DecodeError::missing_field(kKeys[missing]));
    return {};
  }

  // A positional form that ended before field I.
  template <std::size_t I>
  static DecodeStatus fill_missing_element(T& out) {
    constexpr auto& f = std::get<I>(spec.fields);
    using FT = std::decay_t<decltype(f)>;
    if constexpr (f.read_mode == FieldRead::Defaulted) {
      out.*(FT::member) = f.default_value();
      return {};
    } else {
      return decode_fail(
          DecodeError::invalid_length(I, positional_expectation(spec.description(), N)));
    }
  }
};

template <WireRecord T>
struct Codec<T> : RecordCodec<T> {};

}  // namespace velomink::protocol::msgpack
