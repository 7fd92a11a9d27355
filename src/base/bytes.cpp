/*
 * Compares byte strings without stopping at the first difference.
 */
#include "base/bytes.hpp"

namespace velomink::base {

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // volatile keeps each step of the accumulation from being optimised into an early exit.
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | (a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace velomink::base
