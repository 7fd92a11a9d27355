#include "protocol/terminal/wire.hpp"

#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(TerminalSnapshotV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(TerminalPatchV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(RenderAckV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(RequestSnapshotV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(InputEventV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(InputAckV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(ResizeEventV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(ResizeAckV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(TerminalStreamV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(RequestTranscriptV2)
VM_PROTOCOL_DEFINE_SERIALIZE_VARIANT(TranscriptChunkV2)

void encoded_size(mp::Writer<mp::CountSink>& counter, const TerminalSnapshotV2& v) {
  mp::Codec<TerminalSnapshotV2>::write(counter, v);
}
void encoded_size(mp::Writer<mp::CountSink>& counter, const TerminalPatchV2& v) {
  mp::Codec<TerminalPatchV2>::write(counter, v);
}

template std::expected<TerminalSnapshotV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalPatchV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<RenderAckV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<RequestSnapshotV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<InputEventV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<InputAckV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<ResizeEventV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<ResizeAckV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalStreamV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalStreamMessageV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<RequestTranscriptV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TranscriptChunkV2, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalRow, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<PatchOp, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalColor, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<CursorState, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<PaletteState, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalModes, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<CellAttr, mp::DecodeError> deserialize(mp::Reader&);
template std::expected<TerminalTranscriptEntryV2, mp::DecodeError> deserialize(mp::Reader&);
template mp::DecodeStatus deserialize_into(mp::Reader&, TerminalSnapshotV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, TerminalPatchV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, RenderAckV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, RequestSnapshotV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, InputEventV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, InputAckV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, ResizeEventV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, ResizeAckV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, TerminalStreamV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, RequestTranscriptV2&);
template mp::DecodeStatus deserialize_into(mp::Reader&, TranscriptChunkV2&);

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

DecodeResult<protocol::TerminalTranscriptFrameFragmentV2>
Codec<protocol::TerminalTranscriptFrameFragmentV2>::checked(DecodeResult<T> f) {
  if (f && f->fragment_index >= f->fragment_count)
    return decode_fail(DecodeError::custom("invalid transcript fragment coordinates"));
  return f;
}

}  // namespace velomink::protocol::msgpack
