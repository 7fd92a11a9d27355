// The service object, how its git runs fail, the repository check, status and summary.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {

namespace fs = std::filesystem;
using protocol::GitChange;
using protocol::WorkspaceErrorCode;

GitService::GitService(ProjectRoot root, EventSink emit)
    : root_(std::move(root)),
      emit_(std::move(emit)),
      lock_(std::make_shared<WriteLock>()),
      children_(std::make_shared<GitChildren>()) {}

void GitService::end_children(std::chrono::milliseconds grace) {
  children_->end_all(grace);
}

WsResult<GitRun> GitService::run(const std::vector<std::string>& args) const {
  return run_git(root_.root(), args, GitAccess::Read, children_.get());
}

WsResult<GitRun> GitService::change(const std::vector<std::string>& args) const {
  return run_git(root_.root(), args, GitAccess::Change, children_.get());
}

WsResult<std::string> GitService::run_checked(const std::vector<std::string>& args) const {
  auto r = run(args);
  if (!r) return ws_fail(r.error());
  if (auto e = failure(*r)) return ws_fail(std::move(*e));
  return base::utf8_lossy(r->out);
}

std::optional<WorkspaceServiceError> GitService::owner_refusal(const GitRun& git_dir) const {
  // With every directory trusted (git takes that setting only from its command line and the
  // user's own configuration) the same question finds a repository: git refused this one for
  // its owner. The refusal stands; git's message names the owner check and how to lift it.
  auto trusted = run({"-c", "safe.directory=*", "rev-parse", "--git-dir"});
  if (!trusted || !trusted->success()) return std::nullopt;
  return git_failure_error(git_dir);
}

std::optional<WorkspaceServiceError> GitService::refused_repository() const {
  auto git_dir = run({"rev-parse", "--git-dir"});
  if (!git_dir || git_dir->success()) return std::nullopt;
  return owner_refusal(*git_dir);
}

std::optional<WorkspaceServiceError> GitService::failure(const GitRun& r) const {
  auto e = git_failure_error(r);
  if (!e) return e;
  // Some commands take a refused repository for no repository at all (a diff then prints its
  // usage): the reason is asked for once a run has failed, which costs nothing while all goes
  // well.
  if (auto refused = refused_repository()) return refused;
  return e;
}

WsStatus GitService::ensure_repository() const {
  auto r = run({"rev-parse", "--git-dir"});
  if (!r) return ws_fail(r.error());
  if (!r->success()) {
    if (auto refused = owner_refusal(*r)) return ws_fail(std::move(*refused));
    return ws_fail(WorkspaceErrorCode::NotGitRepository, "current project is not a Git repository",
                   false);
  }
  return {};
}

std::optional<std::string> GitService::verify_revision(std::string_view rev) const {
  auto r = run({"rev-parse", "--verify", std::string(rev)});
  if (!r || !r->success()) return std::nullopt;
  auto t = base::trim_ascii_whitespace(r->out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string change_kind_name(char letter) {
  switch (letter) {
    case 'A':
      return "added";
    case 'C':
      return "copied";
    case 'D':
      return "deleted";
    case 'R':
      return "renamed";
    case 'U':
      return "conflict";
    default:
      return "modified";
  }
}

WsStatus check_commit_id(std::string_view oid) {
  bool ok = oid.size() >= 4 && oid.size() <= 64 && std::all_of(oid.begin(), oid.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            });
  if (!ok) return ws_fail(WorkspaceErrorCode::InvalidRequest, "invalid commit id", false);
  return {};
}

WsResult<std::string> normalize_git_path(const fs::path& project_root, const fs::path& toplevel,
                                         std::string_view git_path) {
  fs::path joined = toplevel / fs::path(std::string(git_path));
  auto pi = joined.begin();
  for (auto it = project_root.begin(); it != project_root.end(); ++it) {
    if (it->empty()) continue;
    if (pi == joined.end() || *pi != *it) return ws_fail(WorkspaceServiceError::outside_project());
    ++pi;
  }
  fs::path rel;
  for (; pi != joined.end(); ++pi) rel /= *pi;
  std::string text = base::utf8_lossy(rel.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

WsResult<std::vector<GitChange>> parse_status_entries(std::string_view out,
                                                      const fs::path& project_root,
                                                      const fs::path& toplevel) {
  std::vector<std::string_view> entries;
  for (std::size_t pos = 0; pos < out.size();) {
    auto nul = out.find('\0', pos);
    if (nul == std::string_view::npos) nul = out.size();
    if (nul > pos) entries.push_back(out.substr(pos, nul - pos));
    pos = nul + 1;
  }
  std::vector<GitChange> changes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view e = entries[i];
    if (e.size() < 3) continue;
    char x = e[0], y = e[1];
    auto path = normalize_git_path(project_root, toplevel, e.substr(3));
    if (!path) return ws_fail(path.error());
    std::optional<std::string> old_path;
    if (x == 'C' || x == 'R' || y == 'R' || y == 'C') {
      if (i + 1 >= entries.size())
        return ws_fail(WorkspaceErrorCode::InvalidRequest,
                       "missing original path for git rename entry", false);
      auto old = normalize_git_path(project_root, toplevel, entries[++i]);
      if (!old) return ws_fail(old.error());
      old_path = std::move(*old);
    }
    if (x == '?' && y == '?') {
      changes.push_back({*path, std::nullopt, "untracked", false});
      continue;
    }
    if (x != ' ') changes.push_back({*path, old_path, change_kind_name(x), true});
    if (y != ' ') changes.push_back({*path, old_path, change_kind_name(y), false});
  }
  std::stable_sort(changes.begin(), changes.end(), [](const GitChange& a, const GitChange& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.staged && !b.staged;
  });
  return changes;
}

std::string status_fingerprint(std::string_view branch, const std::vector<GitChange>& changes) {
  std::string data(branch);
  for (const auto& c : changes) {
    data += c.path;
    data += c.status;
    data.push_back(c.staged ? '\1' : '\0');
    if (c.old_path) data += *c.old_path;
  }
  return sha256_hex(data);
}

WsResult<protocol::GitStatus> GitService::git_status() const {
  if (auto ok = ensure_repository(); !ok) return ws_fail(ok.error());
  auto branch = run_checked({"branch", "--show-current"});
  if (!branch) return ws_fail(branch.error());
  auto st = run({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (!st) return ws_fail(st.error());
  if (auto e = failure(*st)) return ws_fail(std::move(*e));
  // The top level as bytes, less the one line ending git writes: a directory name may end in
  // white space, and need not be text at all.
  auto top = run({"rev-parse", "--show-toplevel"});
  if (!top) return ws_fail(top.error());
  if (auto e = failure(*top)) return ws_fail(std::move(*e));
  std::string toplevel = std::move(top->out);
  if (!toplevel.empty() && toplevel.back() == '\n') toplevel.pop_back();
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(toplevel.c_str(), nullptr),
                                                   &std::free);
  if (!real) return ws_fail(WorkspaceServiceError::io(errno));
  auto changes = parse_status_entries(st->out, root_.root(), fs::path(real.get()));
  if (!changes) return ws_fail(changes.error());
  protocol::GitStatus status;
  status.branch = std::string(base::trim_ascii_whitespace(*branch));
  status.fingerprint = status_fingerprint(status.branch, *changes);
  status.changes = std::move(*changes);
  return status;
}

WsResult<protocol::GitSummary> GitService::git_summary() const {
  if (auto ok = ensure_repository(); !ok) return ws_fail(ok.error());
  auto branch = run_checked({"branch", "--show-current"});
  if (!branch) return ws_fail(branch.error());
  protocol::GitSummary s;
  s.branch = std::string(base::trim_ascii_whitespace(*branch));
  auto up = run({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!up) return ws_fail(up.error());
  if (up->success() && !base::trim_ascii_whitespace(up->out).empty())
    s.upstream = base::utf8_lossy(base::trim_ascii_whitespace(up->out));
  if (s.upstream) {
    auto counts = run_checked({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
    if (!counts) return ws_fail(counts.error());
    const auto pieces = base::split_ascii_whitespace(*counts);
    if (!pieces.empty()) s.ahead = base::parse_u32(pieces[0]).value_or(0);
    if (pieces.size() > 1) s.behind = base::parse_u32(pieces[1]).value_or(0);
  }
  auto status = git_status();
  if (!status) return ws_fail(status.error());
  for (const auto& c : status->changes) {
    if (c.status == "untracked")
      ++s.untracked_count;
    else if (c.staged)
      ++s.staged_count;
    else
      ++s.unstaged_count;
  }
  s.fingerprint = status->fingerprint;
  return s;
}

}  // namespace velomink::workspace::git
