// The reader of workspace requests (the writers are in request_write.cpp).
#include "protocol/workspace/request.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

mp::DecodeResult<WorkspaceRequestEnvelope> WorkspaceRequestEnvelope::read_map(mp::Reader& r) {
  return mp::read<WorkspaceRequestEnvelope>(r);
}

}  // namespace velomink::protocol
