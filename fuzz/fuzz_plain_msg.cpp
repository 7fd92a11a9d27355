// decode_plain_msg on arbitrary bytes: it must return a message or an error with a text, never
// crash; a message that decodes must write again, in as many bytes as its counter says, and
// read back as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vp = velomink::protocol;
  auto msg = vp::decode_plain_msg({data, size});
  if (!msg) {
    if (msg.error().text().empty()) std::abort();
    return 0;
  }
  auto bytes = vp::serialize(*msg);
  if (!bytes) std::abort();
  if (vp::plain_msg_encoded_len(*msg) != bytes->size()) std::abort();
  auto again = vp::decode_plain_msg(*bytes);
  if (!again || !(*again == *msg)) std::abort();
  return 0;
}
