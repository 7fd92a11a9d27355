#pragma once
// Helpers shared by the workspace records (requests, events, responses).
//
// AdjacentCodec<T>: an adjacently tagged enumeration (AdjacentEnumTraits<T>) whose writer also
// knows the compact form. The named form, the one the program sends, is the machine's:
// {tag: name} for a unit variant, {tag: name, content: value} otherwise. The compact form is
// the same with the keys dropped: [name] and [name, value], the value itself compact. Reading
// is the machine's in both forms (so [name] alone is refused there, as it is for every
// adjacently tagged value with fewer than two elements).
//
// Use it as the field codec wherever such an enumeration stands in a record:
//   msgpack::field<&S::operation, AdjacentCodec<WorkspaceRequest>>("operation")
//
// Internally tagged enumerations (GitDiffTarget, FilePreview) need no helper: declare
// InternalEnumTraits<T> with `tag = "kind"`; the machine's reader keeps the entries beside the
// tag as buffered values, so their keys and values follow the buffered rules on both paths.

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include "protocol/msgpack/msgpack.hpp"

namespace velomink::protocol {

template <msgpack::AdjacentEnum T>
struct AdjacentCodec : msgpack::Codec<T> {
  using Base = msgpack::Codec<T>;
  using Traits = msgpack::AdjacentEnumTraits<T>;

  template <class S>
  static void write(msgpack::Writer<S>& w, const T& v) {
    if (w.named()) {
      Base::write(w, v);
      return;
    }
    const auto& alternatives = variant_of(v);
    const std::string_view name = Traits::variants[alternatives.index()];
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (std::is_base_of_v<msgpack::UnitVariant, A>) {
            w.array_header(1);
            w.str(name);
          } else {
            w.array_header(2);
            w.str(name);
            msgpack::Codec<A>::write(w, alt);
          }
        },
        alternatives);
  }

 private:
  // The std::variant: T itself, or T's member `value`.
  static const auto& variant_of(const T& v) {
    if constexpr (requires { v.value; })
      return v.value;
    else
      return v;
  }
};

}  // namespace velomink::protocol
