// The writers, counters and reader of workspace responses.
#include "protocol/workspace/response.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

std::string_view WorkspaceResponse::kind_name() const {
  // The names and the variant's alternatives expand from the same kind list, so the index picks
  // the matching name: a DirectoryPage has index 1 and gives "directory".
  return mp::AdjacentEnumTraits<WorkspaceResponse>::variants[value.index()];
}

namespace {
template <class S>
void write_result_entry(mp::Writer<S>& w, const WorkspaceResult& result) {
  // This entry is written apart from the envelope's record, so the key must stay equal to the
  // "result" field name in its RecordTraits.
  w.key("result");
  mp::write(w, result);
}
}  // namespace

// Writes no map header, so the caller must already have written the 3-entry header, request_id and
// project_id.
void WorkspaceResponse::write(mp::VecWriter& w, const WorkspaceResult& result) {
  write_result_entry(w, result);
}
void WorkspaceResponse::write(mp::CountWriter& w, const WorkspaceResult& result) {
  write_result_entry(w, result);
}

void WorkspaceResponseEnvelope::write(mp::VecWriter& w, const WorkspaceResponseEnvelope& e) {
  mp::write(w, e);
}
void WorkspaceResponseEnvelope::write(mp::CountWriter& w, const WorkspaceResponseEnvelope& e) {
  mp::write(w, e);
}
std::size_t WorkspaceResponseEnvelope::encoded_size(const WorkspaceResponseEnvelope& e) {
  return mp::encoded_len(e);
}

// The record counters of the message byte counter: the records' own writers over its sink.
void directory_entry_encoded_len(const DirectoryEntry& e, mp::CountWriter& c) {
  mp::write(c, e);
}
void DatabaseObject::encoded_size(const DatabaseObject& o, mp::CountWriter& c) {
  mp::write(c, o);
}
void git_history_item_encoded_len(const GitHistoryItem& item, mp::CountWriter& c) {
  mp::write(c, item);
}
void shell_descriptor_encoded_len(const ShellDescriptor& d, mp::CountWriter& c) {
  // An absent exit_code still counts, as a nil, because its field is not marked omit_when_absent.
  mp::write(c, d);
}

}  // namespace velomink::protocol

namespace velomink::protocol {

namespace mp = msgpack;

mp::DecodeResult<WorkspaceResponseEnvelope> WorkspaceResponseEnvelope::read_map(mp::Reader& r) {
  // The record traits drive the whole nested read, down to the kind's payload.
  return mp::read<WorkspaceResponseEnvelope>(r);
}

}  // namespace velomink::protocol
