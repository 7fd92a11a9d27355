#pragma once
// Sizes of list-shaped records composed from their parts. A record whose list grows by one
// element grows by that element's size plus the change of the list header, so its size with k
// elements is
//   size with an empty list - 1 + array_header_len(k) + the sum of the k element sizes.
// Sums saturate at kUncountable, which any budget refuses.

#include <cstddef>
#include <limits>

namespace velomink::protocol {

inline constexpr std::size_t kUncountable = std::numeric_limits<std::size_t>::max();

constexpr std::size_t sat_add_size(std::size_t a, std::size_t b) {
  return a > kUncountable - b ? kUncountable : a + b;
}

// The header of a list (or array) of n elements.
std::size_t array_header_len(std::size_t n);

// A size of a list record: head (with an empty list) - 1 + header(count) + sum.
constexpr std::size_t with_list(std::size_t head_with_empty_list, std::size_t header,
                                std::size_t elements_sum) {
  if (head_with_empty_list == kUncountable || header == kUncountable) return kUncountable;
  return sat_add_size(head_with_empty_list - 1 + header, elements_sum);
}

}  // namespace velomink::protocol
