#pragma once
// Helpers for the kind lists of the protocol's sum types. A list is an X-macro whose entries
// give a kind's wire name and its type (and, where an enum numbers the kinds, the enumerator);
// the names array, the enum and the std::variant are all made from it, so their orders cannot
// drift apart.

#include <variant>

namespace velomink::protocol::detail {

// std::variant<A...>: the leading void lets a list expand as `void, A, B, ...` (every entry
// adds its own leading comma).
template <class Void, class... A>
struct variant_after_void {
  using type = std::variant<A...>;
};

}  // namespace velomink::protocol::detail

// Entry expanders for lists of the form X(name, Type).
#define VM_PROTOCOL_KIND_NAME(name, T) name,
#define VM_PROTOCOL_KIND_TYPE(name, T) , T
// The std::variant of a list of the form X(name, Type).
#define VM_PROTOCOL_KIND_VARIANT(LIST) \
  typename ::velomink::protocol::detail::variant_after_void<void LIST(VM_PROTOCOL_KIND_TYPE)>::type
