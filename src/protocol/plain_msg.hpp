#pragma once
// PlainMsg: the one end-to-end message type between the program and the app. Each message is
// written alone, optionally compressed, sealed and carried as the ciphertext of one relay data
// frame; the sealing binds the message's kind name into its associated data.
//
// Wire form: a one-entry map {kind name: content} (0x81, the name as a fixstr, the content),
// except heartbeat, which is the bare name "heartbeat" (ten bytes) in every writer
// configuration. process_exit carries {"code": i32 or nil}. The kind index (the position in
// kPlainMsgKindNames) is fixed: it is also the kind's number on the wire and the index of the
// tables that the secure channel and the relay session keep per kind.
//
// Entry points:
//   serialize(msg) -> bytes               (named maps, byte vectors as bin)
//   serialize(writer, msg)                (appends to a VecWriter / adds to a CountWriter)
//   decode_plain_msg(bytes) -> PlainMsg | DecodeError (exact text; bytes after the message
//                                          are not examined)
//   plain_msg_encoded_len (protocol/encoded_len.hpp)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"
#include "protocol/session.hpp"
#include "protocol/terminal/records.hpp"
#include "protocol/workspace/event.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::protocol {

// The kinds in index order: X(enumerator, kind name, content). ProcessExit and Heartbeat are
// PlainMsg's own records.
// clang-format off
#define VM_PLAIN_MSG_KINDS(X)                                           \
  X(HelloV2, "hello_v2", HelloV2)                                       \
  X(HelloAckV2, "hello_ack_v2", HelloAckV2)                             \
  X(ProtocolRejectV2, "protocol_reject_v2", ProtocolRejectV2)           \
  X(ResumeV2, "resume_v2", ResumeV2)                                    \
  X(ResumeAcceptedV2, "resume_accepted_v2", ResumeAcceptedV2)           \
  X(ProcessExit, "process_exit", ProcessExit)                           \
  X(TerminalSnapshotV2, "terminal_snapshot_v2", TerminalSnapshotV2)     \
  X(TerminalPatchV2, "terminal_patch_v2", TerminalPatchV2)              \
  X(RenderAckV2, "render_ack_v2", RenderAckV2)                          \
  X(RequestSnapshotV2, "request_snapshot_v2", RequestSnapshotV2)        \
  X(RequestTranscriptV2, "request_transcript_v2", RequestTranscriptV2)  \
  X(TranscriptChunkV2, "transcript_chunk_v2", TranscriptChunkV2)        \
  X(InputEventV2, "input_event_v2", InputEventV2)                       \
  X(InputAckV2, "input_ack_v2", InputAckV2)                             \
  X(ResizeEventV2, "resize_event_v2", ResizeEventV2)                    \
  X(ResizeAckV2, "resize_ack_v2", ResizeAckV2)                          \
  X(TerminalStreamV2, "terminal_stream_v2", TerminalStreamV2)           \
  X(Heartbeat, "heartbeat", Heartbeat)                                  \
  X(CliStatus, "cli_status", CliStatus)                                 \
  X(CliMetadata, "cli_metadata", CliMetadata)                           \
  X(WorkspaceRequest, "workspace_request", WorkspaceRequestEnvelope)    \
  X(WorkspaceResponse, "workspace_response", WorkspaceResponseEnvelope) \
  X(WorkspaceEvent, "workspace_event", WorkspaceEventEnvelope)
// clang-format on

#define VM_PLAIN_MSG_KIND_ENUMERATOR(e, name, T) e,
#define VM_PLAIN_MSG_KIND_NAME(e, name, T) name,
#define VM_PLAIN_MSG_KIND_TYPE(e, name, T) , T

// The kind names in index order.
inline constexpr auto kPlainMsgKindNames =
    std::to_array<std::string_view>({VM_PLAIN_MSG_KINDS(VM_PLAIN_MSG_KIND_NAME)});

enum class PlainMsgKind : std::uint8_t { VM_PLAIN_MSG_KINDS(VM_PLAIN_MSG_KIND_ENUMERATOR) };
inline constexpr std::size_t kPlainMsgKindCount = kPlainMsgKindNames.size();

constexpr std::string_view wire_name(PlainMsgKind k) {
  return kPlainMsgKindNames[static_cast<std::size_t>(k)];
}

struct PlainMsg {
  // The child program ended; no code when it was killed by a signal.
  struct ProcessExit {
    std::optional<std::int32_t> code;
    bool operator==(const ProcessExit&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };

  // In kind index order.
  using Variant = detail::variant_after_void<void VM_PLAIN_MSG_KINDS(VM_PLAIN_MSG_KIND_TYPE)>::type;
  static_assert(std::variant_size_v<Variant> == kPlainMsgKindCount);

  Variant value;

  bool operator==(const PlainMsg&) const = default;

  [[nodiscard]] PlainMsgKind kind() const { return static_cast<PlainMsgKind>(value.index()); }
  [[nodiscard]] std::string_view kind_name() const { return kPlainMsgKindNames[value.index()]; }
  template <class A>
  [[nodiscard]] const A* get_if() const {
    return std::get_if<A>(&value);
  }
};

template <>
struct msgpack::RecordTraits<PlainMsg::ProcessExit> {
  static constexpr auto spec() {
    using S = PlainMsg::ProcessExit;
    return msgpack::struct_variant<S>("PlainMsg::ProcessExit", msgpack::field<&S::code>("code"));
  }
};

// Appends the message (named maps or, with the writer's named keys off, positional arrays; byte
// vectors as bin). Over a CountWriter it adds exactly the number of bytes it would write. A
// writer fails only for a list, text or byte vector of 2^32 elements or more; the failure is
// kept in the writer.
void serialize(msgpack::VecWriter& w, const PlainMsg& msg);
void serialize(msgpack::CountWriter& w, const PlainMsg& msg);
// The message's bytes in one exactly sized buffer.
msgpack::EncodeResult<base::Bytes> serialize(const PlainMsg& msg);

// Reads one message from the start of `input` (nesting budget 1024). Bytes after the message
// are not examined.
msgpack::DecodeResult<PlainMsg> decode_plain_msg(std::span<const std::uint8_t> input);

}  // namespace velomink::protocol
