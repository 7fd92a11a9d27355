#pragma once
// A sealed session: end-to-end messages in, relay data frames out, and back.
//
// Sealing writes the message, compresses it when the session says so, checks by exact
// prediction that the finished frame fits the caller's limit before any cryptography, seals it
// under the next sequence number of its direction and checks that the encoded frame has the
// predicted length. Opening checks the direction, the sequence number and the nonce, finds the
// message kind by trial (the kind is never sent in clear) and tolerates a bounded number of
// unreadable frames only until the first frame of a direction has opened.
//
// Not thread-safe: the relay session keeps one instance for sealing and one for opening, each
// behind its own mutex, held around one encode_wire() or decode() call.
//
// A nonce is its direction's prefix and the sequence number, so a key's counters must never
// start again: a second frame sealed under the same key and number would give away both
// plaintexts and let anyone forge tags. A session therefore cannot be copied or assigned, and
// takes new keys only through rekey(), which refuses every key it has held before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "protocol/frame.hpp"
#include "protocol/plain_msg.hpp"

namespace velomink::relay::secure {

// The order in which opening tries the kind names: the most frequent kinds first, so that the
// common frame costs one tag check.
extern const std::array<protocol::PlainMsgKind, protocol::kPlainMsgKindCount> kKindTrialOrder;

// Frames of a direction dropped silently before its first frame opens; the next one fails.
inline constexpr std::uint32_t kMaxSilentDrops = 128;

// The counters of a session, one slot per direction (indexed by crypto::Direction).
struct SecureCounters {
  std::array<std::uint64_t, 2> send_seq{1, 1};  // the next sealed frame's sequence number
  std::array<std::uint64_t, 2> recv_seq{1, 1};  // the lowest sequence number still accepted
  std::array<std::uint32_t, 2> dropped{0, 0};   // frames dropped silently so far
  std::array<bool, 2> opened_any{false, false};
  bool operator==(const SecureCounters&) const = default;
};

class SecureSession {
 public:
  // `local` is the end this session runs at; it opens only frames sent by the other end
  // (the program: app_to_cli). Fresh counters: sequence numbers 1, nothing dropped or opened,
  // compression off.
  SecureSession(std::string room_id, crypto::SessionKeys keys,
                protocol::Role local = protocol::Role::Cli, SecureCounters counters = {});
  SecureSession(const SecureSession&) = delete;
  SecureSession& operator=(const SecureSession&) = delete;

  // Starts over under `keys`: fresh counters (sequence numbers 1, nothing dropped or opened) and
  // compression off, for the same room. Refused, with nothing changed, when either direction's
  // key is one this session has held before (the keys in use included): its sequence numbers
  // may already have been used.
  [[nodiscard]] base::Status rekey(const crypto::SessionKeys& keys);
  // Whether either direction's key of `keys` is one this session has held.
  [[nodiscard]] bool has_held(const crypto::SessionKeys& keys) const;

  // Whether sealed payloads are compressed (switched on when the app offers compression).
  void set_compress(bool on) { compress_ = on; }
  [[nodiscard]] bool compress() const { return compress_; }
  [[nodiscard]] const SecureCounters& counters() const { return counters_; }
  [[nodiscard]] const std::string& room_id() const { return room_id_; }
  [[nodiscard]] const crypto::SessionKeys& keys() const { return keys_; }

  // The encoded data frame carrying `msg`, sealed in `direction` under the next sequence
  // number, ready to be sent as one WebSocket message. A frame predicted to exceed
  // `max_frame_bytes` is refused before sealing and uses up no sequence number; once sealed,
  // the number is used whatever follows. A message that cannot be encoded and a refused size
  // are errors of kind Unsendable.
  [[nodiscard]] base::Result<base::Bytes> encode_wire(protocol::Direction direction,
                                                      const protocol::PlainMsg& msg,
                                                      std::size_t max_frame_bytes);

  // Nothing for a frame that is not `data` or that was dropped silently; else the opened
  // message or an error. A frame in the wrong direction, a stale sequence number or a frame
  // that does not open is dropped silently while no frame of its direction has opened yet
  // and fewer than kMaxSilentDrops were dropped; after that each one is an error.
  [[nodiscard]] base::Result<std::optional<protocol::PlainMsg>> decode(
      const protocol::OuterFrame& frame);

 private:
  std::string room_id_;
  crypto::SessionKeys keys_;
  protocol::Direction accepted_;
  SecureCounters counters_;
  // SHA-256 of every direction key this session has held, the current ones included.
  std::vector<crypto::Bytes32> held_;
  void remember(const crypto::SessionKeys& keys);
  // The rest of encode_wire for a frame whose predicted length leaves no buffer to seal into.
  base::Result<base::Bytes> seal_unplaceable(protocol::Direction direction,
                                             const protocol::PlainMsg& msg, base::ByteView payload,
                                             std::uint64_t seq, std::size_t predicted);

  bool compress_ = false;
  // Buffers kept from message to message: the message being sealed, its compressed form, and
  // the plaintext of the frame being opened.
  base::Bytes message_;
  base::Bytes compressed_;
  base::Bytes plaintext_;
};

// The keys a relay session seals and opens under, and every key set it accepted before them.
// The program's connection salt is fixed for a run, so a relay that recorded an app's join can
// play it again and the join would yield that app's old keys: a set accepted once is never
// taken again.
class SessionKeyRing {
 public:
  explicit SessionKeyRing(const crypto::SessionKeys& first);

  [[nodiscard]] const crypto::SessionKeys& current() const { return current_; }

  enum class Admission : std::uint8_t {
    InUse,  // the keys in use: nothing changes
    Fresh,  // never seen in this run: now the keys in use
    Used,   // accepted earlier in this run and replaced since: refused, nothing changes
  };
  Admission admit(const crypto::SessionKeys& keys);

 private:
  crypto::SessionKeys current_;
  std::vector<crypto::Bytes32> accepted_;  // SHA-256 of each set's two keys
};

// Opens one data frame with the session keys: the nonce must be the one of its direction and
// sequence number; the kinds are tried in kKindTrialOrder against the frame's own room id, and
// a payload is taken only when it decodes as the kind it opened under.
[[nodiscard]] base::Result<protocol::PlainMsg> decode_secure_data(
    const protocol::OuterFrame::Data& data, const crypto::SessionKeys& keys);
// The same, opening into `plaintext` (a buffer the caller keeps, so that a stream of frames is
// opened without allocating one per frame).
[[nodiscard]] base::Result<protocol::PlainMsg> decode_secure_data(
    const protocol::OuterFrame::Data& data, const crypto::SessionKeys& keys,
    base::Bytes& plaintext);

// The same, putting the message into `out` (a place the caller holds it in, so that it is not
// moved there afterwards).
[[nodiscard]] base::Status open_secure_data(const protocol::OuterFrame::Data& data,
                                            const crypto::SessionKeys& keys, base::Bytes& plaintext,
                                            std::optional<protocol::PlainMsg>& out);

}  // namespace velomink::relay::secure
