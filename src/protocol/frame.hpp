#pragma once
// The relay frame: exactly one OuterFrame per WebSocket binary message. The relay sees what
// stands here (rooms, roles, public keys, proofs, salts; for sealed traffic the direction,
// sequence number, nonce and ciphertext), never the content of a message.
//
// Stable entry points: encode_frame() and decode_frame(). Both are pure functions of their
// input. decode_frame() reads one frame from the start of its input and ignores what follows.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/bytes.hpp"
#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"

namespace velomink::protocol {

using base::Bytes;
using base::ByteView;
using msgpack::DecodeError;
using msgpack::DecodeResult;
using msgpack::EncodeError;
using msgpack::EncodeResult;

using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

enum class Role : std::uint8_t { Cli, App };
enum class Direction : std::uint8_t { CliToApp, AppToCli };
enum class AppJoinIntent : std::uint8_t { Resume, Takeover };

enum class RelayErrorCode : std::uint8_t {
  InvalidRoomId,
  ServerAtCapacity,
  JoinTimeout,
  FrameTooLarge,
  InvalidJoin,
  JoinRoomRoleMismatch,
  PeerNotRegistered,
  AdmissionRejected,
  JoinNotificationFailed,
  HeartbeatTimeout,
  RateLimited,
  RoomExpired,
  AppSessionTaken,
};

// Each code's wire name and whether the relay means it as worth retrying, in the enum's order:
// the codec's names and the reports' retryable flags both come from here.
struct RelayErrorCodeInfo {
  std::string_view name;
  bool retryable = false;
  bool operator==(const RelayErrorCodeInfo&) const = default;
};
inline constexpr std::array<RelayErrorCodeInfo, 13> kRelayErrorCodes{{
    {"invalid_room_id", false},
    {"server_at_capacity", true},
    {"join_timeout", true},
    {"frame_too_large", false},
    {"invalid_join", false},
    {"join_room_role_mismatch", false},
    {"peer_not_registered", false},
    {"admission_rejected", false},
    {"join_notification_failed", true},
    {"heartbeat_timeout", true},
    {"rate_limited", true},
    {"room_expired", false},
    {"app_session_taken", false},
}};
static_assert(kRelayErrorCodes.size() ==
                  static_cast<std::size_t>(RelayErrorCode::AppSessionTaken) + 1,
              "one row per code");
constexpr const RelayErrorCodeInfo& code_info(RelayErrorCode code) {
  return kRelayErrorCodes[static_cast<std::size_t>(code)];
}

// The relay's error code is read leniently: a code the program does not know (a newer relay's)
// reads as no code rather than making the frame unreadable. Only a value that cannot be read at
// all (truncated, 0xc1, too deep) fails.
struct LenientRelayErrorCodeCodec {
  using Value = std::optional<RelayErrorCode>;
  static std::string expecting() { return "option"; }
  template <class S>
  static void write(msgpack::Writer<S>& w, const Value& v);
  static DecodeResult<Value> read(msgpack::Reader& r);
  static DecodeResult<Value> read_buffered(msgpack::BufferedRef v);
  static DecodeResult<Value> from_byte(std::uint8_t b);
};

// The frame kinds in wire index order: X(name, record of OuterFrame). The names and
// OuterFrame::Variant are made from this one list.
// clang-format off
#define VM_OUTER_FRAME_KINDS(X)    \
  X("join", Join)                  \
  X("join_accepted", JoinAccepted) \
  X("peer_joined", PeerJoined)     \
  X("peer_left", PeerLeft)         \
  X("data", Data)                  \
  X("ack", Ack)                    \
  X("evicted", Evicted)            \
  X("ping", Ping)                  \
  X("pong", Pong)                  \
  X("error", Error)
// clang-format on

struct OuterFrame {
  // Sent by the end that enters a room.
  struct Join {
    std::string room_id;
    Role role = Role::Cli;
    Key32 device_pubkey{};
    std::optional<Key32> pairing_token_proof;
    std::optional<Key32> relay_admission;
    std::optional<Key32> connection_salt;
    bool supports_join_accepted = false;
    AppJoinIntent app_join_intent = AppJoinIntent::Resume;
    bool operator==(const Join&) const = default;
  };
  struct JoinAccepted : msgpack::UnitVariant {};
  // The relay announces the other end of the room.
  struct PeerJoined {
    Role role = Role::Cli;
    Key32 device_pubkey{};
    std::optional<Key32> pairing_token_proof;
    std::optional<Key32> connection_salt;
    bool operator==(const PeerJoined&) const = default;
  };
  struct PeerLeft {
    Role role = Role::Cli;
    bool operator==(const PeerLeft&) const = default;
  };
  // One sealed message.
  struct Data {
    std::string room_id;
    Direction direction = Direction::CliToApp;
    std::uint64_t seq = 0;
    Nonce12 nonce{};
    Bytes ciphertext;
    bool operator==(const Data&) const = default;
  };
  struct Ack {
    std::string room_id;
    Direction direction = Direction::CliToApp;
    std::uint64_t seq = 0;
    bool operator==(const Ack&) const = default;
  };
  struct Evicted : msgpack::UnitVariant {};
  struct Ping : msgpack::UnitVariant {};
  struct Pong : msgpack::UnitVariant {};
  // Sent by the relay; `code` is left out when absent.
  struct Error {
    std::string message;
    std::optional<RelayErrorCode> code;
    bool operator==(const Error&) const = default;
  };

  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_OUTER_FRAME_KINDS);
  Variant value;

  bool operator==(const OuterFrame&) const = default;

  // The variant index (also its number on the wire) and wire name.
  std::size_t index() const { return value.index(); }
  std::string_view kind_name() const;
  template <class A>
  bool is() const {
    return std::holds_alternative<A>(value);
  }
  template <class A>
  const A* get_if() const {
    return std::get_if<A>(&value);
  }
};

template <>
struct msgpack::RecordTraits<OuterFrame::Join> {
  static constexpr auto spec() {
    using S = OuterFrame::Join;
    namespace mp = msgpack;
    return mp::struct_variant<S>(
        "OuterFrame::Join", mp::field<&S::room_id>("room_id"), mp::field<&S::role>("role"),
        mp::field<&S::device_pubkey>("device_pubkey"),
        mp::field<&S::pairing_token_proof>("pairing_token_proof"),
        mp::field<&S::relay_admission>("relay_admission").defaulted(),
        mp::field<&S::connection_salt>("connection_salt").defaulted(),
        mp::field<&S::supports_join_accepted>("supports_join_accepted").defaulted(),
        mp::field<&S::app_join_intent>("app_join_intent").defaulted());
  }
};
template <>
struct msgpack::RecordTraits<OuterFrame::PeerJoined> {
  static constexpr auto spec() {
    using S = OuterFrame::PeerJoined;
    namespace mp = msgpack;
    return mp::struct_variant<S>("OuterFrame::PeerJoined", mp::field<&S::role>("role"),
                                 mp::field<&S::device_pubkey>("device_pubkey"),
                                 mp::field<&S::pairing_token_proof>("pairing_token_proof"),
                                 mp::field<&S::connection_salt>("connection_salt").defaulted());
  }
};
template <>
struct msgpack::RecordTraits<OuterFrame::PeerLeft> {
  static constexpr auto spec() {
    using S = OuterFrame::PeerLeft;
    return msgpack::struct_variant<S>("OuterFrame::PeerLeft", msgpack::field<&S::role>("role"));
  }
};
template <>
struct msgpack::RecordTraits<OuterFrame::Data> {
  static constexpr auto spec() {
    using S = OuterFrame::Data;
    namespace mp = msgpack;
    return mp::struct_variant<S>("OuterFrame::Data", mp::field<&S::room_id>("room_id"),
                                 mp::field<&S::direction>("direction"), mp::field<&S::seq>("seq"),
                                 mp::field<&S::nonce>("nonce"),
                                 mp::field<&S::ciphertext>("ciphertext"));
  }
};
template <>
struct msgpack::RecordTraits<OuterFrame::Ack> {
  static constexpr auto spec() {
    using S = OuterFrame::Ack;
    namespace mp = msgpack;
    return mp::struct_variant<S>("OuterFrame::Ack", mp::field<&S::room_id>("room_id"),
                                 mp::field<&S::direction>("direction"), mp::field<&S::seq>("seq"));
  }
};
template <>
struct msgpack::RecordTraits<OuterFrame::Error> {
  static constexpr auto spec() {
    using S = OuterFrame::Error;
    namespace mp = msgpack;
    return mp::struct_variant<S>(
        "OuterFrame::Error", mp::field<&S::message>("message"),
        mp::field<&S::code, LenientRelayErrorCodeCodec>("code").omit_when_absent());
  }
};

// Encodes one frame into a new byte vector (records as named maps, byte vectors as bin,
// fixed-size byte arrays as integer arrays). Fails only for a text or byte vector of 2^32 bytes
// or more.
EncodeResult<Bytes> encode_frame(const OuterFrame& frame);
// Decodes the frame at the start of `input` (nesting budget 1024); bytes after it are ignored.
DecodeResult<OuterFrame> decode_frame(std::span<const std::uint8_t> input);

// Writes the start of a `data` frame exactly as encode_frame writes it: everything before the
// ciphertext's bytes, the byte vector's header included. The whole frame is this followed by
// the `ciphertext_len` bytes, so a sealer can put the ciphertext straight behind it without
// building an OuterFrame (a ciphertext is never empty: it carries at least its tag).
template <class S>
void write_data_frame_head(msgpack::Writer<S>& w, std::string_view room_id, Direction direction,
                           std::uint64_t seq, const Nonce12& nonce, std::size_t ciphertext_len);

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {
template <>
struct EnumTraits<Role> {
  static constexpr std::string_view name = "Role";
  static constexpr std::array<std::string_view, 2> variants{"cli", "app"};
};
template <>
struct EnumTraits<Direction> {
  static constexpr std::string_view name = "Direction";
  static constexpr std::array<std::string_view, 2> variants{"cli_to_app", "app_to_cli"};
};
template <>
struct EnumTraits<AppJoinIntent> {
  static constexpr std::string_view name = "AppJoinIntent";
  static constexpr std::array<std::string_view, 2> variants{"resume", "takeover"};
};
template <>
struct EnumTraits<RelayErrorCode> {
  static constexpr std::string_view name = "RelayErrorCode";
  static constexpr std::array<std::string_view, kRelayErrorCodes.size()> variants = [] {
    std::array<std::string_view, kRelayErrorCodes.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kRelayErrorCodes[i].name;
    return names;
  }();
};
template <>
struct EnumTraits<OuterFrame> {
  static constexpr std::string_view name = "OuterFrame";
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_OUTER_FRAME_KINDS(VM_PROTOCOL_KIND_NAME)});
};
}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {
template <class S>
void write_data_frame_head(msgpack::Writer<S>& w, std::string_view room_id, Direction direction,
                           std::uint64_t seq, const Nonce12& nonce, std::size_t ciphertext_len) {
  using D = OuterFrame::Data;
  constexpr auto fields = msgpack::record_spec<D>().fields;
  static_assert(std::tuple_size_v<decltype(fields)> == 5);
  w.variant_header(msgpack::EnumTraits<OuterFrame>::variants[4]);
  w.record_header(5);
  w.key(std::get<0>(fields).key);
  w.str(room_id);
  w.key(std::get<1>(fields).key);
  msgpack::write(w, direction);
  w.key(std::get<2>(fields).key);
  msgpack::write(w, seq);
  w.key(std::get<3>(fields).key);
  msgpack::write(w, nonce);
  w.key(std::get<4>(fields).key);
  if (ciphertext_len == 0)
    w.array_header(0);  // the empty byte vector's form, and nothing follows
  else
    w.bin_header(ciphertext_len);
}

template <class S>
void LenientRelayErrorCodeCodec::write(msgpack::Writer<S>& w, const Value& v) {
  if (v)
    msgpack::Codec<RelayErrorCode>::write(w, *v);
  else
    w.nil();
}
}  // namespace velomink::protocol
