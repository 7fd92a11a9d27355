#pragma once
// Exact encoded lengths without encoding: of a whole end-to-end message, and of the relay data
// frame that will carry a sealed one (from the ciphertext's length alone, so the secure channel
// can refuse an oversized message before it seals anything). Both are the wire writer run over
// a counting sink, so they equal the written length to the byte. The terminal stream's own
// predictors (rows, patches, transcript entries and chunks) come with this header.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/frame.hpp"
#include "protocol/msgpack/writer.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/terminal/encoded_len.hpp"

namespace velomink::protocol {

// Adds to `counter` exactly what serialize() would append under the counter's configuration
// (named or positional records). Fails only where the writer would (a list, text or byte
// vector of 2^32 elements or more).
msgpack::EncodeStatus plain_msg_encoded_len(const PlainMsg& msg, msgpack::CountWriter& counter);
// The length of serialize(msg); SIZE_MAX when the message cannot be written.
std::size_t plain_msg_encoded_len(const PlainMsg& msg);

// The length of encode_frame() of the data frame {room_id, direction, seq, nonce, ciphertext}
// for a ciphertext of `ciphertext_len` bytes; SIZE_MAX for a room id or ciphertext of 2^32
// bytes or more.
std::size_t outer_data_frame_encoded_len(std::string_view room_id, Direction direction,
                                         std::uint64_t seq, const Nonce12& nonce,
                                         std::size_t ciphertext_len);

}  // namespace velomink::protocol
