#pragma once
// Enumerations in the three tagging styles, declared by a name table and read by one machine.
//
// Default style (externally tagged): a unit variant is its name as text; a variant with content
// is a one-entry map {name: content}. Two shapes are supported:
//
//   * unit-only `enum class` types: specialise EnumTraits<E> with `name` and `variants`;
//     Codec<E> follows.
//       template <> struct msgpack::EnumTraits<Role> {
//         static constexpr std::string_view name = "Role";
//         static constexpr std::array<std::string_view, 2> variants{"cli", "app"};
//       };
//
//   * data-carrying enumerations held as a std::variant (the type itself, or a struct whose
//     member `value` is the std::variant): the same EnumTraits, one name per alternative, in
//     index order. An alternative deriving from UnitVariant is a unit variant; a record declared
//     with struct_variant() is a struct variant; any other type is a newtype variant whose
//     content is read by its Codec.
//
// Adjacently tagged ({tag: name, content_key: content}): AdjacentEnumTraits<T> with `name`,
// `tag`, `content` and `variants`; T a std::variant (or a struct with `value`).
// Internally tagged ({tag: name, field: value, ...}): InternalEnumTraits<T> with `name`, `tag`
// and `variants`; every alternative a record (or a UnitVariant).
//
// Variant identifiers are read by one rule everywhere: the name as text (case-sensitive; a text
// that is not valid UTF-8 matches nothing and then fails with the UTF-8 error), the name as a
// bin, or the index as an unsigned integer (on the buffered path: positive fixint, uint 8 or
// uint 64 only).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "protocol/msgpack/buffered.hpp"
#include "protocol/msgpack/codec.hpp"
#include "protocol/msgpack/record.hpp"

namespace velomink::protocol::msgpack {

// Base of the alternatives that carry nothing.
struct UnitVariant {
  bool operator==(const UnitVariant&) const = default;
};

// The names of an enumeration, as the identifier reader needs them.
struct VariantNames {
  std::string_view type_name;               // "OuterFrame"
  std::span<const std::string_view> names;  // wire names in index order
  // What an identifier of the wrong type was expected to be.
  std::string_view identifier_expectation = "variant identifier";
  // A bin name that is not valid UTF-8 fails with the invalid-value error ("byte array",
  // expected the name list) instead of the unknown-variant error with the lossy text.
  bool invalid_bytes_are_value_errors = false;

  // "`a` or `b`", "one of `a`, `b`, `c`" (also the expectation of the Ok/Err identifier).
  std::string name_list() const;
};

// The variant identifier whose token was already read (the whole value). Arrays, maps and
// extensions take a level before they fail.
DecodeResult<std::size_t> read_identifier_rest(Reader& r, const Token& t, const VariantNames& v);
DecodeResult<std::size_t> read_identifier(Reader& r, const VariantNames& v);
// A buffered identifier: text, bytes, or an index of the U8 or U64 kind.
DecodeResult<std::size_t> identifier_buffered(BufferedRef id, const VariantNames& v);

// The Rust-style variant name of a snake_case wire name ("git_status" -> "GitStatus"), used in
// "unit variant WorkspaceRequest::GitStatus".
std::string camel_case(std::string_view snake);

template <class T>
struct EnumTraits;
template <class T>
struct AdjacentEnumTraits;
template <class T>
struct InternalEnumTraits;

namespace detail {
template <class T>
struct is_std_variant : std::false_type {};
template <class... A>
struct is_std_variant<std::variant<A...>> : std::true_type {};

// The std::variant inside T (T itself, or its member `value`).
template <class T>
auto& variant_of(T& v) {
  if constexpr (is_std_variant<std::remove_const_t<T>>::value)
    return v;
  else
    return v.value;
}
template <class T>
using variant_type = std::remove_cvref_t<decltype(variant_of(std::declval<T&>()))>;

template <class Traits>
constexpr VariantNames names_of() {
  VariantNames v{Traits::name, std::span<const std::string_view>(Traits::variants)};
  if constexpr (requires { Traits::identifier_expectation; })
    v.identifier_expectation = Traits::identifier_expectation;
  if constexpr (requires { Traits::invalid_bytes_are_value_errors; })
    v.invalid_bytes_are_value_errors = Traits::invalid_bytes_are_value_errors;
  return v;
}

template <class A>
constexpr bool is_unit_alternative = std::is_base_of_v<UnitVariant, A>;
template <class A>
constexpr bool is_struct_alternative = [] {
  if constexpr (WireRecord<A>)
    return record_spec<A>().struct_variant;
  else
    return false;
}();

// Whether buffered unit content may also be an empty map (besides nil).
template <class Traits>
constexpr bool empty_map_unit() {
  if constexpr (requires { Traits::buffered_unit_accepts_empty_map; })
    return Traits::buffered_unit_accepts_empty_map;
  else
    return false;
}

// Index of the alternative A in the std::variant V.
template <class A, class V>
constexpr std::size_t alternative_index() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t idx = sizeof...(I);
    ((std::is_same_v<A, std::variant_alternative_t<I, V>> ? (idx = I, true) : false) || ...);
    return idx;
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// T (a std::variant, or a struct holding one as `value`) holding alternative I.
template <class T, std::size_t I, class A>
T make_enum(A&& a) {
  using V = variant_type<T>;
  if constexpr (is_std_variant<T>::value)
    return T(std::in_place_index<I>, std::forward<A>(a));
  else
    return T{V(std::in_place_index<I>, std::forward<A>(a))};
}

// Kind of each alternative of a std::variant: 0 unit, 1 newtype, 2 struct.
template <class V>
constexpr auto kinds_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::uint8_t, sizeof...(I)>{static_cast<std::uint8_t>(
        is_unit_alternative<std::variant_alternative_t<I, V>>     ? 0
        : is_struct_alternative<std::variant_alternative_t<I, V>> ? 2
                                                                  : 1)...};
  }
  (std::make_index_sequence<std::variant_size_v<V>>{});
}

// Calls fn(integral_constant<I>) for the alternative I == index (index < N).
template <std::size_t I, std::size_t N, class Fn>
decltype(auto) visit_index_from(std::size_t index, Fn& fn) {
  if constexpr (I + 1 == N) {
    return fn(std::integral_constant<std::size_t, I>{});
  } else {
    if (index == I) return fn(std::integral_constant<std::size_t, I>{});
    return visit_index_from<I + 1, N>(index, fn);
  }
}
template <std::size_t N, class Fn>
decltype(auto) visit_index(std::size_t index, Fn&& fn) {
  return visit_index_from<0, N>(index, fn);
}
}  // namespace detail

// What the codecs of the three styles of std::variant enumerations share.
template <class T, class Traits>
struct VariantEnumBase {
  using V = detail::variant_type<T>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static_assert(Traits::variants.size() == N, "one name per alternative");
  static constexpr VariantNames names = detail::names_of<Traits>();
  static constexpr auto kinds = detail::kinds_of<V>();

  // The variant index of alternative A (both spellings are kept for callers).
  template <class A>
  static constexpr std::size_t index_in() {
    return detail::alternative_index<A, V>();
  }
  template <class A>
  static constexpr std::size_t index_of() {
    return detail::alternative_index<A, V>();
  }

  // fn(alternative, its wire name) for the alternative `v` holds.
  template <class Fn>
  static void visit(const T& v, Fn&& fn) {
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          fn(alt, Traits::variants[detail::alternative_index<A, V>()]);
        },
        detail::variant_of(v));
  }
};

// ---------------------------------------------------------------------------------------------
// Unit-only enumerations (enum class with EnumTraits).

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::variants;
};

// Reads a unit variant in the default style: the identifier alone, or a one-entry map whose
// key is the identifier and whose value is nil (this map takes no level).
DecodeResult<std::size_t> read_unit_enum(Reader& r, const VariantNames& v);
// The same on the buffered path: a text, or a one-entry map whose value is nil (or, when
// `empty_map_ok`, an empty map).
DecodeResult<std::size_t> unit_enum_buffered(BufferedRef b, const VariantNames& v,
                                             bool empty_map_ok);

template <UnitEnum E>
struct Codec<E> {
  using Traits = EnumTraits<E>;
  static constexpr VariantNames names = detail::names_of<Traits>();
  static std::string expecting() { return "enum " + std::string(Traits::name); }
  template <class S>
  static void write(Writer<S>& w, E v) {
    w.str(Traits::variants[static_cast<std::size_t>(v)]);
  }
  static DecodeResult<E> read(Reader& r) {
    auto i = read_unit_enum(r, names);
    if (!i) return decode_fail(std::move(i).error());
    return static_cast<E>(*i);
  }
  static DecodeResult<E> read_buffered(BufferedRef b) {
    auto i = unit_enum_buffered(b, names, detail::empty_map_unit<Traits>());
    if (!i) return decode_fail(std::move(i).error());
    return static_cast<E>(*i);
  }
  static DecodeResult<E> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), expecting()));
  }
};

// The wire name of a unit-only enumeration value.
template <UnitEnum E>
constexpr std::string_view wire_name(E v) {
  return EnumTraits<E>::variants[static_cast<std::size_t>(v)];
}

// ---------------------------------------------------------------------------------------------
// Data-carrying enumerations in the default style (std::variant with EnumTraits).

template <class T>
concept VariantEnum = !std::is_enum_v<T> && requires {
  EnumTraits<T>::variants;
};

// The envelope of a default-style value whose first token was read: the variant index, and
// whether content follows in the reader (a one-entry map). A bare identifier naming a variant
// with content fails here ("unit variant" where "newtype variant" / "struct variant" was due);
// a unit variant in the map form has its nil content consumed here (else the wrong-marker
// error). `kinds[i]` is 0 unit, 1 newtype, 2 struct; no kinds: all variants are units.
struct EnumHead {
  std::size_t index;
  bool content_follows;
};
DecodeResult<EnumHead> read_enum_head_rest(Reader& r, const Token& t, const VariantNames& v,
                                           std::span<const std::uint8_t> kinds);
// The buffered twin: the content reference is valid when content_follows.
struct BufferedEnumHead {
  std::size_t index;
  bool content_follows;
  BufferedRef content;
};
DecodeResult<BufferedEnumHead> enum_head_buffered(BufferedRef b, const VariantNames& v,
                                                  std::span<const std::uint8_t> kinds,
                                                  bool empty_map_unit);

template <VariantEnum T>
struct Codec<T> : VariantEnumBase<T, EnumTraits<T>> {
  using Base = VariantEnumBase<T, EnumTraits<T>>;
  using Base::kinds;
  using Base::N;
  using Base::names;
  using typename Base::V;

  static std::string expecting() { return "enum " + std::string(EnumTraits<T>::name); }

  template <class S>
  static void write(Writer<S>& w, const T& v) {
    Base::visit(v, [&](const auto& alt, std::string_view name) {
      using A = std::decay_t<decltype(alt)>;
      if constexpr (detail::is_unit_alternative<A>) {
        w.str(name);
      } else {
        w.variant_header(name);
        Codec<A>::write(w, alt);
      }
    });
  }

  static DecodeResult<T> read(Reader& r) {
    auto t = r.next();
    if (!t) [[unlikely]]
      return decode_fail(std::move(t).error());
    auto head = read_enum_head_rest(r, *t, names, kinds);
    if (!head) return decode_fail(std::move(head).error());
    return detail::visit_index<N>(head->index, [&](auto I) -> DecodeResult<T> {
      using A = std::variant_alternative_t<I(), V>;
      if constexpr (detail::is_unit_alternative<A>) {
        return detail::make_enum<T, I()>(A{});
      } else {
        auto a = Codec<A>::read(r);
        if (!a) return decode_fail(std::move(a).error());
        return detail::make_enum<T, I()>(std::move(*a));
      }
    });
  }

  static DecodeResult<T> read_buffered(BufferedRef b) {
    auto head = enum_head_buffered(b, names, kinds, detail::empty_map_unit<EnumTraits<T>>());
    if (!head) return decode_fail(std::move(head).error());
    return detail::visit_index<N>(head->index, [&](auto I) -> DecodeResult<T> {
      using A = std::variant_alternative_t<I(), V>;
      if constexpr (detail::is_unit_alternative<A>) {
        return detail::make_enum<T, I()>(A{});
      } else {
        auto a = Codec<A>::read_buffered(head->content);
        if (!a) return decode_fail(std::move(a).error());
        return detail::make_enum<T, I()>(std::move(*a));
      }
    });
  }

  static DecodeResult<T> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), expecting()));
  }
};

// ---------------------------------------------------------------------------------------------
// Adjacently tagged enumerations.

template <class T>
concept AdjacentEnum = requires {
  AdjacentEnumTraits<T>::variants;
  AdjacentEnumTraits<T>::tag;
  AdjacentEnumTraits<T>::content;
};

// The keys of an adjacently tagged map.
struct AdjacentKeys {
  std::string_view tag;      // "op", "kind"
  std::string_view content;  // "args", "value"
};
enum class AdjacentKey : std::uint8_t { Tag, Content, Other };

// Classifies one key of an adjacently tagged map (its token already read): text or bin equal
// to a key, or the unsigned integers 0 (tag) and 1 (content); other texts, bins and unsigned
// integers are Other; anything else fails with the invalid-type error expecting
// "\"tag\", \"content\", or other ignored fields".
DecodeResult<AdjacentKey> match_adjacent_tag_key(Reader& r, const Token& t, const AdjacentKeys& k);
// The content of a unit variant read from the input: nil only, else the invalid-type error
// expecting "unit variant Type::Variant".
DecodeStatus read_untagged_unit(Reader& r, std::string_view type_name, std::string_view variant);
DecodeStatus untagged_unit_buffered(BufferedRef b, std::string_view type_name,
                                    std::string_view variant, bool empty_map_ok);

// The generic reader drives these callbacks (one per variant index).
struct AdjacentReadOps {
  // Reads the content of variant `index` from the input into the result being built.
  DecodeStatus (*read_direct)(void* out, std::size_t index, Reader& r);
  // Decodes it from a buffered value.
  DecodeStatus (*read_buffered)(void* out, std::size_t index, BufferedRef b);
  // Decodes it from one byte (the second byte of a bin taken as the positional form).
  DecodeStatus (*from_byte)(void* out, std::size_t index, std::uint8_t b);
  // Builds a unit variant (content absent).
  DecodeStatus (*make_unit)(void* out, std::size_t index);
  std::span<const std::uint8_t> kinds;  // 0 unit, 1 newtype, 2 struct
  bool buffered_unit_accepts_empty_map;
};
DecodeStatus read_adjacent(Reader& r, const VariantNames& v, const AdjacentKeys& k,
                           const AdjacentReadOps& ops, void* out);
DecodeStatus read_adjacent_buffered(BufferedRef b, const VariantNames& v, const AdjacentKeys& k,
                                    const AdjacentReadOps& ops, void* out);

template <AdjacentEnum T>
struct Codec<T> : VariantEnumBase<T, AdjacentEnumTraits<T>> {
  using Traits = AdjacentEnumTraits<T>;
  using Base = VariantEnumBase<T, Traits>;
  using Base::kinds;
  using Base::N;
  using Base::names;
  using typename Base::V;
  static constexpr AdjacentKeys keys{Traits::tag, Traits::content};

  static std::string expecting() { return "adjacently tagged enum " + std::string(Traits::name); }

  template <class S>
  static void write(Writer<S>& w, const T& v) {
    Base::visit(v, [&](const auto& alt, std::string_view name) {
      using A = std::decay_t<decltype(alt)>;
      if constexpr (detail::is_unit_alternative<A>) {
        w.map_header(1);
        w.str(Traits::tag);
        w.str(name);
      } else {
        w.map_header(2);
        w.str(Traits::tag);
        w.str(name);
        w.str(Traits::content);
        Codec<A>::write(w, alt);
      }
    });
  }

  static DecodeResult<T> read(Reader& r) {
    std::optional<T> out;
    VM_MP_TRY_VOID(read_adjacent(r, names, keys, ops, &out));
    return std::move(*out);
  }
  static DecodeResult<T> read_buffered(BufferedRef b) {
    std::optional<T> out;
    VM_MP_TRY_VOID(read_adjacent_buffered(b, names, keys, ops, &out));
    return std::move(*out);
  }
  static DecodeResult<T> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), expecting()));
  }

 private:
  template <std::size_t I, class A>
  static void emplace(void* out, A&& a) {
    static_cast<std::optional<T>*>(out)->emplace(detail::make_enum<T, I>(std::forward<A>(a)));
  }
  template <class Get>
  static DecodeStatus fill(void* out, std::size_t index, Get&& get) {
    return detail::visit_index<N>(index, [&](auto I) -> DecodeStatus {
      using A = std::variant_alternative_t<I(), V>;
      if constexpr (detail::is_unit_alternative<A>) {
        emplace<I()>(out, A{});
        return {};
      } else {
        DecodeResult<A> a = get(std::type_identity<A>{});
        if (!a) return decode_fail(std::move(a).error());
        emplace<I()>(out, std::move(*a));
        return {};
      }
    });
  }
  static constexpr AdjacentReadOps ops{
      [](void* out, std::size_t i, Reader& r) {
        return fill(out, i, [&](auto id) { return Codec<typename decltype(id)::type>::read(r); });
      },
      [](void* out, std::size_t i, BufferedRef b) {
        return fill(out, i,
                    [&](auto id) { return Codec<typename decltype(id)::type>::read_buffered(b); });
      },
      [](void* out, std::size_t i, std::uint8_t x) {
        return fill(out, i,
                    [&](auto id) { return Codec<typename decltype(id)::type>::from_byte(x); });
      },
      [](void* out, std::size_t i) {
        return fill(out, i, [&](auto id) -> DecodeResult<typename decltype(id)::type> {
          return decode_fail(DecodeError::custom("unreachable"));
        });
      },
      std::span<const std::uint8_t>(kinds),
      detail::empty_map_unit<Traits>(),
  };
};

// ---------------------------------------------------------------------------------------------
// Internally tagged enumerations.

template <class T>
concept InternalEnum = requires {
  InternalEnumTraits<T>::variants;
  InternalEnumTraits<T>::tag;
};

// The generic reader finds the tag and keeps the other entries (or elements) as buffered
// values, then hands them to the variant: `rest` walks the entries of a buffered map (passing
// over those whose key is `skip_key`, when not empty) or the elements after the tag.
struct InternalReadOps {
  DecodeStatus (*read_fields)(void* out, std::size_t index, bool is_map, BufferedChildren& rest,
                              std::string_view skip_key);
};
DecodeStatus read_internal(Reader& r, const VariantNames& v, std::string_view tag,
                           const InternalReadOps& ops, void* out);
DecodeStatus read_internal_buffered(BufferedRef b, const VariantNames& v, std::string_view tag,
                                    const InternalReadOps& ops, void* out);

template <InternalEnum T>
struct Codec<T> : VariantEnumBase<T, InternalEnumTraits<T>> {
  using Traits = InternalEnumTraits<T>;
  using Base = VariantEnumBase<T, Traits>;
  using Base::N;
  using Base::names;
  using typename Base::V;

  static std::string expecting() { return "internally tagged enum " + std::string(Traits::name); }

  template <class S>
  static void write(Writer<S>& w, const T& v) {
    Base::visit(v, [&](const auto& alt, std::string_view name) {
      using A = std::decay_t<decltype(alt)>;
      if constexpr (detail::is_unit_alternative<A>) {
        w.record_header(1);
        w.key(Traits::tag);
        w.str(name);
      } else {
        w.record_header(RecordCodec<A>::written_count(alt) + 1);
        w.key(Traits::tag);
        w.str(name);
        RecordCodec<A>::write_fields(w, alt);
      }
    });
  }

  static DecodeResult<T> read(Reader& r) {
    std::optional<T> out;
    VM_MP_TRY_VOID(read_internal(r, names, Traits::tag, ops, &out));
    return std::move(*out);
  }
  static DecodeResult<T> read_buffered(BufferedRef b) {
    std::optional<T> out;
    VM_MP_TRY_VOID(read_internal_buffered(b, names, Traits::tag, ops, &out));
    return std::move(*out);
  }
  static DecodeResult<T> from_byte(std::uint8_t b) {
    return decode_fail(DecodeError::invalid_type(Unexpected::unsigned_int(b), expecting()));
  }

 private:
  template <std::size_t I, class A>
  static void emplace(void* out, A&& a) {
    static_cast<std::optional<T>*>(out)->emplace(detail::make_enum<T, I>(std::forward<A>(a)));
  }
  static DecodeStatus read_fields(void* out, std::size_t index, bool is_map, BufferedChildren& rest,
                                  std::string_view skip_key) {
    return detail::visit_index<N>(index, [&](auto I) -> DecodeStatus {
      using A = std::variant_alternative_t<I(), V>;
      if constexpr (detail::is_unit_alternative<A>) {
        // A variant without fields accepts any map; its sequence must be empty.
        if (!is_map && !rest.done())
          return decode_fail(DecodeError::invalid_length(rest.left(), in_sequence_expectation(0)));
        emplace<I()>(out, A{});
        return {};
      } else {
        DecodeResult<A> a = is_map ? RecordCodec<A>::read_buffered_entries(rest, skip_key)
                                   : RecordCodec<A>::read_buffered_elements(rest);
        if (!a) return decode_fail(std::move(a).error());
        emplace<I()>(out, std::move(*a));
        return {};
      }
    });
  }
  static constexpr InternalReadOps ops{&read_fields};
};

}  // namespace velomink::protocol::msgpack
