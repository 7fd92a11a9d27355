// The writers, counters and reader of workspace requests.
#include "protocol/workspace/request.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

std::string_view WorkspaceRequest::op_name() const {
  // The variant index doubles as the table position: a Cancel holds index 1 and gives "cancel".
  return mp::AdjacentEnumTraits<WorkspaceRequest>::variants[value.index()];
}

namespace {
// Emits one key and its value but no map header, so the caller must already have opened a map that
// counts this entry.
template <class S>
void write_operation_entry(mp::Writer<S>& w, const WorkspaceRequest& op) {
  w.key("operation");
  AdjacentCodec<WorkspaceRequest>::write(w, op);
}
}  // namespace

void WorkspaceRequest::write(mp::VecWriter& w, const WorkspaceRequest& op) {
  write_operation_entry(w, op);
}
void WorkspaceRequest::write(mp::CountWriter& w, const WorkspaceRequest& op) {
  write_operation_entry(w, op);
}

// Takes the field list in RecordTraits, not write_operation_entry, so the key "operation" is
// spelled in both places and must stay equal.
void WorkspaceRequestEnvelope::write(mp::VecWriter& w, const WorkspaceRequestEnvelope& e) {
  mp::write(w, e);
}
void WorkspaceRequestEnvelope::write(mp::CountWriter& w, const WorkspaceRequestEnvelope& e) {
  mp::write(w, e);
}
std::size_t WorkspaceRequestEnvelope::encoded_size(const WorkspaceRequestEnvelope& e) {
  return mp::encoded_len(e);
}

}  // namespace velomink::protocol

namespace velomink::protocol {

namespace mp = msgpack;

// Reading uses that same field list, so a field changed there alters both directions.
mp::DecodeResult<WorkspaceRequestEnvelope> WorkspaceRequestEnvelope::read_map(mp::Reader& r) {
  return mp::read<WorkspaceRequestEnvelope>(r);
}

}  // namespace velomink::protocol
