#pragma once
// Workspace requests: what the app asks of the project's files, git and the workspace shell.
//
// One request travels as the content of the end-to-end message "workspace_request": a
// WorkspaceRequestEnvelope (request id, project id, deadline, optional idempotency key) around
// one WorkspaceRequest, which is one of 31 operations tagged adjacently by "op" (the name) and
// "args" (its argument record).
//
// Written form (the only one the program sends): the envelope is a 5-entry map; an operation
// without arguments is {"op": name}; any other is {"op": name, "args": {field: value, ...}}
// with every field written (an absent optional as nil), so each entry count is fixed.
//
// Read forms: the envelope as a map (keys by name, bin or index) or an array of its five
// fields; the operation as a map with "op" and "args" in either order, or as [op, args]. When
// "args" comes before "op" it is buffered first, and is then read by the buffered rules: an
// index key counts only as positive fixint, uint 8 or uint 64; a byte vector or list must be
// an array (a bin is refused); a unit enum value must be a name string or a one-entry map whose
// value is nil or {}. Argument records are read from a map only.
//
// Entry points for the end-to-end message writer and reader:
//   WorkspaceRequestEnvelope::write / encoded_size / read_map.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"
#include "protocol/workspace/tagged.hpp"

namespace velomink::protocol {

// Which bytes a preview of an image file carries.
enum class ImageVariant : std::uint8_t {
  Thumbnail,  // reduced to fit 512 x 512 as JPEG when larger; else the file's own bytes
  Original,   // the file's own bytes
};

enum class GitRemoteOperation : std::uint8_t { Fetch, Pull, Push };
enum class GitCommitAction : std::uint8_t { Revert, CherryPick };
enum class GitResetMode : std::uint8_t { Soft, Mixed, Hard };

struct GitDiffTarget;
struct WorkspaceRequest;

// What a diff compares, in wire index order: X(name, alternative of GitDiffTarget).
// clang-format off
#define VM_WORKSPACE_DIFF_TARGETS(X) \
  X("working_tree", WorkingTree)     \
  X("staged", Staged)                \
  X("path", Path)                    \
  X("commit", Commit)
// clang-format on

}  // namespace velomink::protocol

// The operations in wire index order: X(name, argument record of WorkspaceRequest). The names
// and WorkspaceRequest::Variant are made from this one list.
// clang-format off
#define VM_WORKSPACE_REQUEST_OPERATIONS(X) \
  X("capabilities", Capabilities)          \
  X("cancel", Cancel)                      \
  X("list_directory", ListDirectory)       \
  X("search_files", SearchFiles)           \
  X("read_file", ReadFile)                 \
  X("git_summary", GitSummary)             \
  X("git_status", GitStatus)               \
  X("git_diff", GitDiff)                   \
  X("git_history", GitHistory)             \
  X("git_commit_detail", GitCommitDetail)  \
  X("git_list_refs", GitListRefs)          \
  X("git_stage", GitStage)                 \
  X("git_unstage", GitUnstage)             \
  X("git_discard", GitDiscard)             \
  X("git_apply_patch", GitApplyPatch)      \
  X("git_checkout", GitCheckout)           \
  X("git_create_branch", GitCreateBranch)  \
  X("git_rename_branch", GitRenameBranch)  \
  X("git_delete_branch", GitDeleteBranch)  \
  X("git_create_tag", GitCreateTag)        \
  X("git_commit", GitCommit)               \
  X("git_remote", GitRemote)               \
  X("git_commit_action", GitCommitAction)  \
  X("git_reset", GitReset)                 \
  X("shell_list", ShellList)               \
  X("shell_create", ShellCreate)           \
  X("shell_input", ShellInput)             \
  X("shell_resize", ShellResize)           \
  X("shell_snapshot", ShellSnapshot)       \
  X("shell_close", ShellClose)             \
  X("shell_close_all", ShellCloseAll)
// clang-format on

namespace velomink::protocol::msgpack {
// The unit enums of request arguments: buffered, a one-entry map may hold nil or {}.
template <>
struct EnumTraits<ImageVariant> {
  static constexpr std::string_view name = "ImageVariant";
  static constexpr std::array<std::string_view, 2> variants{"thumbnail", "original"};
  static constexpr bool buffered_unit_accepts_empty_map = true;
};
template <>
struct EnumTraits<GitRemoteOperation> {
  static constexpr std::string_view name = "GitRemoteOperation";
  static constexpr std::array<std::string_view, 3> variants{"fetch", "pull", "push"};
  static constexpr bool buffered_unit_accepts_empty_map = true;
};
template <>
struct EnumTraits<GitCommitAction> {
  static constexpr std::string_view name = "GitCommitAction";
  static constexpr std::array<std::string_view, 2> variants{"revert", "cherry_pick"};
  static constexpr bool buffered_unit_accepts_empty_map = true;
};
template <>
struct EnumTraits<GitResetMode> {
  static constexpr std::string_view name = "GitResetMode";
  static constexpr std::array<std::string_view, 3> variants{"soft", "mixed", "hard"};
  static constexpr bool buffered_unit_accepts_empty_map = true;
};
template <>
struct InternalEnumTraits<GitDiffTarget> {
  static constexpr std::string_view name = "GitDiffTarget";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_WORKSPACE_DIFF_TARGETS(VM_PROTOCOL_KIND_NAME)});
};
template <>
struct AdjacentEnumTraits<WorkspaceRequest> {
  static constexpr std::string_view name = "WorkspaceRequest";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view content = "args";
  // In index order; the index may stand for the name on the wire.
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_WORKSPACE_REQUEST_OPERATIONS(VM_PROTOCOL_KIND_NAME)});
};
}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// What "git_diff" compares. Internally tagged: {"kind": name, field: value, ...}; read also as
// [name, field values...]; the fields beside the tag are always read by the buffered rules.
struct GitDiffTarget {
  struct WorkingTree : msgpack::UnitVariant {};  // unstaged changes of the working tree
  struct Staged : msgpack::UnitVariant {};       // staged changes
  struct Path {                                  // one path, staged or unstaged changes
    std::string path;
    bool staged = false;
    bool operator==(const Path&) const = default;
  };
  struct Commit {  // the changes one commit made
    std::string oid;
    bool operator==(const Commit&) const = default;
  };

  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_WORKSPACE_DIFF_TARGETS);
  Variant value;

  bool operator==(const GitDiffTarget&) const = default;
};

template <>
struct msgpack::RecordTraits<GitDiffTarget::Path> {
  static constexpr auto spec() {
    using S = GitDiffTarget::Path;
    namespace mp = msgpack;
    return mp::struct_variant<S>("GitDiffTarget::Path", mp::field<&S::path>("path"),
                                 mp::field<&S::staged>("staged"));
  }
};
template <>
struct msgpack::RecordTraits<GitDiffTarget::Commit> {
  static constexpr auto spec() {
    using S = GitDiffTarget::Commit;
    namespace mp = msgpack;
    return mp::struct_variant<S>("GitDiffTarget::Commit", mp::field<&S::oid>("oid"));
  }
};

struct WorkspaceRequest {
  // ---- project files --------------------------------------------------------------------
  struct Capabilities : msgpack::UnitVariant {};
  struct Cancel {
    std::string target_request_id;
    bool operator==(const Cancel&) const = default;
  };
  struct ListDirectory {
    std::string path;  // relative to the project root; "" is the root
    std::uint16_t offset = 0;
    std::uint16_t limit = 0;
    bool operator==(const ListDirectory&) const = default;
  };
  struct SearchFiles {
    std::string query;
    std::uint16_t limit = 0;
    bool operator==(const SearchFiles&) const = default;
  };
  struct ReadFile {
    std::string path;
    std::uint32_t max_bytes = 0;
    ImageVariant image_variant = ImageVariant::Thumbnail;
    bool operator==(const ReadFile&) const = default;
  };

  // ---- git inspection -------------------------------------------------------------------
  struct GitSummary : msgpack::UnitVariant {};
  struct GitStatus : msgpack::UnitVariant {};
  struct GitDiff {
    GitDiffTarget target;
    std::optional<std::string> cursor;  // absent: the first page ("" is present and distinct)
    std::uint32_t max_bytes = 0;
    bool operator==(const GitDiff&) const = default;
  };
  struct GitHistory {
    std::string query;
    std::string author;
    std::string reference;
    std::optional<std::string> cursor;
    std::uint16_t limit = 0;
    bool operator==(const GitHistory&) const = default;
  };
  struct GitCommitDetail {
    std::string oid;
    std::optional<std::string> cursor;
    std::uint32_t max_bytes = 0;
    bool operator==(const GitCommitDetail&) const = default;
  };
  struct GitListRefs : msgpack::UnitVariant {};

  // ---- git index, branches and tags -----------------------------------------------------
  // The three path operations share one record shape; each is its own type so that the
  // operation is told apart in memory and in the error texts.
  template <int Tag>
  struct PathsArgs {
    std::vector<std::string> paths;
    bool operator==(const PathsArgs&) const = default;
  };
  using GitStage = PathsArgs<0>;
  using GitUnstage = PathsArgs<1>;
  using GitDiscard = PathsArgs<2>;
  struct GitApplyPatch {
    std::string patch;
    bool reverse = false;
    bool cached = false;
    bool operator==(const GitApplyPatch&) const = default;
  };
  struct GitCheckout {
    std::string reference;
    bool operator==(const GitCheckout&) const = default;
  };
  struct GitCreateBranch {
    std::string name;
    std::string start_point;  // "" is the current HEAD
    bool operator==(const GitCreateBranch&) const = default;
  };
  struct GitRenameBranch {
    std::string name;  // the current branch's new name
    bool operator==(const GitRenameBranch&) const = default;
  };
  struct GitDeleteBranch {
    std::string name;
    bool force = false;
    bool operator==(const GitDeleteBranch&) const = default;
  };
  struct GitCreateTag {
    std::string name;
    std::string target;
    bool operator==(const GitCreateTag&) const = default;
  };

  // ---- git commits, remotes and resets --------------------------------------------------
  struct GitCommit {
    std::string message;
    bool amend = false;
    bool push_after = false;
    bool operator==(const GitCommit&) const = default;
  };
  struct GitRemote {
    GitRemoteOperation kind = GitRemoteOperation::Fetch;
    bool operator==(const GitRemote&) const = default;
  };
  // The operation; its "kind" is the unit enum of the same name.
  struct GitCommitAction {
    protocol::GitCommitAction kind = protocol::GitCommitAction::Revert;
    std::string oid;
    bool operator==(const GitCommitAction&) const = default;
  };
  struct GitReset {
    std::string oid;
    GitResetMode mode = GitResetMode::Soft;
    bool operator==(const GitReset&) const = default;
  };

  // ---- workspace shell ------------------------------------------------------------------
  struct ShellList : msgpack::UnitVariant {};
  struct ShellCreate {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ShellCreate&) const = default;
  };
  struct ShellInput {
    std::string shell_id;
    std::uint64_t input_seq = 0;
    base::Bytes bytes;  // raw terminal input, any byte values
    bool operator==(const ShellInput&) const = default;
  };
  struct ShellResize {
    std::string shell_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ShellResize&) const = default;
  };
  // The request case; the shell snapshot record of responses is another type.
  struct ShellSnapshot {
    std::string shell_id;
    std::uint64_t after_output_seq = 0;
    bool operator==(const ShellSnapshot&) const = default;
  };
  struct ShellClose {
    std::string shell_id;
    bool operator==(const ShellClose&) const = default;
  };
  struct ShellCloseAll : msgpack::UnitVariant {};

  // In wire index order.
  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_WORKSPACE_REQUEST_OPERATIONS);
  static constexpr std::size_t kOperationCount = std::variant_size_v<Variant>;
  Variant value;

  bool operator==(const WorkspaceRequest&) const = default;

  // The operation's index (its number on the wire) and its "op" name.
  std::size_t index() const { return value.index(); }
  std::string_view op_name() const;

  // Writes the envelope's last entry: the key "operation" (named form only), then the
  // operation. Fails only as the writer does (a text or list of 2^32 elements or more).
  static void write(msgpack::VecWriter& w, const WorkspaceRequest& op);
  static void write(msgpack::CountWriter& w, const WorkspaceRequest& op);
};

template <>
struct msgpack::RecordTraits<WorkspaceRequest::Cancel> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::Cancel;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::Cancel",
                                 mp::field<&S::target_request_id>("target_request_id"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ListDirectory> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ListDirectory;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::ListDirectory", mp::field<&S::path>("path"),
                                 mp::field<&S::offset>("offset"), mp::field<&S::limit>("limit"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::SearchFiles> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::SearchFiles;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::SearchFiles", mp::field<&S::query>("query"),
                                 mp::field<&S::limit>("limit"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ReadFile> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ReadFile;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::ReadFile", mp::field<&S::path>("path"),
                                 mp::field<&S::max_bytes>("max_bytes"),
                                 mp::field<&S::image_variant>("image_variant"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitDiff> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitDiff;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitDiff", mp::field<&S::target>("target"),
                                 mp::field<&S::cursor>("cursor"),
                                 mp::field<&S::max_bytes>("max_bytes"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitHistory> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitHistory;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitHistory", mp::field<&S::query>("query"),
                                 mp::field<&S::author>("author"),
                                 mp::field<&S::reference>("reference"),
                                 mp::field<&S::cursor>("cursor"), mp::field<&S::limit>("limit"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitCommitDetail> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitCommitDetail;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitCommitDetail", mp::field<&S::oid>("oid"),
                                 mp::field<&S::cursor>("cursor"),
                                 mp::field<&S::max_bytes>("max_bytes"))
        .map_only();
  }
};
template <int Tag>
struct msgpack::RecordTraits<WorkspaceRequest::PathsArgs<Tag>> {
  static constexpr auto spec() {
    constexpr std::string_view names[] = {"WorkspaceRequest::GitStage",
                                          "WorkspaceRequest::GitUnstage",
                                          "WorkspaceRequest::GitDiscard"};
    using S = WorkspaceRequest::PathsArgs<Tag>;
    namespace mp = msgpack;
    return mp::struct_variant<S>(names[Tag], mp::field<&S::paths>("paths")).map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitApplyPatch> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitApplyPatch;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitApplyPatch", mp::field<&S::patch>("patch"),
                                 mp::field<&S::reverse>("reverse"), mp::field<&S::cached>("cached"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitCheckout> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitCheckout;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitCheckout",
                                 mp::field<&S::reference>("reference"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitCreateBranch> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitCreateBranch;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitCreateBranch", mp::field<&S::name>("name"),
                                 mp::field<&S::start_point>("start_point"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitRenameBranch> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitRenameBranch;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitRenameBranch", mp::field<&S::name>("name"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitDeleteBranch> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitDeleteBranch;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitDeleteBranch", mp::field<&S::name>("name"),
                                 mp::field<&S::force>("force"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitCreateTag> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitCreateTag;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitCreateTag", mp::field<&S::name>("name"),
                                 mp::field<&S::target>("target"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitCommit> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitCommit;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitCommit", mp::field<&S::message>("message"),
                                 mp::field<&S::amend>("amend"),
                                 mp::field<&S::push_after>("push_after"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitRemote> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitRemote;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitRemote", mp::field<&S::kind>("kind"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitCommitAction> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitCommitAction;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitCommitAction", mp::field<&S::kind>("kind"),
                                 mp::field<&S::oid>("oid"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::GitReset> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::GitReset;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::GitReset", mp::field<&S::oid>("oid"),
                                 mp::field<&S::mode>("mode"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ShellCreate> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ShellCreate;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::ShellCreate", mp::field<&S::cols>("cols"),
                                 mp::field<&S::rows>("rows"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ShellInput> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ShellInput;
    namespace mp = msgpack;
    return mp::struct_variant<S>(
               "WorkspaceRequest::ShellInput", mp::field<&S::shell_id>("shell_id"),
               mp::field<&S::input_seq>("input_seq"), mp::field<&S::bytes>("bytes"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ShellResize> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ShellResize;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::ShellResize",
                                 mp::field<&S::shell_id>("shell_id"), mp::field<&S::cols>("cols"),
                                 mp::field<&S::rows>("rows"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ShellSnapshot> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ShellSnapshot;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::ShellSnapshot",
                                 mp::field<&S::shell_id>("shell_id"),
                                 mp::field<&S::after_output_seq>("after_output_seq"))
        .map_only();
  }
};
template <>
struct msgpack::RecordTraits<WorkspaceRequest::ShellClose> {
  static constexpr auto spec() {
    using S = WorkspaceRequest::ShellClose;
    namespace mp = msgpack;
    return mp::struct_variant<S>("WorkspaceRequest::ShellClose",
                                 mp::field<&S::shell_id>("shell_id"))
        .map_only();
  }
};

struct WorkspaceRequestEnvelope {
  std::string request_id;  // chosen by the app, copied into the answer
  std::string project_id;  // must equal the program's project id
  std::uint64_t deadline_unix_ms = 0;
  std::optional<std::string> idempotency_key;  // written as nil when absent
  WorkspaceRequest operation;

  bool operator==(const WorkspaceRequestEnvelope&) const = default;

  // The content of a "workspace_request" message: the 5-entry map, written and counted by the
  // same code (encoded_size() is the exact length write() appends; SIZE_MAX when writing
  // would fail).
  static void write(msgpack::VecWriter& w, const WorkspaceRequestEnvelope& e);
  static void write(msgpack::CountWriter& w, const WorkspaceRequestEnvelope& e);
  static std::size_t encoded_size(const WorkspaceRequestEnvelope& e);
  // Reads one envelope (map or array form) with the reader at its first byte and leaves the
  // reader after it. The first error ends the read; nothing partial is returned.
  static msgpack::DecodeResult<WorkspaceRequestEnvelope> read_map(msgpack::Reader& r);
};

template <>
struct msgpack::RecordTraits<WorkspaceRequestEnvelope> {
  static constexpr auto spec() {
    using S = WorkspaceRequestEnvelope;
    namespace mp = msgpack;
    return mp::record<S>("WorkspaceRequestEnvelope", mp::field<&S::request_id>("request_id"),
                         mp::field<&S::project_id>("project_id"),
                         mp::field<&S::deadline_unix_ms>("deadline_unix_ms"),
                         mp::field<&S::idempotency_key>("idempotency_key"),
                         mp::field<&S::operation, AdjacentCodec<WorkspaceRequest>>("operation"));
  }
};

}  // namespace velomink::protocol
