// The reader of workspace responses (the writers are in response_write.cpp).
#include "protocol/workspace/response.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

mp::DecodeResult<WorkspaceResponseEnvelope> WorkspaceResponseEnvelope::read_map(mp::Reader& r) {
  return mp::read<WorkspaceResponseEnvelope>(r);
}

}  // namespace velomink::protocol
