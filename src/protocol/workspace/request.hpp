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

}  // namespace velomink::protocol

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
  static constexpr std::array<std::string_view, 4> variants{"working_tree", "staged", "path",
                                                            "commit"};
};
template <>
struct AdjacentEnumTraits<WorkspaceRequest> {
  static constexpr std::string_view name = "WorkspaceRequest";
  static constexpr std::string_view tag = "op";
  static constexpr std::string_view content = "args";
  // In index order; the index may stand for the name on the wire.
  static constexpr std::array<std::string_view, 31> variants{
      "capabilities",      "cancel",            "list_directory",    "search_files",
      "read_file",         "git_summary",       "git_status",        "git_diff",
      "git_history",       "git_commit_detail", "git_list_refs",     "git_stage",
      "git_unstage",       "git_discard",       "git_apply_patch",   "git_checkout",
      "git_create_branch", "git_rename_branch", "git_delete_branch", "git_create_tag",
      "git_commit",        "git_remote",        "git_commit_action", "git_reset",
      "shell_list",        "shell_create",      "shell_input",       "shell_resize",
      "shell_snapshot",    "shell_close",       "shell_close_all"};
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

    static constexpr auto wire_spec() {
      using S = Path;
      namespace mp = msgpack;
      return mp::struct_variant<S>("GitDiffTarget::Path", mp::field<&S::path>("path"),
                                   mp::field<&S::staged>("staged"));
    }
  };
  struct Commit {  // the changes one commit made
    std::string oid;
    bool operator==(const Commit&) const = default;

    static constexpr auto wire_spec() {
      using S = Commit;
      namespace mp = msgpack;
      return mp::struct_variant<S>("GitDiffTarget::Commit", mp::field<&S::oid>("oid"));
    }
  };

  using Variant = std::variant<WorkingTree, Staged, Path, Commit>;
  Variant value;

  bool operator==(const GitDiffTarget&) const = default;
};

struct WorkspaceRequest {
  // ---- project files --------------------------------------------------------------------
  struct Capabilities : msgpack::UnitVariant {};
  struct Cancel {
    std::string target_request_id;
    bool operator==(const Cancel&) const = default;
    static constexpr auto wire_spec() {
      using S = Cancel;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::Cancel",
                                   mp::field<&S::target_request_id>("target_request_id"))
          .map_only();
    }
  };
  struct ListDirectory {
    std::string path;  // relative to the project root; "" is the root
    std::uint16_t offset = 0;
    std::uint16_t limit = 0;
    bool operator==(const ListDirectory&) const = default;
    static constexpr auto wire_spec() {
      using S = ListDirectory;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ListDirectory", mp::field<&S::path>("path"),
                                   mp::field<&S::offset>("offset"), mp::field<&S::limit>("limit"))
          .map_only();
    }
  };
  struct SearchFiles {
    std::string query;
    std::uint16_t limit = 0;
    bool operator==(const SearchFiles&) const = default;
    static constexpr auto wire_spec() {
      using S = SearchFiles;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::SearchFiles", mp::field<&S::query>("query"),
                                   mp::field<&S::limit>("limit"))
          .map_only();
    }
  };
  struct ReadFile {
    std::string path;
    std::uint32_t max_bytes = 0;
    ImageVariant image_variant = ImageVariant::Thumbnail;
    bool operator==(const ReadFile&) const = default;
    static constexpr auto wire_spec() {
      using S = ReadFile;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ReadFile", mp::field<&S::path>("path"),
                                   mp::field<&S::max_bytes>("max_bytes"),
                                   mp::field<&S::image_variant>("image_variant"))
          .map_only();
    }
  };

  // ---- git inspection -------------------------------------------------------------------
  struct GitSummary : msgpack::UnitVariant {};
  struct GitStatus : msgpack::UnitVariant {};
  struct GitDiff {
    GitDiffTarget target;
    std::optional<std::string> cursor;  // absent: the first page ("" is present and distinct)
    std::uint32_t max_bytes = 0;
    bool operator==(const GitDiff&) const = default;
    static constexpr auto wire_spec() {
      using S = GitDiff;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitDiff", mp::field<&S::target>("target"),
                                   mp::field<&S::cursor>("cursor"),
                                   mp::field<&S::max_bytes>("max_bytes"))
          .map_only();
    }
  };
  struct GitHistory {
    std::string query;
    std::string author;
    std::string reference;
    std::optional<std::string> cursor;
    std::uint16_t limit = 0;
    bool operator==(const GitHistory&) const = default;
    static constexpr auto wire_spec() {
      using S = GitHistory;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitHistory", mp::field<&S::query>("query"),
                                   mp::field<&S::author>("author"),
                                   mp::field<&S::reference>("reference"),
                                   mp::field<&S::cursor>("cursor"), mp::field<&S::limit>("limit"))
          .map_only();
    }
  };
  struct GitCommitDetail {
    std::string oid;
    std::optional<std::string> cursor;
    std::uint32_t max_bytes = 0;
    bool operator==(const GitCommitDetail&) const = default;
    static constexpr auto wire_spec() {
      using S = GitCommitDetail;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitCommitDetail", mp::field<&S::oid>("oid"),
                                   mp::field<&S::cursor>("cursor"),
                                   mp::field<&S::max_bytes>("max_bytes"))
          .map_only();
    }
  };
  struct GitListRefs : msgpack::UnitVariant {};

  // ---- git index, branches and tags -----------------------------------------------------
  // The three path operations share one record shape; each is its own type so that the
  // operation is told apart in memory and in the error texts.
  template <int Tag>
  struct PathsArgs {
    std::vector<std::string> paths;
    bool operator==(const PathsArgs&) const = default;
    static constexpr auto wire_spec() {
      constexpr std::string_view names[] = {"WorkspaceRequest::GitStage",
                                            "WorkspaceRequest::GitUnstage",
                                            "WorkspaceRequest::GitDiscard"};
      using S = PathsArgs;
      namespace mp = msgpack;
      return mp::struct_variant<S>(names[Tag], mp::field<&S::paths>("paths")).map_only();
    }
  };
  using GitStage = PathsArgs<0>;
  using GitUnstage = PathsArgs<1>;
  using GitDiscard = PathsArgs<2>;
  struct GitApplyPatch {
    std::string patch;
    bool reverse = false;
    bool cached = false;
    bool operator==(const GitApplyPatch&) const = default;
    static constexpr auto wire_spec() {
      using S = GitApplyPatch;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitApplyPatch", mp::field<&S::patch>("patch"),
                                   mp::field<&S::reverse>("reverse"),
                                   mp::field<&S::cached>("cached"))
          .map_only();
    }
  };
  struct GitCheckout {
    std::string reference;
    bool operator==(const GitCheckout&) const = default;
    static constexpr auto wire_spec() {
      using S = GitCheckout;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitCheckout",
                                   mp::field<&S::reference>("reference"))
          .map_only();
    }
  };
  struct GitCreateBranch {
    std::string name;
    std::string start_point;  // "" is the current HEAD
    bool operator==(const GitCreateBranch&) const = default;
    static constexpr auto wire_spec() {
      using S = GitCreateBranch;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitCreateBranch",
                                   mp::field<&S::name>("name"),
                                   mp::field<&S::start_point>("start_point"))
          .map_only();
    }
  };
  struct GitRenameBranch {
    std::string name;  // the current branch's new name
    bool operator==(const GitRenameBranch&) const = default;
    static constexpr auto wire_spec() {
      using S = GitRenameBranch;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitRenameBranch",
                                   mp::field<&S::name>("name"))
          .map_only();
    }
  };
  struct GitDeleteBranch {
    std::string name;
    bool force = false;
    bool operator==(const GitDeleteBranch&) const = default;
    static constexpr auto wire_spec() {
      using S = GitDeleteBranch;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitDeleteBranch",
                                   mp::field<&S::name>("name"), mp::field<&S::force>("force"))
          .map_only();
    }
  };
  struct GitCreateTag {
    std::string name;
    std::string target;
    bool operator==(const GitCreateTag&) const = default;
    static constexpr auto wire_spec() {
      using S = GitCreateTag;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitCreateTag", mp::field<&S::name>("name"),
                                   mp::field<&S::target>("target"))
          .map_only();
    }
  };

  // ---- git commits, remotes and resets --------------------------------------------------
  struct GitCommit {
    std::string message;
    bool amend = false;
    bool push_after = false;
    bool operator==(const GitCommit&) const = default;
    static constexpr auto wire_spec() {
      using S = GitCommit;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitCommit", mp::field<&S::message>("message"),
                                   mp::field<&S::amend>("amend"),
                                   mp::field<&S::push_after>("push_after"))
          .map_only();
    }
  };
  struct GitRemote {
    GitRemoteOperation kind = GitRemoteOperation::Fetch;
    bool operator==(const GitRemote&) const = default;
    static constexpr auto wire_spec() {
      using S = GitRemote;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitRemote", mp::field<&S::kind>("kind"))
          .map_only();
    }
  };
  // The operation; its "kind" is the unit enum of the same name.
  struct GitCommitAction {
    protocol::GitCommitAction kind = protocol::GitCommitAction::Revert;
    std::string oid;
    bool operator==(const GitCommitAction&) const = default;
    static constexpr auto wire_spec() {
      using S = GitCommitAction;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitCommitAction",
                                   mp::field<&S::kind>("kind"), mp::field<&S::oid>("oid"))
          .map_only();
    }
  };
  struct GitReset {
    std::string oid;
    GitResetMode mode = GitResetMode::Soft;
    bool operator==(const GitReset&) const = default;
    static constexpr auto wire_spec() {
      using S = GitReset;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::GitReset", mp::field<&S::oid>("oid"),
                                   mp::field<&S::mode>("mode"))
          .map_only();
    }
  };

  // ---- workspace shell ------------------------------------------------------------------
  struct ShellList : msgpack::UnitVariant {};
  struct ShellCreate {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ShellCreate&) const = default;
    static constexpr auto wire_spec() {
      using S = ShellCreate;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ShellCreate", mp::field<&S::cols>("cols"),
                                   mp::field<&S::rows>("rows"))
          .map_only();
    }
  };
  struct ShellInput {
    std::string shell_id;
    std::uint64_t input_seq = 0;
    base::Bytes bytes;  // raw terminal input, any byte values
    bool operator==(const ShellInput&) const = default;
    static constexpr auto wire_spec() {
      using S = ShellInput;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ShellInput",
                                   mp::field<&S::shell_id>("shell_id"),
                                   mp::field<&S::input_seq>("input_seq"),
                                   mp::field<&S::bytes>("bytes"))
          .map_only();
    }
  };
  struct ShellResize {
    std::string shell_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const ShellResize&) const = default;
    static constexpr auto wire_spec() {
      using S = ShellResize;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ShellResize",
                                   mp::field<&S::shell_id>("shell_id"),
                                   mp::field<&S::cols>("cols"), mp::field<&S::rows>("rows"))
          .map_only();
    }
  };
  // The request case; the shell snapshot record of responses is another type.
  struct ShellSnapshot {
    std::string shell_id;
    std::uint64_t after_output_seq = 0;
    bool operator==(const ShellSnapshot&) const = default;
    static constexpr auto wire_spec() {
      using S = ShellSnapshot;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ShellSnapshot",
                                   mp::field<&S::shell_id>("shell_id"),
                                   mp::field<&S::after_output_seq>("after_output_seq"))
          .map_only();
    }
  };
  struct ShellClose {
    std::string shell_id;
    bool operator==(const ShellClose&) const = default;
    static constexpr auto wire_spec() {
      using S = ShellClose;
      namespace mp = msgpack;
      return mp::struct_variant<S>("WorkspaceRequest::ShellClose",
                                   mp::field<&S::shell_id>("shell_id"))
          .map_only();
    }
  };
  struct ShellCloseAll : msgpack::UnitVariant {};

  // In wire index order.
  using Variant =
      std::variant<Capabilities, Cancel, ListDirectory, SearchFiles, ReadFile, GitSummary,
                   GitStatus, GitDiff, GitHistory, GitCommitDetail, GitListRefs, GitStage,
                   GitUnstage, GitDiscard, GitApplyPatch, GitCheckout, GitCreateBranch,
                   GitRenameBranch, GitDeleteBranch, GitCreateTag, GitCommit, GitRemote,
                   GitCommitAction, GitReset, ShellList, ShellCreate, ShellInput, ShellResize,
                   ShellSnapshot, ShellClose, ShellCloseAll>;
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

struct WorkspaceRequestEnvelope {
  std::string request_id;  // chosen by the app, copied into the answer
  std::string project_id;  // must equal the program's project id
  std::uint64_t deadline_unix_ms = 0;
  std::optional<std::string> idempotency_key;  // written as nil when absent
  WorkspaceRequest operation;

  bool operator==(const WorkspaceRequestEnvelope&) const = default;

  static constexpr auto wire_spec() {
    using S = WorkspaceRequestEnvelope;
    namespace mp = msgpack;
    return mp::record<S>(
        "WorkspaceRequestEnvelope", mp::field<&S::request_id>("request_id"),
        mp::field<&S::project_id>("project_id"),
        mp::field<&S::deadline_unix_ms>("deadline_unix_ms"),
        mp::field<&S::idempotency_key>("idempotency_key"),
        mp::field<&S::operation, AdjacentCodec<WorkspaceRequest>>("operation"));
  }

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

}  // namespace velomink::protocol
