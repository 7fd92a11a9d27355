// Transcript requests, chunks and entries.
#include "protocol/terminal/wire.hpp"

#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {

VM_TERMINAL_TRANSCRIPT_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)
VM_TERMINAL_TRANSCRIPT_PART_RECORDS(VM_PROTOCOL_EXPORT_PART_RECORD)

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

DecodeResult<protocol::TerminalTranscriptFrameFragmentV2>
Codec<protocol::TerminalTranscriptFrameFragmentV2>::checked(DecodeResult<T> f) {
  // Indexes count from 0, so index 2 of 3 passes and 3 of 3 fails; a count of 0 refuses even index
  // 0. An f that already holds an error skips the test and is returned unchanged.
  if (f && f->fragment_index >= f->fragment_count)
    return decode_fail(DecodeError::custom("invalid transcript fragment coordinates"));
  return f;
}

}  // namespace velomink::protocol::msgpack
