#pragma once
// Per-kind entry points of the terminal stream records, for the end-to-end message set and the
// terminal mirror: for every record that a message kind carries, one function writes it under
// a given kind name, the same function over a counting writer counts it, and deserialize<T>
// (declared in protocol/session.hpp) reads it.
//
//   serialize_variant(w, "terminal_patch_v2", patch);   // 0x81, the name, the patch map
//   serialize_variant(w, "patch", patch);               // the same inside a stream message
//   auto p = deserialize<TerminalPatchV2>(reader);      // map, array or bin form
//
// Explicitly instantiated for Writer<VecSink> and Writer<CountSink> (wire.cpp). Include
// "protocol/msgpack/msgpack.hpp" to construct writers and readers.

#include <string_view>

#include "protocol/session.hpp"
#include "protocol/terminal/records.hpp"

namespace velomink::protocol {

// 0x81, `kind` as text, then the record: the kinds of the end-to-end message set
// ("terminal_snapshot_v2", ...) and of the stream message ("snapshot", ...) go through here.
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const TerminalSnapshotV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const TerminalPatchV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const RenderAckV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const RequestSnapshotV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const InputEventV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const InputAckV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const ResizeEventV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const ResizeAckV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const TerminalStreamV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const RequestTranscriptV2& v);
template <class S>
void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const TranscriptChunkV2& v);

// Add the exact length of the record alone (no kind entry around it) to the counter.
void encoded_size(msgpack::Writer<msgpack::CountSink>& counter, const TerminalSnapshotV2& v);
void encoded_size(msgpack::Writer<msgpack::CountSink>& counter, const TerminalPatchV2& v);

// deserialize<T> (declared in protocol/session.hpp) for the records of the message kinds and
// the stream message, and for the nested records a caller may read alone.
extern template std::expected<TerminalSnapshotV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalPatchV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<RenderAckV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<RequestSnapshotV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<InputEventV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<InputAckV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<ResizeEventV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<ResizeAckV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalStreamV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalStreamMessageV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<RequestTranscriptV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TranscriptChunkV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalRow, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<PatchOp, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalColor, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<CursorState, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<PaletteState, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalModes, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<CellAttr, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<TerminalTranscriptEntryV2, msgpack::DecodeError> deserialize(msgpack::Reader&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, TerminalSnapshotV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, TerminalPatchV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, RenderAckV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, RequestSnapshotV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, InputEventV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, InputAckV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, ResizeEventV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, ResizeAckV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, TerminalStreamV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, RequestTranscriptV2&);
extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, TranscriptChunkV2&);

}  // namespace velomink::protocol
