#pragma once
// Helpers for the kind lists of the protocol's sum types. A list is an X-macro whose entries
// give a kind's wire name and its type (and, where an enum numbers the kinds, the enumerator);
// the names array, the enum and the std::variant are all made from it, so their orders cannot
// drift apart. The records of a list get their entry points declared here (serialize_variant,
// deserialize<T>), so that every folder of the protocol declares its lists from this one header
// below them all; the definitions are made by the unit that exports a list.

#include <expected>
#include <string_view>
#include <variant>

namespace velomink::protocol::detail {

// std::variant<A...>: the leading void lets a list expand as `void, A, B, ...` (every entry
// adds its own leading comma).
template <class Void, class... A>
struct variant_after_void {
  using type = std::variant<A...>;
};

}  // namespace velomink::protocol::detail

namespace velomink::protocol {

namespace msgpack {
class VecSink;
class CountSink;
template <class Sink>
class Writer;
class Reader;
class DecodeError;
}  // namespace msgpack

// ---- wire operations ----------------------------------------------------------------------
//
// serialize_variant writes the one-entry map {kind: record}: 0x81, the kind name as text, then
// the record (a named map, or an array when the writer's named keys are off). The same call
// over a Writer<CountSink> adds exactly that many bytes, so it is also the record's counter.
// deserialize<T> reads one record (map keyed by name, bin name or index; array; bin as a
// positional form) and leaves the reader after it.

// Defined for the records of the lists of protocol/session.hpp and protocol/terminal/wire.hpp.
template <class T>
std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader& r);

// The same into `out`, a value-initialised record held elsewhere (the variant of a message being
// read), so that it is read in place. Defined for the records of the message kinds.
template <class T>
std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader& r, T& out);

// The wire operations of a record that a message kind carries: declared for each record of a
// list, defined and instantiated by VM_PROTOCOL_EXPORT_KIND_RECORD in the unit that
// exports it (protocol/terminal/codec.hpp).
#define VM_PROTOCOL_DECLARE_KIND_RECORD(T)                                              \
  template <class S>                                                                    \
  void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const T& v);     \
  extern template std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader&); \
  extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, T&);
// A nested record that a caller may read alone (VM_PROTOCOL_EXPORT_PART_RECORD defines it).
#define VM_PROTOCOL_DECLARE_PART_RECORD(T) \
  extern template std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader&);

}  // namespace velomink::protocol

// Entry expanders for lists of the form X(name, Type).
#define VM_PROTOCOL_KIND_NAME(name, T) name,
#define VM_PROTOCOL_KIND_TYPE(name, T) , T
// The std::variant of a list of the form X(name, Type).
#define VM_PROTOCOL_KIND_VARIANT(LIST) \
  typename ::velomink::protocol::detail::variant_after_void<void LIST(VM_PROTOCOL_KIND_TYPE)>::type
