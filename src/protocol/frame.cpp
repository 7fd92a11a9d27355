/*
 * Encodes and decodes relay frames with the generic MessagePack codec, and reads the relay's error
 * code leniently. The two lenient readers, one for a stream and one for an already buffered value,
 * treat nil as no code and leave the rest to known_code().
 */
#include "protocol/frame.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

std::string_view OuterFrame::kind_name() const {
  return mp::EnumTraits<OuterFrame>::variants[value.index()];
}

namespace {

constexpr mp::VariantNames kCodeNames = mp::Codec<RelayErrorCode>::names;

// A known code: a name as text, or a one-entry map {name or index: nil}.
std::optional<RelayErrorCode> known_code(mp::BufferedRef v) {
  if (v.kind() == mp::BufferedKind::Str) {
    auto i = mp::identifier_buffered(v, kCodeNames);
    if (i) return static_cast<RelayErrorCode>(*i);
    return std::nullopt;
  }
  // One entry means exactly one key and one value, so the two next() calls below stay within the
  // map.
  if (v.kind() != mp::BufferedKind::Map || v.size() != 1) return std::nullopt;
  mp::BufferedChildren c(v);
  const mp::BufferedRef key = c.next();
  const mp::BufferedRef value = c.next();
  if (value.kind() != mp::BufferedKind::Unit) return std::nullopt;
  auto i = mp::identifier_buffered(key, kCodeNames);
  if (i) return static_cast<RelayErrorCode>(*i);
  return std::nullopt;
}

}  // namespace

DecodeResult<std::optional<RelayErrorCode>> LenientRelayErrorCodeCodec::read(mp::Reader& r) {
  auto m = r.peek();
  if (!m) return mp::decode_fail(std::move(m).error());
  // 0xc0 is nil. peek() leaves it unread, so it is consumed here; any other value is still whole
  // for BufferedValue::read().
  if (*m == 0xc0) {
    (void)r.next();
    return std::optional<RelayErrorCode>();
  }
  // Buffering takes the whole value off the reader, so even after an unknown nested code the next
  // field starts in the right place.
  auto v = mp::BufferedValue::read(r);
  if (!v) return mp::decode_fail(std::move(v).error());
  return known_code(v->root());
}

DecodeResult<std::optional<RelayErrorCode>> LenientRelayErrorCodeCodec::read_buffered(
    mp::BufferedRef v) {
  if (v.kind() == mp::BufferedKind::Unit) return std::optional<RelayErrorCode>();
  return known_code(v);
}

DecodeResult<std::optional<RelayErrorCode>> LenientRelayErrorCodeCodec::from_byte(std::uint8_t b) {
  return mp::decode_fail(mp::DecodeError::invalid_type(mp::Unexpected::unsigned_int(b), "option"));
}

EncodeResult<Bytes> encode_frame(const OuterFrame& frame) {
  return mp::encode(frame);
}

DecodeResult<OuterFrame> decode_frame(std::span<const std::uint8_t> input) {
  return mp::decode<OuterFrame>(input);
}

}  // namespace velomink::protocol
