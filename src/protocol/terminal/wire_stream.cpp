// The wrapper of a further terminal stream and its messages.
#include "protocol/terminal/wire.hpp"

#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {

VM_TERMINAL_STREAM_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)
VM_TERMINAL_STREAM_PART_RECORDS(VM_PROTOCOL_EXPORT_PART_RECORD)

}  // namespace velomink::protocol
