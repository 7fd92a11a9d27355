/*
 * Binds the generic msgpack codec to workspace events. Both write overloads run the same
 * mp::write, so counting follows the same path as writing.
 */
#include "protocol/workspace/event.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

std::string_view WorkspaceEvent::kind_name() const {
  // Names and Variant alternatives expand from one list, so index 2 gives "shell_output".
  return mp::AdjacentEnumTraits<WorkspaceEvent>::variants[value.index()];
}

void WorkspaceEventEnvelope::write(mp::VecWriter& w, const WorkspaceEventEnvelope& e) {
  mp::write(w, e);
}
void WorkspaceEventEnvelope::write(mp::CountWriter& w, const WorkspaceEventEnvelope& e) {
  mp::write(w, e);
}
std::size_t WorkspaceEventEnvelope::encoded_size(const WorkspaceEventEnvelope& e) {
  return mp::encoded_len(e);
}
mp::DecodeResult<WorkspaceEventEnvelope> WorkspaceEventEnvelope::read_map(mp::Reader& r) {
  return mp::read<WorkspaceEventEnvelope>(r);
}

}  // namespace velomink::protocol
