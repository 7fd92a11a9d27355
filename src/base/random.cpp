/*
 * Fills a buffer piece by piece, stopping at the first failure.
 */
#include "base/random.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velomink::base {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getentropy refuses more than 256 bytes: 600 go as 256, 256, 88.
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (getentropy(out.data() + done, n) != 0) {
      return fail(Error(std::strerror(errno)).context("failed to read system randomness"));
    }
    done += n;
  }
  return {};
}

}  // namespace velomink::base
