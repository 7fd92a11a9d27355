#include "protocol/encoded_len.hpp"

#include <limits>
#include <tuple>

namespace velomink::protocol {

namespace mp = msgpack;

mp::EncodeStatus plain_msg_encoded_len(const PlainMsg& msg, mp::CountWriter& counter) {
  serialize(counter, msg);
  return counter.status();
}

std::size_t plain_msg_encoded_len(const PlainMsg& msg) {
  mp::CountWriter counter{mp::CountSink()};
  serialize(counter, msg);
  return mp::count_result(counter);
}

namespace {
template <std::size_t I>
constexpr std::string_view data_key = std::get<I>(mp::record_spec<OuterFrame::Data>().fields).key;
}  // namespace

// The data frame's writer, field by field from its own table, with the ciphertext's bytes
// counted rather than written (a byte vector: the empty array 0x90, or bin header and bytes).
std::size_t outer_data_frame_encoded_len(std::string_view room_id, Direction direction,
                                         std::uint64_t seq, const Nonce12& nonce,
                                         std::size_t ciphertext_len) {
  static_assert(mp::RecordCodec<OuterFrame::Data>::N == 5);
  mp::CountWriter w{mp::CountSink()};
  w.variant_header(mp::EnumTraits<OuterFrame>::variants[4]);
  w.record_header(5);
  w.key(data_key<0>);
  w.str(room_id);
  w.key(data_key<1>);
  mp::write(w, direction);
  w.key(data_key<2>);
  w.uint(seq);
  w.key(data_key<3>);
  mp::write(w, nonce);
  w.key(data_key<4>);
  if (ciphertext_len == 0) {
    w.array_header(0);
  } else {
    w.bin_header(ciphertext_len);
    w.sink().put(nullptr, ciphertext_len);
  }
  return mp::count_result(w);
}

}  // namespace velomink::protocol
