// The terminal records' codecs, exported family by family: the wrapper of a further terminal
// stream and its messages; snapshots and patches with the rows, colours and attributes they carry;
// transcript requests, chunks and entries; acknowledgements, snapshot requests, input and resize.
#include "protocol/terminal/wire.hpp"

#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {

VM_TERMINAL_STREAM_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)
VM_TERMINAL_STREAM_PART_RECORDS(VM_PROTOCOL_EXPORT_PART_RECORD)

}  // namespace velomink::protocol

namespace velomink::protocol {

namespace mp = msgpack;

VM_TERMINAL_SCREEN_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)
VM_TERMINAL_SCREEN_PART_RECORDS(VM_PROTOCOL_EXPORT_PART_RECORD)

void encoded_size(mp::Writer<mp::CountSink>& counter, const TerminalSnapshotV2& v) {
  mp::Codec<TerminalSnapshotV2>::write(counter, v);
}
void encoded_size(mp::Writer<mp::CountSink>& counter, const TerminalPatchV2& v) {
  mp::Codec<TerminalPatchV2>::write(counter, v);
}

}  // namespace velomink::protocol

namespace velomink::protocol {

VM_TERMINAL_TRANSCRIPT_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)
VM_TERMINAL_TRANSCRIPT_PART_RECORDS(VM_PROTOCOL_EXPORT_PART_RECORD)

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

DecodeResult<protocol::TerminalTranscriptFrameFragmentV2>
Codec<protocol::TerminalTranscriptFrameFragmentV2>::checked(DecodeResult<T> f) {
  if (f && f->fragment_index >= f->fragment_count)
    return decode_fail(DecodeError::custom("invalid transcript fragment coordinates"));
  return f;
}

}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

VM_TERMINAL_CONTROL_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)

}  // namespace velomink::protocol
