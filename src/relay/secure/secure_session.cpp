#include "relay/secure/secure_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "protocol/compression.hpp"
#include "protocol/encoded_len.hpp"
#include "relay/secure/secure.hpp"

namespace velomink::relay::secure {

using protocol::PlainMsgKind;

const std::array<PlainMsgKind, protocol::kPlainMsgKindCount> kKindTrialOrder{
    PlainMsgKind::TerminalPatchV2,
    PlainMsgKind::InputEventV2,
    PlainMsgKind::RenderAckV2,
    PlainMsgKind::InputAckV2,
    PlainMsgKind::Heartbeat,
    PlainMsgKind::TerminalSnapshotV2,
    PlainMsgKind::ResizeEventV2,
    PlainMsgKind::ResizeAckV2,
    PlainMsgKind::TerminalStreamV2,
    PlainMsgKind::RequestSnapshotV2,
    PlainMsgKind::RequestTranscriptV2,
    PlainMsgKind::TranscriptChunkV2,
    PlainMsgKind::ResumeV2,
    PlainMsgKind::ResumeAcceptedV2,
    PlainMsgKind::HelloAckV2,
    PlainMsgKind::HelloV2,
    PlainMsgKind::ProtocolRejectV2,
    PlainMsgKind::CliStatus,
    PlainMsgKind::CliMetadata,
    PlainMsgKind::WorkspaceRequest,
    PlainMsgKind::WorkspaceResponse,
    PlainMsgKind::WorkspaceEvent,
    PlainMsgKind::ProcessExit,
};

namespace {

constexpr std::uint64_t kMaxSeq = std::numeric_limits<std::uint64_t>::max();
// What the length prediction gives for a frame that cannot be encoded.
constexpr std::size_t kUnencodable = std::numeric_limits<std::size_t>::max();
// The largest sealing buffer a session keeps between messages (above the relay frame limit).
constexpr std::size_t kKeptScratchBytes = 2 * 1024 * 1024;

std::size_t slot(protocol::Direction d) {
  return static_cast<std::size_t>(to_crypto(d));
}

// Gives a kept buffer's memory back when a message left it above kKeptScratchBytes.
struct KeepBounded {
  base::Bytes& b;
  ~KeepBounded() {
    if (b.capacity() > kKeptScratchBytes) base::Bytes().swap(b);
  }
};

// The writer's sink for a frame's head: writes into the space the prediction left for it and
// only counts what does not fit, so that a head of another length than predicted shows as a
// length mismatch and never writes into the ciphertext.
class HeadSink {
 public:
  explicit HeadSink(std::span<std::uint8_t> out) : out_(out) {}
  void put(std::uint8_t b) {
    if (total_ < out_.size()) out_[total_] = b;
    ++total_;
  }
  void put(const std::uint8_t* p, std::size_t n) {
    if (total_ <= out_.size() && n <= out_.size() - total_ && n != 0)
      std::memcpy(out_.data() + total_, p, n);
    total_ += n;
  }
  [[nodiscard]] std::size_t total() const { return total_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t total_ = 0;
};

base::ByteView kind_bytes(PlainMsgKind k) {
  return base::as_bytes(protocol::wire_name(k));
}

}  // namespace

SecureSession::SecureSession(std::string room_id, crypto::SessionKeys keys, protocol::Role local,
                             SecureCounters counters)
    : room_id_(std::move(room_id)),
      keys_(keys),
      accepted_(local == protocol::Role::Cli ? protocol::Direction::AppToCli
                                             : protocol::Direction::CliToApp),
      counters_(counters) {
  remember(keys_);
}

void SecureSession::remember(const crypto::SessionKeys& keys) {
  for (const crypto::Bytes32& key : keys.keys) held_.push_back(crypto::sha256(key));
}

bool SecureSession::has_held(const crypto::SessionKeys& keys) const {
  return std::any_of(keys.keys.begin(), keys.keys.end(), [&](const crypto::Bytes32& key) {
    return std::find(held_.begin(), held_.end(), crypto::sha256(key)) != held_.end();
  });
}

base::Status SecureSession::rekey(const crypto::SessionKeys& keys) {
  if (has_held(keys)) return base::fail("session keys already used in this run");
  keys_ = keys;
  counters_ = SecureCounters{};
  compress_ = false;
  remember(keys_);
  return {};
}

base::Result<base::Bytes> SecureSession::encode_wire(protocol::Direction direction,
                                                     const protocol::PlainMsg& msg,
                                                     std::size_t max_frame_bytes) {
  const std::size_t d = slot(direction);
  const std::uint64_t seq = counters_.send_seq[d];
  if (seq == kMaxSeq) return base::fail("sequence number overflow");
  const crypto::Direction cd = to_crypto(direction);
  const crypto::Nonce nonce = crypto::build_nonce(cd, seq);

  // The message is written into a buffer the session keeps (and compressed into another), so
  // that sealing a stream of messages allocates nothing but each frame. An exceptional message
  // does not keep its size in memory.
  const KeepBounded keep_message{message_};
  const KeepBounded keep_compressed{compressed_};
  message_.clear();
  protocol::msgpack::VecWriter writer{protocol::msgpack::VecSink(message_)};
  protocol::serialize(writer, msg);
  if (!writer.ok())
    return base::fail(base::Error(writer.error()->text())
                          .context("failed to encode PlainMsg")
                          .with_kind(base::ErrorKind::Unsendable));
  if (compress_) protocol::compression::frame_payload_into(message_, true, compressed_);
  const base::ByteView payload = compress_ ? base::ByteView(compressed_) : base::ByteView(message_);
  const std::size_t sealed_len = payload.size() + crypto::kTagSize;

  const std::size_t predicted =
      protocol::outer_data_frame_encoded_len(room_id_, direction, seq, nonce, sealed_len);
  if (predicted > max_frame_bytes)
    return base::fail(base::Error(fmt::format("encoded relay frame exceeds {} bytes: {}",
                                              max_frame_bytes, predicted))
                          .with_kind(base::ErrorKind::Unsendable));

  // A frame that cannot be encoded at all (a caller without a limit), or a prediction with no
  // room for the ciphertext, has no frame buffer to seal into: it fails as encoding it would.
  if (predicted == kUnencodable || predicted < sealed_len)
    return seal_unplaceable(direction, msg, payload, seq, predicted);

  // One buffer of the predicted size is the whole frame: the ciphertext is sealed straight into
  // its place behind the frame's head, which is written once the number is used up.
  base::Bytes frame(predicted);
  const std::size_t head_len = predicted - sealed_len;
  auto sealed = crypto::encrypt_into(keys_, cd, base::as_bytes(room_id_), seq,
                                     base::as_bytes(msg.kind_name()), payload,
                                     std::span(frame).subspan(head_len));
  if (!sealed)
    return base::fail(crypto::to_error(sealed.error()).context("failed to encrypt PlainMsg"));
  counters_.send_seq[d] = seq + 1;

  protocol::msgpack::Writer<HeadSink> head{HeadSink(std::span(frame).first(head_len))};
  protocol::write_data_frame_head(head, room_id_, direction, seq, nonce, sealed_len);
  if (!head.ok())
    return base::fail(
        base::Error(head.error()->text()).context("failed to encode secure relay frame"));
  const std::size_t encoded = head.sink().total() + sealed_len;
  if (encoded != predicted)
    return base::fail(
        fmt::format("secure relay frame length prediction mismatch: predicted {}, encoded {}",
                    predicted, encoded));
  return frame;
}

base::Result<base::Bytes> SecureSession::seal_unplaceable(protocol::Direction direction,
                                                          const protocol::PlainMsg& msg,
                                                          base::ByteView payload, std::uint64_t seq,
                                                          std::size_t predicted) {
  const crypto::Direction cd = to_crypto(direction);
  auto sealed = crypto::encrypt(keys_, cd, base::as_bytes(room_id_), seq,
                                base::as_bytes(msg.kind_name()), payload);
  if (!sealed)
    return base::fail(crypto::to_error(sealed.error()).context("failed to encrypt PlainMsg"));
  counters_.send_seq[slot(direction)] = seq + 1;
  protocol::msgpack::CountWriter head{protocol::msgpack::CountSink()};
  protocol::write_data_frame_head(head, room_id_, direction, seq, crypto::build_nonce(cd, seq),
                                  sealed->size());
  if (!head.ok())
    return base::fail(
        base::Error(head.error()->text()).context("failed to encode secure relay frame"));
  return base::fail(
      fmt::format("secure relay frame length prediction mismatch: predicted {}, encoded {}",
                  predicted, head.sink().total() + sealed->size()));
}

namespace {

crypto::Bytes32 key_set_digest(const crypto::SessionKeys& keys) {
  base::Bytes both(keys.keys[0].begin(), keys.keys[0].end());
  both.insert(both.end(), keys.keys[1].begin(), keys.keys[1].end());
  return crypto::sha256(both);
}

}  // namespace

SessionKeyRing::SessionKeyRing(const crypto::SessionKeys& first)
    : current_(first), accepted_{key_set_digest(first)} {}

SessionKeyRing::Admission SessionKeyRing::admit(const crypto::SessionKeys& keys) {
  if (keys == current_) return Admission::InUse;
  const crypto::Bytes32 digest = key_set_digest(keys);
  if (std::find(accepted_.begin(), accepted_.end(), digest) != accepted_.end())
    return Admission::Used;
  accepted_.push_back(digest);
  current_ = keys;
  return Admission::Fresh;
}

base::Result<std::optional<protocol::PlainMsg>> SecureSession::decode(
    const protocol::OuterFrame& frame) {
  // One result, returned from every path, that the opened message is put into in place.
  base::Result<std::optional<protocol::PlainMsg>> result(std::in_place, std::nullopt);
  const auto* data = frame.get_if<protocol::OuterFrame::Data>();
  if (data == nullptr) return result;
  const std::size_t d = slot(data->direction);

  base::Status opened;
  if (data->direction != accepted_) {
    opened = base::fail("unexpected secure data direction");
  } else if (data->seq < counters_.recv_seq[d]) {
    opened = base::fail(fmt::format("unexpected secure data sequence: got {}, expected {}",
                                    data->seq, counters_.recv_seq[d]));
  } else {
    const KeepBounded keep_plaintext{plaintext_};
    opened = open_secure_data(*data, keys_, plaintext_, *result);
    if (opened) {
      if (data->seq == kMaxSeq) {
        result = base::fail("secure data sequence number overflow");
        return result;
      }
      counters_.recv_seq[d] = data->seq + 1;
      counters_.opened_any[d] = true;
      return result;
    }
  }

  // Until a direction's first frame opens, a bounded number of bad frames (a relay replaying
  // an old session's traffic, say) is passed over; after that every one is reported.
  if (!counters_.opened_any[d] && counters_.dropped[d] < kMaxSilentDrops) {
    ++counters_.dropped[d];
    return result;
  }
  result = std::unexpected(std::move(opened).error());
  return result;
}

base::Status open_secure_data(const protocol::OuterFrame::Data& data,
                              const crypto::SessionKeys& keys, base::Bytes& plaintext,
                              std::optional<protocol::PlainMsg>& out) {
  const crypto::Direction direction = to_crypto(data.direction);
  if (data.nonce != crypto::build_nonce(direction, data.seq))
    return base::fail("secure data nonce does not match direction and sequence");

  crypto::KindTrial trial(keys, direction, base::as_bytes(data.room_id), data.seq, data.ciphertext);
  for (const PlainMsgKind kind : kKindTrialOrder) {
    if (!trial.open(kind_bytes(kind), plaintext)) continue;

    auto payload = protocol::compression::unframe_payload(plaintext);
    if (!payload)
      return base::fail("failed to decompress PlainMsg payload: " + payload.error().one_line());
    auto msg = protocol::decode_plain_msg(payload->bytes());
    if (!msg)
      return base::fail(base::Error(msg.error().text()).context("failed to decode PlainMsg"));
    // A payload that opened under one kind but reads as another was not sealed as this kind.
    if (msg->kind() == kind) {
      out.emplace(std::move(*msg));
      return {};
    }
  }
  return base::fail("failed to decrypt secure data frame");
}

base::Result<protocol::PlainMsg> decode_secure_data(const protocol::OuterFrame::Data& data,
                                                    const crypto::SessionKeys& keys,
                                                    base::Bytes& plaintext) {
  std::optional<protocol::PlainMsg> msg;
  if (auto st = open_secure_data(data, keys, plaintext, msg); !st)
    return std::unexpected(std::move(st).error());
  return std::move(*msg);
}

base::Result<protocol::PlainMsg> decode_secure_data(const protocol::OuterFrame::Data& data,
                                                    const crypto::SessionKeys& keys) {
  base::Bytes plaintext;
  return decode_secure_data(data, keys, plaintext);
}

}  // namespace velomink::relay::secure
