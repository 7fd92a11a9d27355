#pragma once
// Per-kind entry points of the terminal stream records, for the end-to-end message set and the
// terminal mirror: for every record that a message kind carries, one function writes it under
// a given kind name, the same function over a counting writer counts it, and deserialize<T>
// (declared in protocol/msgpack/kind_list.hpp) reads it.
//
//   serialize_variant(w, "terminal_patch_v2", patch);   // 0x81, the name, the patch map
//   serialize_variant(w, "patch", patch);               // the same inside a stream message
//   auto p = deserialize<TerminalPatchV2>(reader);      // map, array or bin form
//
// Explicitly instantiated for Writer<VecSink> and Writer<CountSink> (wire.cpp). Include
// "protocol/msgpack/msgpack.hpp" to construct writers and readers.

#include <string_view>

#include "protocol/msgpack/kind_list.hpp"
#include "protocol/terminal/records.hpp"

namespace velomink::protocol {

// The records of the message kinds, by family, X(Record); wire.cpp exports them all (in a unit
// per family, the families repeated each other's instantiations and the library built slower).
// serialize_variant writes 0x81, `kind` as text, then the record: the kinds of the end-to-end
// message set ("terminal_snapshot_v2", ...) and of the stream message ("snapshot", ...) go
// through it.
#define VM_TERMINAL_SCREEN_KIND_RECORDS(X) X(TerminalSnapshotV2) X(TerminalPatchV2)
// clang-format off
#define VM_TERMINAL_CONTROL_KIND_RECORDS(X) \
  X(RenderAckV2)                            \
  X(RequestSnapshotV2)                      \
  X(InputEventV2)                           \
  X(InputAckV2)                             \
  X(ResizeEventV2)                          \
  X(ResizeAckV2)
// clang-format on
#define VM_TERMINAL_STREAM_KIND_RECORDS(X) X(TerminalStreamV2)
#define VM_TERMINAL_TRANSCRIPT_KIND_RECORDS(X) X(RequestTranscriptV2) X(TranscriptChunkV2)

// The nested records a caller may read alone with deserialize<T>, by the same families.
// clang-format off
#define VM_TERMINAL_SCREEN_PART_RECORDS(X) \
  X(TerminalRow)                           \
  X(PatchOp)                               \
  X(TerminalColor)                         \
  X(CursorState)                           \
  X(PaletteState)                          \
  X(TerminalModes)                         \
  X(CellAttr)
// clang-format on
#define VM_TERMINAL_STREAM_PART_RECORDS(X) X(TerminalStreamMessageV2)
#define VM_TERMINAL_TRANSCRIPT_PART_RECORDS(X) X(TerminalTranscriptEntryV2)

// clang-format off
#define VM_TERMINAL_KIND_RECORDS(X)      \
  VM_TERMINAL_SCREEN_KIND_RECORDS(X)     \
  VM_TERMINAL_CONTROL_KIND_RECORDS(X)    \
  VM_TERMINAL_STREAM_KIND_RECORDS(X)     \
  VM_TERMINAL_TRANSCRIPT_KIND_RECORDS(X)
// clang-format on
// clang-format off
#define VM_TERMINAL_PART_RECORDS(X)      \
  VM_TERMINAL_SCREEN_PART_RECORDS(X)     \
  VM_TERMINAL_STREAM_PART_RECORDS(X)     \
  VM_TERMINAL_TRANSCRIPT_PART_RECORDS(X)
// clang-format on

VM_TERMINAL_KIND_RECORDS(VM_PROTOCOL_DECLARE_KIND_RECORD)
VM_TERMINAL_PART_RECORDS(VM_PROTOCOL_DECLARE_PART_RECORD)

// Add the exact length of the record alone (no kind entry around it) to the counter.
void encoded_size(msgpack::Writer<msgpack::CountSink>& counter, const TerminalSnapshotV2& v);
void encoded_size(msgpack::Writer<msgpack::CountSink>& counter, const TerminalPatchV2& v);

}  // namespace velomink::protocol
