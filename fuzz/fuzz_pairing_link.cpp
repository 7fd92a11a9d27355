// The pairing link as the app would read it, its percent-decoding, and the pairing wait's
// control keys, on arbitrary bytes: a reading or an error with a message, never a crash. A
// link that reads is written back by the program to a link that reads the same; a decoded
// component encodes to text that decodes to it again.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "relay/pairing/control.hpp"
#include "relay/pairing/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vr = velomink::relay::pairing;
  using velomink::fuzz::check;
  const std::string_view text = velomink::fuzz::as_text(data, size);

  (void)vr::decode_pairing_control_input(velomink::base::ByteView(data, size));

  if (const auto decoded = vr::percent_decode_component(text)) {
    const std::string encoded = vr::percent_encode_component(*decoded);
    const auto again = vr::percent_decode_component(encoded);
    check(again && *again == *decoded, "an encoded component that decodes differently");
  } else {
    check(!decoded.error().message().empty(), "a decoding error without a message");
  }

  const auto material = vr::parse_pairing_url(text);
  if (!material) {
    check(!material.error().message().empty(), "a link error without a message");
    return 0;
  }
  const std::string link = vr::pairing_url(*material);
  check(link.starts_with(vr::kPairingLinkPrefix), "a written link without its prefix");
  const auto again = vr::parse_pairing_url(link);
  check(again && *again == *material, "a written link that reads back differently");
  return 0;
}
