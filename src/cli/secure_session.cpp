/*
 * Seals messages into relay data frames and opens the frames that arrive. Sending and receiving
 * share the session keys and the counters, kept per direction: `encode_wire` takes the next send
 * number and builds the nonce from it, `decode` takes only the accepted direction at or above the
 * expected number. The opening itself is `decode_secure_data`, which needs no session state. The
 * outer frame does not name the message kind, though the kind is an input of the sealing, so the
 * receiver tries the kinds one by one.
 */
#include "cli/secure_session.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "cli/secure.hpp"
#include "protocol/compression.hpp"
#include "protocol/encoded_len.hpp"

namespace velomink::cli::secure {

using protocol::PlainMsgKind;

// A frame costs one decryption for each kind tried before its own: a `TerminalPatchV2` opens at
// the first try, a `ProcessExit` at the 23rd. A kind left out of this list could not be opened.
const std::array<PlainMsgKind, protocol::kPlainMsgKindCount> kKindTrialOrder{
    PlainMsgKind::TerminalPatchV2,     PlainMsgKind::InputEventV2,
    PlainMsgKind::RenderAckV2,         PlainMsgKind::InputAckV2,
    PlainMsgKind::Heartbeat,           PlainMsgKind::TerminalSnapshotV2,
    PlainMsgKind::ResizeEventV2,       PlainMsgKind::ResizeAckV2,
    PlainMsgKind::TerminalStreamV2,    PlainMsgKind::RequestSnapshotV2,
    PlainMsgKind::RequestTranscriptV2, PlainMsgKind::TranscriptChunkV2,
    PlainMsgKind::ResumeV2,            PlainMsgKind::ResumeAcceptedV2,
    PlainMsgKind::HelloAckV2,          PlainMsgKind::HelloV2,
    PlainMsgKind::ProtocolRejectV2,    PlainMsgKind::CliStatus,
    PlainMsgKind::CliMetadata,         PlainMsgKind::WorkspaceRequest,
    PlainMsgKind::WorkspaceResponse,   PlainMsgKind::WorkspaceEvent,
    PlainMsgKind::ProcessExit,
};

namespace {

// Never used for sending: the counter after it would wrap to 0 and nonces would repeat under the
// same keys.
constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
// The largest sealing buffer a session keeps between messages (above the relay frame limit).
constexpr std::size_t kKeptScratchBytes = 2 * 1024 * 1024;

std::size_t slot(protocol::Direction d) { return static_cast<std::size_t>(to_crypto(d)); }

base::ByteView kind_bytes(PlainMsgKind k) { return base::as_bytes(protocol::wire_name(k)); }

}  // namespace

// The counters come from the caller, so a session can go on from earlier numbers. With the same
// keys, the send counters must not go back, or a nonce would seal two messages.
SecureSession::SecureSession(std::string room_id, crypto::SessionKeys keys, protocol::Role local,
                             SecureCounters counters)
    : room_id_(std::move(room_id)),
      keys_(keys),
      accepted_(local == protocol::Role::Cli ? protocol::Direction::AppToCli
                                             : protocol::Direction::CliToApp),
      counters_(counters) {}

base::Result<base::Bytes> SecureSession::encode_wire(protocol::Direction direction,
                                                     const protocol::PlainMsg& msg,
                                                     std::size_t max_frame_bytes) {
  const std::size_t d = slot(direction);
  const std::uint64_t seq = counters_.send_seq[d];
  if (seq == kMaxSeq) return base::fail("sequence number overflow");
  const crypto::Direction cd = to_crypto(direction);
  const crypto::Nonce nonce = crypto::build_nonce(cd, seq);

  // The message is written into a buffer the session keeps, so that sealing a stream of large
  // messages does not allocate (and give back to the system) one more buffer each time. An
  // exceptional message does not keep its size in memory.
  scratch_.clear();
  // Runs on every return below, failures included. It tests the capacity because `clear` keeps it:
  // a buffer grown to 3 MiB is freed, one of 1 MiB stays. Being declared before the writer and the
  // payload view, it is destroyed after them.
  struct Release {
    base::Bytes& b;
    ~Release() {
      if (b.capacity() > kKeptScratchBytes) base::Bytes().swap(b);
    }
  } release{scratch_};
  protocol::msgpack::VecWriter writer{protocol::msgpack::VecSink(scratch_)};
  protocol::serialize(writer, msg);
  if (!writer.ok())
    return base::fail(base::Error(writer.error()->text()).context("failed to encode PlainMsg"));
  base::Bytes compressed;
  if (compress_) compressed = protocol::compression::frame_payload(scratch_, true);
  const base::ByteView payload = compress_ ? base::ByteView(compressed) : base::ByteView(scratch_);

  // The size is worked out before sealing, so a message that is too large fails without using up a
  // sequence number.
  const std::size_t predicted = protocol::outer_data_frame_encoded_len(
      room_id_, direction, seq, nonce, payload.size() + crypto::kTagSize);
  if (predicted > max_frame_bytes)
    return base::fail(
        fmt::format("encoded relay frame exceeds {} bytes: {}", max_frame_bytes, predicted));

  auto sealed = crypto::encrypt(keys_, cd, base::as_bytes(room_id_), seq,
                                base::as_bytes(msg.kind_name()), payload);
  if (!sealed) return base::fail(crypto::to_error(sealed.error()).context("failed to encrypt PlainMsg"));

  const protocol::OuterFrame frame{
      protocol::OuterFrame::Data{room_id_, direction, seq, nonce, std::move(*sealed)}};
  // The number is spent once a ciphertext exists for it, even if the encoding below fails. The
  // peer accepts the gap; using the number again would repeat a nonce.
  counters_.send_seq[d] = seq + 1;

  auto bytes = protocol::encode_frame(frame);
  if (!bytes)
    return base::fail(
        base::Error(bytes.error().text()).context("failed to encode secure relay frame"));
  // The limit was checked against the prediction, so it holds for the real bytes only if both
  // sizes agree.
  if (bytes->size() != predicted)
    return base::fail(fmt::format(
        "secure relay frame length prediction mismatch: predicted {}, encoded {}", predicted,
        bytes->size()));
  return std::move(*bytes);
}

base::Result<std::optional<protocol::PlainMsg>> SecureSession::decode(
    const protocol::OuterFrame& frame) {
  const auto* data = frame.get_if<protocol::OuterFrame::Data>();
  // Frames of other types give an empty result and leave the counters alone.
  if (data == nullptr) return std::optional<protocol::PlainMsg>();
  const std::size_t d = slot(data->direction);

  base::Error failure;
  if (data->direction != accepted_) {
    failure = base::Error("unexpected secure data direction");
  } else if (data->seq < counters_.recv_seq[d]) {
    failure = base::Error(fmt::format("unexpected secure data sequence: got {}, expected {}",
                                      data->seq, counters_.recv_seq[d]));
  } else {
    // Gaps are allowed: with 5 expected, 4 was refused above, while 5 and 8 both come here. Once 8
    // has opened, 9 is expected and a late 6 is refused.
    auto msg = decode_secure_data(*data, keys_);
    if (msg) {
      if (data->seq == kMaxSeq) return base::fail("secure data sequence number overflow");
      // Moved only after the frame has opened, so a forged frame with a high number cannot make
      // the genuine ones look old.
      counters_.recv_seq[d] = data->seq + 1;
      counters_.opened_any[d] = true;
      return std::optional<protocol::PlainMsg>(std::move(*msg));
    }
    failure = std::move(msg).error();
  }

  // Until a direction's first frame opens, a bounded number of bad frames (a relay replaying
  // an old session's traffic, say) is passed over; after that every one is reported.
  if (!counters_.opened_any[d] && counters_.dropped[d] < kMaxSilentDrops) {
    // The count is per direction and covers every cause of failure. A frame of the wrong direction
    // counts in its own slot, where this method never sets `opened_any`.
    ++counters_.dropped[d];
    return std::optional<protocol::PlainMsg>();
  }
  return base::fail(std::move(failure));
}

base::Result<protocol::PlainMsg> decode_secure_data(const protocol::OuterFrame::Data& data,
                                                    const crypto::SessionKeys& keys) {
  const crypto::Direction direction = to_crypto(data.direction);
  // The nonce follows from direction and number, so a frame carrying another one is refused before
  // any decryption is tried.
  if (data.nonce != crypto::build_nonce(direction, data.seq))
    return base::fail("secure data nonce does not match direction and sequence");

  const base::ByteView room = base::as_bytes(data.room_id);
  for (const PlainMsgKind kind : kKindTrialOrder) {
    auto plaintext = crypto::decrypt(keys, direction, room, data.seq, kind_bytes(kind), data.ciphertext);
    if (!plaintext) continue;

    // Once a kind has opened the frame, a payload that cannot be unpacked or read ends the search
    // at once.
    auto payload = protocol::compression::unframe_payload(*plaintext);
    if (!payload)
      return base::fail("failed to decompress PlainMsg payload: " + payload.error().one_line());
    auto msg = protocol::decode_plain_msg(payload->bytes());
    if (!msg) return base::fail(base::Error(msg.error().text()).context("failed to decode PlainMsg"));
    // A payload that opened under one kind but reads as another was not sealed as this kind.
    if (msg->kind() == kind) return std::move(*msg);
  }
  return base::fail("failed to decrypt secure data frame");
}

}  // namespace velomink::cli::secure
