#pragma once
// Overloaded{f, g, ...}: one callable of many lambdas, for std::visit over a closed set of
// alternatives. A visit needs a case for every alternative, so adding one to the variant makes
// the compiler name each place where it must be decided (a chain of get_if would fall through).

namespace velomink::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velomink::base
