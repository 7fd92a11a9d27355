// Acknowledgements, snapshot requests, input and resize records.
#include "protocol/terminal/wire.hpp"

#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {

VM_TERMINAL_CONTROL_KIND_RECORDS(VM_PROTOCOL_EXPORT_KIND_RECORD)

}  // namespace velomink::protocol
