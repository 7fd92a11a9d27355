/*
 * Formats a UTF-8 validation error as readable text.
 */
#include "protocol/msgpack/utf8.hpp"

#include <fmt/format.h>

namespace velomink::protocol::msgpack {

std::string describe(const Utf8Error& e) {
  if (e.error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len,
                       e.valid_up_to);
  // Without a length, the sequence was cut short, so only its start is reported.
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

}  // namespace velomink::protocol::msgpack
