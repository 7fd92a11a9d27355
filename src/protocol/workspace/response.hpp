#pragma once
// Workspace responses: the program's answer to each workspace request.
//
// One response travels as the content of the end-to-end message "workspace_response": a
// WorkspaceResponseEnvelope (the request's id, the project id) around a WorkspaceResult, which
// is {"Ok": response} or {"Err": error}. A WorkspaceResponse is one of 15 kinds, tagged
// adjacently by "kind" (the name) and "value" (its payload record); the unit kind `ack` is
// {"kind": "ack"} without a value.
//
// Written form (the only one the program sends): the envelope is a 3-entry map; the kind comes
// before the value, so the program's own responses are read on the direct path. When "value"
// comes before "kind" it is buffered first and read by the buffered rules (an index key counts
// only as positive fixint, uint 8 or uint 64; a list must be an array; an array longer than
// the record fails with "N elements in sequence"). A FilePreview always takes that path for
// the fields beside its own "kind".
//
// Entry points for the end-to-end message writer and reader:
//   WorkspaceResponseEnvelope::write / encoded_size / read_map, and WorkspaceResponse::write
//   for the envelope's last entry; the record counters directory_entry_encoded_len,
//   DatabaseObject::encoded_size, git_history_item_encoded_len, shell_descriptor_encoded_len.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"
#include "protocol/workspace/response_git.hpp"
#include "protocol/workspace/response_records.hpp"

namespace velomink::protocol {

// What kind of failure a workspace error is; the wire name, never the index, is written.
enum class WorkspaceErrorCode : std::uint8_t {
  Unsupported,
  InvalidRequest,
  PermissionDenied,
  PathOutsideProject,
  NotFound,
  TooLarge,
  Binary,
  GitNotInstalled,
  NotGitRepository,
  Conflict,
  Timeout,
  Busy,
  Cancelled,
  Internal,
};

struct WorkspaceResponse;
struct WorkspaceResult;

}  // namespace velomink::protocol

// The response kinds in wire index order: X(name, record of WorkspaceResponse). The names and
// WorkspaceResponse::Variant are made from this one list.
// clang-format off
#define VM_WORKSPACE_RESPONSE_KINDS(X)     \
  X("capabilities", WorkspaceCapabilities) \
  X("directory", DirectoryPage)            \
  X("file_search", FileSearchPage)         \
  X("file", FilePreview)                   \
  X("git_summary", GitSummary)             \
  X("git_status", GitStatus)               \
  X("git_diff", ContentPage)               \
  X("git_history", GitHistoryPage)         \
  X("git_commit_detail", GitCommitDetail)  \
  X("git_refs", GitRefs)                   \
  X("git_mutation", GitMutationResult)     \
  X("shell_list", ShellList)               \
  X("shell_created", ShellCreated)         \
  X("shell_snapshot", ShellSnapshot)       \
  X("ack", Ack)
// clang-format on

namespace velomink::protocol::msgpack {
template <>
struct EnumTraits<WorkspaceErrorCode> {
  static constexpr std::string_view name = "WorkspaceErrorCode";
  static constexpr std::array<std::string_view, 14> variants{"unsupported",
                                                             "invalid_request",
                                                             "permission_denied",
                                                             "path_outside_project",
                                                             "not_found",
                                                             "too_large",
                                                             "binary",
                                                             "git_not_installed",
                                                             "not_git_repository",
                                                             "conflict",
                                                             "timeout",
                                                             "busy",
                                                             "cancelled",
                                                             "internal"};
};
template <>
struct AdjacentEnumTraits<WorkspaceResponse> {
  static constexpr std::string_view name = "WorkspaceResponse";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view content = "value";
  // In index order; the index may stand for the name on the wire.
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_WORKSPACE_RESPONSE_KINDS(VM_PROTOCOL_KIND_NAME)});
};
// {"Ok": response} or {"Err": error}; the identifier's own expectation is "`Ok` or `Err`".
template <>
struct EnumTraits<WorkspaceResult> {
  static constexpr std::string_view name = "Result";
  static constexpr std::array<std::string_view, 2> variants{"Ok", "Err"};
  static constexpr std::string_view identifier_expectation = "`Ok` or `Err`";
  static constexpr bool invalid_bytes_are_value_errors = true;
};
}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// A workspace request that could not be served.
struct WorkspaceError {
  WorkspaceErrorCode code = WorkspaceErrorCode::Internal;
  std::string message;  // a fixed English sentence; for `conflict` git's own output
  bool retryable = false;

  bool operator==(const WorkspaceError&) const = default;
};

template <>
struct msgpack::RecordTraits<WorkspaceError> {
  static constexpr auto spec() {
    using S = WorkspaceError;
    namespace mp = msgpack;
    return mp::record<S>("WorkspaceError", mp::field<&S::code>("code"),
                         mp::field<&S::message>("message"), mp::field<&S::retryable>("retryable"));
  }
};

struct WorkspaceResponse {
  struct Ack : msgpack::UnitVariant {};  // `cancel`, `shell_close`, `shell_close_all`
  using GitRefs = std::vector<GitRef>;
  using ShellList = std::vector<ShellDescriptor>;

  // In wire index order.
  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_WORKSPACE_RESPONSE_KINDS);
  static constexpr std::size_t kKindCount = std::variant_size_v<Variant>;
  Variant value;

  bool operator==(const WorkspaceResponse&) const = default;

  // The kind's index (its number on the wire) and its name.
  std::size_t index() const { return value.index(); }
  std::string_view kind_name() const;

  // Writes the envelope's last entry: the key "result" (named form only), then the result as
  // {"Ok": response} or {"Err": error}. Fails only as the writer does (a text or list of 2^32
  // elements or more).
  static void write(msgpack::VecWriter& w, const WorkspaceResult& result);
  static void write(msgpack::CountWriter& w, const WorkspaceResult& result);
};

// The outcome of a request.
struct WorkspaceResult {
  std::variant<WorkspaceResponse, WorkspaceError> value;

  bool operator==(const WorkspaceResult&) const = default;
  bool ok() const { return value.index() == 0; }
};

struct WorkspaceResponseEnvelope {
  std::string request_id;  // the answered request's id, copied unchanged
  std::string project_id;  // the answering service's project id
  WorkspaceResult result;

  bool operator==(const WorkspaceResponseEnvelope&) const = default;

  // The content of a "workspace_response" message: the 3-entry map, written and counted by the
  // same code (encoded_size() is the exact length write() appends; SIZE_MAX when writing would
  // fail).
  static void write(msgpack::VecWriter& w, const WorkspaceResponseEnvelope& e);
  static void write(msgpack::CountWriter& w, const WorkspaceResponseEnvelope& e);
  static std::size_t encoded_size(const WorkspaceResponseEnvelope& e);
  // Reads one envelope (map or array form) with the reader at its first byte and leaves the
  // reader after it. The first error ends the read; nothing partial is returned.
  static msgpack::DecodeResult<WorkspaceResponseEnvelope> read_map(msgpack::Reader& r);
};

template <>
struct msgpack::RecordTraits<WorkspaceResponseEnvelope> {
  static constexpr auto spec() {
    using S = WorkspaceResponseEnvelope;
    namespace mp = msgpack;
    return mp::record<S>("WorkspaceResponseEnvelope", mp::field<&S::request_id>("request_id"),
                         mp::field<&S::project_id>("project_id"), mp::field<&S::result>("result"));
  }
};

}  // namespace velomink::protocol
