// A data frame that opens under the session keys, with arbitrary plaintext: what is read after
// the seal (the payload header, DEFLATE inflated to at most 16 MiB, the message, its kind
// against the kind it was sealed under) gives a message or an error with a text, never a crash.
// A message is of the kind it was sealed as and writes back to the same message.
//
// Input layout: byte 0 the kind it is sealed under (modulo the number of kinds), byte 1 bit 0
// the direction; then the plaintext.
#include <cstddef>
#include <cstdint>

#include "crypto/crypto.hpp"
#include "fuzz_input.hpp"
#include "protocol/frame.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/secure/secure.hpp"
#include "relay/secure/secure_session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vp = velomink::protocol;
  namespace vs = velomink::relay::secure;
  namespace vc = velomink::crypto;
  using velomink::fuzz::check;
  if (size < 2) return 0;
  const auto kind = static_cast<vp::PlainMsgKind>(data[0] % vp::kPlainMsgKindCount);
  const vp::Direction direction =
      (data[1] & 1) != 0 ? vp::Direction::AppToCli : vp::Direction::CliToApp;

  vc::SessionKeys keys;
  keys.keys[0].fill(0x5a);
  keys.keys[1].fill(0xa5);
  vp::OuterFrame::Data frame;
  frame.room_id = "fuzz-room";
  frame.direction = direction;
  frame.seq = 41;
  const vc::Direction cd = vs::to_crypto(direction);
  frame.nonce = vc::build_nonce(cd, frame.seq);
  const std::string_view kind_name = vp::wire_name(kind);
  auto sealed = vc::encrypt(keys, cd, velomink::base::as_bytes(frame.room_id), frame.seq,
                            velomink::base::as_bytes(kind_name),
                            velomink::base::ByteView(data + 2, size - 2));
  check(sealed.has_value(), "sealing failed");
  frame.ciphertext = std::move(*sealed);

  const auto msg = vs::decode_secure_data(frame, keys);
  if (!msg) {
    check(!msg.error().message().empty(), "an error without a message");
    return 0;
  }
  check(msg->kind() == kind, "a message of another kind than it was sealed as");
  const auto bytes = vp::serialize(*msg);
  check(bytes.has_value(), "an opened message that does not write");
  const auto again = vp::decode_plain_msg(*bytes);
  check(again && *again == *msg, "an opened message that reads back differently");
  return 0;
}
