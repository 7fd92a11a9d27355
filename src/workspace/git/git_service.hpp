#pragma once
// The git half of the workspace service. Every operation runs the `git` program in the project
// root and turns its machine-readable output into workspace records; nothing is cached between
// calls. Reading operations take no lock; changing operations (and the remote ones) take the
// shared write lock without waiting and answer "workspace is busy" when it is held.
//
// One public method per git operation of the workspace request set; each returns the value the
// dispatch puts into the matching `WorkspaceResponse` kind:
//   git_summary -> GitSummary            git_status -> GitStatus
//   git_diff -> ContentPage              git_history -> GitHistoryPage
//   git_commit_detail -> GitCommitDetail git_list_refs -> std::vector<GitRef>
//   every changing operation and git_remote -> GitMutationResult
// git_remote also hands its progress lines to the event sink, after git has finished.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace/event.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "workspace/git/children.hpp"
#include "workspace/git/run_git.hpp"
#include "workspace/project_root.hpp"
#include "workspace/service_error.hpp"

namespace velomink::workspace::git {

using EventSink = std::function<void(protocol::WorkspaceEvent)>;
using Req = protocol::WorkspaceRequest;

// The local and remote-tracking state around a remote operation.
struct RemoteSnapshot {
  std::string branch;
  std::string remote;
  std::optional<std::string> upstream;
  std::optional<std::string> head_oid;
  std::optional<std::string> upstream_oid;
  std::vector<std::pair<std::string, std::string>> remote_refs;  // sorted by name, unique
  std::uint32_t ahead = 0;

  bool operator==(const RemoteSnapshot&) const = default;
};

// The shared, non-waiting write lock. A holder that leaves by an exception poisons it for good.
struct WriteLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};
class WriteGuard {
 public:
  explicit WriteGuard(std::shared_ptr<WriteLock> lock);
  WriteGuard(WriteGuard&& other) noexcept;
  WriteGuard& operator=(WriteGuard&&) = delete;
  WriteGuard(const WriteGuard&) = delete;
  ~WriteGuard();

 private:
  std::shared_ptr<WriteLock> lock_;
  int exceptions_ = 0;
};

class GitService {
 public:
  GitService(ProjectRoot root, EventSink emit);

  [[nodiscard]] const ProjectRoot& root() const { return root_; }

  // Ends every git child of this service and its copies (hooks included) and removes the
  // commit message files; no git child starts afterwards. See GitChildren::end_all.
  void end_children(std::chrono::milliseconds grace = GitChildren::kGrace);
  // How many git children of this service and its copies run now.
  [[nodiscard]] std::size_t running_children() const { return children_->running(); }

  // ---- reading ---------------------------------------------------------------------------
  WsResult<protocol::GitSummary> git_summary() const;
  WsResult<protocol::GitStatus> git_status() const;
  WsResult<protocol::ContentPage> git_diff(const Req::GitDiff& args) const;
  WsResult<protocol::GitHistoryPage> git_history(const Req::GitHistory& args) const;
  WsResult<protocol::GitCommitDetail> git_commit_detail(const Req::GitCommitDetail& args) const;
  WsResult<std::vector<protocol::GitRef>> git_list_refs() const;

  // ---- changing (under the write lock) ---------------------------------------------------
  WsResult<protocol::GitMutationResult> git_stage(const Req::GitStage& args);
  WsResult<protocol::GitMutationResult> git_unstage(const Req::GitUnstage& args);
  WsResult<protocol::GitMutationResult> git_discard(const Req::GitDiscard& args);
  WsResult<protocol::GitMutationResult> git_apply_patch(const Req::GitApplyPatch& args);
  WsResult<protocol::GitMutationResult> git_checkout(const Req::GitCheckout& args);
  WsResult<protocol::GitMutationResult> git_create_branch(const Req::GitCreateBranch& args);
  WsResult<protocol::GitMutationResult> git_rename_branch(const Req::GitRenameBranch& args);
  WsResult<protocol::GitMutationResult> git_delete_branch(const Req::GitDeleteBranch& args);
  WsResult<protocol::GitMutationResult> git_create_tag(const Req::GitCreateTag& args);
  // With `push_after`, a successful commit is followed by a push whose result (or error)
  // replaces the commit's; that push queues no events.
  WsResult<protocol::GitMutationResult> git_commit(const Req::GitCommit& args);
  WsResult<protocol::GitMutationResult> git_commit_action(const Req::GitCommitAction& args);
  WsResult<protocol::GitMutationResult> git_reset(const Req::GitReset& args);
  // Fetch, pull or push; queues the summary lines (or one FAILED line) as git_progress events.
  WsResult<protocol::GitMutationResult> git_remote(const Req::GitRemote& args);

  // ---- building blocks (also used by the tests) ------------------------------------------
  struct RemoteOutcome {
    protocol::GitMutationResult result;
    std::vector<std::string> lines;
  };
  // The remote operation itself, without events.
  WsResult<RemoteOutcome> remote(protocol::GitRemoteOperation op);
  RemoteSnapshot remote_snapshot() const;
  WsResult<WriteGuard> try_write_lock();
  WsStatus check_branch_name(std::string_view name) const;
  WsStatus ensure_repository() const;
  std::optional<std::string> verify_revision(std::string_view rev) const;

 private:
  // A run that only reads (see read_only_invocation), and one that changes the repository.
  WsResult<GitRun> run(const std::vector<std::string>& args) const;
  WsResult<GitRun> change(const std::vector<std::string>& args) const;
  WsResult<std::string> run_checked(const std::vector<std::string>& args) const;
  // The error of a run that failed: git's own message, or, when git refuses the repository
  // for its owner (safe.directory), git's reason for that with its fix.
  std::optional<WorkspaceServiceError> failure(const GitRun& run) const;
  // git's refusal of the repository for its owner, when there is one; `owner_refusal` takes
  // the failed `rev-parse --git-dir` that is already at hand.
  std::optional<WorkspaceServiceError> refused_repository() const;
  std::optional<WorkspaceServiceError> owner_refusal(const GitRun& git_dir) const;
  // Refreshes the index with the filters on, once no entry of it can be racily clean for
  // a read: the end of every change request.
  void settle_index() const;
  // The result of a change request whose git run is `ran`: its failure, or the summary.
  WsResult<protocol::GitMutationResult> finish_change(const WsResult<GitRun>& ran) const;
  WsResult<protocol::GitMutationResult> mutation_result() const;
  WsResult<protocol::GitMutationResult> run_mutation(const std::vector<std::string>& args);
  WsResult<protocol::GitMutationResult> stage_with(std::vector<std::string> words,
                                                   const std::vector<std::string>& paths);
  // The repository's own git directory, common directory and object stores (its object
  // directory and the alternates it borrows objects from), as real components relative to
  // the root (those that lie inside the project); `all` when the project lies inside one.
  struct OwnGitDirs {
    bool all = false;
    std::vector<std::vector<std::string>> dirs;
  };
  WsResult<OwnGitDirs> own_git_dirs() const;
  // One path of a discard, judged: restored by git (with the other tracked ones of the
  // request), or an untracked entry `name` removed
  // from the real directory `parent` (components relative to the root). Of an untracked
  // directory only the files git lists as untracked go, and the directories left empty; its
  // ignored entries (paths relative to the root, a directory without its "/") stay.
  struct DiscardStep {
    std::string path;
    bool tracked = false;
    std::vector<std::string> parent;
    std::string name;
    bool directory = false;
    std::set<std::string, std::less<>> untracked;
    std::set<std::string, std::less<>> ignored;
  };
  WsResult<DiscardStep> discard_step(const std::string& path, const OwnGitDirs& own) const;
  // Removes an untracked step's entry.
  WsStatus discard_apply(const DiscardStep& step);
  // Whether restoring the tracked path would take untracked files with it: an index entry at
  // or below it whose place in the work tree is now a directory holding files, or whose way
  // there passes a file or link where the index has a directory.
  WsResult<bool> restore_takes_untracked(const std::string& path) const;
  // The paths that `ls-files -z` with `options` lists for the real project-relative `rel`.
  WsResult<std::set<std::string, std::less<>>> listed_files(std::vector<std::string> options,
                                                            const std::string& rel) const;
  // Whether the project-relative path `comps` names a gitlink of the index (a submodule) or
  // lies below one.
  WsResult<bool> in_submodule(const std::vector<std::string>& comps) const;
  // Whether the real project-relative path `comps` belongs to a nested repository or worktree
  // (an entry named ".git") in a directory on the way, at the entry or anywhere below it.
  WsResult<bool> in_nested_repository(const std::vector<std::string>& comps) const;
  std::string redact_remote_credentials(std::string message) const;
  WsResult<protocol::ContentPage> diff_page(std::vector<std::string> args,
                                            const std::optional<std::string>& cursor,
                                            std::uint32_t max_bytes) const;

  ProjectRoot root_;
  EventSink emit_;
  std::shared_ptr<WriteLock> lock_;
  std::shared_ptr<GitChildren> children_;
};

// ---- pure helpers shared by the operations ---------------------------------------------

// A status letter of git's short format as a status word ("added", "modified", ...).
std::string change_kind_name(char letter);
// Whether an app-given commit id has 4 to 64 hexadecimal digits; else "invalid commit id".
WsStatus check_commit_id(std::string_view oid);
// The project-relative form of a path git printed relative to `toplevel`.
WsResult<std::string> normalize_git_path(const std::filesystem::path& project_root,
                                         const std::filesystem::path& toplevel,
                                         std::string_view git_path);
// Status entries of `status --porcelain=v1 -z`, sorted, and their fingerprint.
WsResult<std::vector<protocol::GitChange>> parse_status_entries(
    std::string_view out, const std::filesystem::path& project_root,
    const std::filesystem::path& toplevel);
std::string status_fingerprint(std::string_view branch,
                               const std::vector<protocol::GitChange>& changes);
// The records of `log -z` / `show -z` in the history format: every field ended by NUL, seven
// fields a record. None when a record is damaged.
std::optional<std::vector<protocol::GitHistoryItem>> parse_history_records(std::string_view out);
// `diff-tree -z --name-status` output as changed paths.
std::vector<protocol::GitChange> collect_changed_paths(std::string_view out);
std::optional<protocol::GitRef> parse_ref_line(std::string_view line, std::string_view current);
std::vector<std::pair<std::string, std::string>> parse_remote_ref_lines(std::string_view out);
// The [start, end) byte range of one diff page: end never splits a character that is complete
// in `data`, and the page is never empty while `offset` lies before the end.
struct PageRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
PageRange diff_page_range(std::string_view data, std::uint64_t offset, std::uint32_t max_bytes);
// Summary lines of a remote operation from the snapshots around it (a pull adds git runs of
// its own, inside GitService).
std::string target_label(const RemoteSnapshot& s);
std::vector<std::string> push_lines(const RemoteSnapshot& before);
std::vector<std::string> fetch_lines(const RemoteSnapshot& before, const RemoteSnapshot& after);

}  // namespace velomink::workspace::git
