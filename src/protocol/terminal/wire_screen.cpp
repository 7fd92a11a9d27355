// Snapshots and patches, with the rows, colours and attributes they carry.
#include "protocol/terminal/wire.hpp"

#include "protocol/terminal/codec.hpp"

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
