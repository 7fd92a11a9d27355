#pragma once
#include <functional>
#include <span>

#include "base/error.hpp"

namespace velomink::base {

// Fills `out` from the operating system's randomness (getentropy, in 256-byte steps).
Status fill_random(std::span<std::uint8_t> out);

// Source of randomness, replaceable in tests.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;
inline RandomSource system_random() {
  return fill_random;
}

}  // namespace velomink::base
