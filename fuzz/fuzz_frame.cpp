// decode_frame on arbitrary bytes: it must return a frame or an error, never crash; a frame that
// decodes must re-encode to bytes that decode to the same frame, of the length the counter says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vp = velomink::protocol;
  auto frame = vp::decode_frame({data, size});
  if (!frame) {
    if (frame.error().text().empty()) std::abort();
    return 0;
  }
  auto bytes = vp::encode_frame(*frame);
  if (!bytes) std::abort();
  if (velomink::protocol::msgpack::encoded_len(*frame) != bytes->size()) std::abort();
  auto again = vp::decode_frame(*bytes);
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
