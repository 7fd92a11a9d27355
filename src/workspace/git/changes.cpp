// Changes to the repository under the write lock, and the listing of branches and tags.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <expected>
#include <set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {

namespace fs = std::filesystem;
using protocol::GitMutationResult;
using protocol::WorkspaceErrorCode;

namespace {

constexpr std::size_t kPatchMax = 2'097'152;
constexpr std::size_t kMessageMax = 1'048'576;

WorkspaceServiceError invalid(std::string message) {
  return {WorkspaceErrorCode::InvalidRequest, std::move(message), false};
}

WorkspaceServiceError busy() {
  return {WorkspaceErrorCode::Busy, "workspace is busy", true};
}

std::uint64_t wall_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The path's components with "." and empty ones dropped.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

// The project root itself, the repository's own data and the program's own directory are
// never discarded, however the path names them.
bool protected_discard_path(const std::vector<std::string>& comps) {
  if (comps.empty()) return true;
  if (comps.front() == ".velomink") return true;
  for (const auto& c : comps)
    if (c == ".git") return true;
  return false;
}

// Removes `name` inside the directory `dirfd`: a directory with its contents, anything else
// (a symbolic link too) as the entry itself. Never follows a link.
int remove_entry(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int e = errno;
      ::close(fd);
      return e;
    }
    int err = 0;
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n(d->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
      err = remove_entry(::dirfd(dir), n.c_str());
      if (err != 0) break;
    }
    ::closedir(dir);
    if (err != 0) return err;
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return errno;
    return 0;
  }
  if (::unlinkat(dirfd, name, 0) != 0) return errno;
  return 0;
}

// Whether the directory `dirfd` holds an entry named ".git" (a repository's own directory, or
// the file of a linked worktree or an absorbed submodule) here or anywhere below, never
// following a link; the errno of a directory that could not be read.
std::expected<bool, int> holds_repository(int dirfd) {
  struct stat st {};
  if (::fstatat(dirfd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) return std::unexpected(errno);
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  std::vector<std::string> subdirs;
  while (dirent* d = ::readdir(dir)) {
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    if (d->d_type == DT_DIR ||
        (d->d_type == DT_UNKNOWN &&
         ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
      subdirs.emplace_back(n);
  }
  std::expected<bool, int> found = false;
  for (const auto& n : subdirs) {
    int sub = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      found = std::unexpected(errno);
      break;
    }
    found = holds_repository(sub);
    ::close(sub);
    if (!found || *found) break;
  }
  ::closedir(dir);
  return found;
}

// Opens the directory `rel` (real components under `root`) without following any link.
int open_dir_nofollow(const fs::path& root, const fs::path& rel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  for (const auto& c : rel) {
    if (c.empty() || c == ".") continue;
    int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return -e;
    fd = next;
  }
  return fd;
}

}  // namespace

// ---- the write lock ----------------------------------------------------------------------

WriteGuard::WriteGuard(std::shared_ptr<WriteLock> lock)
    : lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

WriteGuard::WriteGuard(WriteGuard&& other) noexcept
    : lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}

WriteGuard::~WriteGuard() {
  if (!lock_) return;
  if (std::uncaught_exceptions() > exceptions_) lock_->poisoned = true;
  lock_->mutex.unlock();
}

WsResult<WriteGuard> GitService::try_write_lock() {
  if (lock_->poisoned || !lock_->mutex.try_lock()) return ws_fail(busy());
  if (lock_->poisoned) {
    lock_->mutex.unlock();
    return ws_fail(busy());
  }
  return WriteGuard(lock_);
}

// ---- shared steps ------------------------------------------------------------------------

WsResult<GitMutationResult> GitService::mutation_result() const {
  std::string id = "git-" + std::to_string(wall_ms());
  auto summary = git_summary();
  if (!summary) return ws_fail(summary.error());
  return GitMutationResult{std::move(id), std::move(*summary)};
}

WsResult<GitMutationResult> GitService::run_mutation(const std::vector<std::string>& args) {
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  auto r = change(args);
  if (!r) return ws_fail(r.error());
  if (auto e = git_failure_error(*r)) return ws_fail(std::move(*e));
  return mutation_result();
}

WsResult<GitMutationResult> GitService::stage_with(std::vector<std::string> words,
                                                   const std::vector<std::string>& paths) {
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  if (paths.empty()) return ws_fail(invalid("at least one path is required"));
  for (const auto& p : paths)
    if (auto ok = root_.lexical_path(p); !ok) return ws_fail(ok.error());
  // App paths are names, never patterns: a file called ":(glob)*" means that file.
  std::vector<std::string> args{"--literal-pathspecs"};
  args.insert(args.end(), words.begin(), words.end());
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  auto r = change(args);
  if (!r) return ws_fail(r.error());
  if (auto e = git_failure_error(*r)) return ws_fail(std::move(*e));
  return mutation_result();
}

// ---- the operations ----------------------------------------------------------------------

WsResult<GitMutationResult> GitService::git_stage(const Req::GitStage& args) {
  return stage_with({"add"}, args.paths);
}

WsResult<GitMutationResult> GitService::git_unstage(const Req::GitUnstage& args) {
  auto probe = run({"rev-parse", "--verify", "HEAD"});
  if (!probe) return ws_fail(probe.error());
  if (probe->success()) return stage_with({"restore", "--staged"}, args.paths);
  // Before the first commit there is nothing to restore from: the index entries go, a
  // directory's with everything under it.
  return stage_with({"rm", "--cached", "-r", "--quiet", "--ignore-unmatch"}, args.paths);
}

WsResult<bool> GitService::in_submodule(const std::vector<std::string>& comps) const {
  if (comps.empty()) return false;
  // Every leading part of the path, each of which could be the gitlink. A gitlink is a leaf of
  // the index: nothing of the submodule's own files is listed below it.
  std::vector<std::string> args{"--literal-pathspecs", "ls-files", "-z", "--stage", "--"};
  std::set<std::string, std::less<>> prefixes;
  std::string prefix;
  for (const auto& c : comps) {
    prefix += prefix.empty() ? c : "/" + c;
    args.push_back(prefix);
    prefixes.insert(prefix);
  }
  auto r = run(args);
  if (!r) return ws_fail(r.error());
  if (auto e = git_failure_error(*r)) return ws_fail(std::move(*e));
  for (const std::string_view path : gitlink_paths(r->out))
    if (prefixes.contains(path)) return true;
  return false;
}

WsResult<bool> GitService::in_nested_repository(const std::vector<std::string>& comps) const {
  // An entry named ".git" in a directory on the way (below the root, whose own is the
  // project's), or at or below the entry itself.
  int fd = ::open(root_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ws_fail(WorkspaceServiceError::io(errno));
  struct stat st {};
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const char* name = comps[i].c_str();
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) break;
    int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(fd);
    if (next < 0) return ws_fail(WorkspaceServiceError::io(e));
    fd = next;
    // Inside the path only the directory itself is looked at; the last one is searched whole.
    std::expected<bool, int> found = false;
    if (i + 1 < comps.size()) {
      if (::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0)
        found = true;
      else if (errno != ENOENT)
        found = std::unexpected(errno);
    } else {
      found = holds_repository(fd);
    }
    if (!found || *found) {
      ::close(fd);
      if (!found) return ws_fail(WorkspaceServiceError::io(found.error()));
      return true;
    }
  }
  ::close(fd);
  return false;
}

WsResult<GitService::DiscardStep> GitService::discard_step(const std::string& path) const {
  auto known = run({"--literal-pathspecs", "ls-files", "--error-unmatch", "--", path});
  if (!known) return ws_fail(known.error());
  if (known->success()) return DiscardStep{path, true, {}, {}};
  // Only "not known to git" (exit 1) makes a path untracked; any other failure (a locked or
  // damaged index, say) must not lead to deleting files.
  if (known->exit_code() != 1) {
    auto e = git_failure_error(*known);
    return ws_fail(e ? std::move(*e) : WorkspaceServiceError::io(EIO));
  }
  // The entry itself is judged and removed through its real parent directory; the entry is
  // never followed, so a link goes as a link whatever it leads to.
  auto comps = components(path);
  std::string parent_text;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) parent_text += comps[i] + "/";
  auto parent_real = root_.resolve(parent_text);
  if (!parent_real) return ws_fail(parent_real.error());
  fs::path rel = parent_real->lexically_relative(root_.root());
  if (rel == ".") rel.clear();
  auto removed = components(rel.native());
  removed.push_back(comps.back());
  // A link on the way may lead to the repository's data.
  if (protected_discard_path(removed)) return ws_fail(invalid("invalid discard path"));
  struct stat st {};
  if (::fstatat(AT_FDCWD, (*parent_real / comps.back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return ws_fail(WorkspaceServiceError::io(errno));
  // Another repository's files are never the project's to delete: a submodule's (to the
  // superproject even a tracked one is "not known"), a nested repository's or worktree's. The
  // request's own path was already asked about submodules; a link on the way may still lead
  // into one.
  if (removed != comps) {
    auto sub = in_submodule(removed);
    if (!sub) return ws_fail(sub.error());
    if (*sub) return ws_fail(invalid("invalid discard path"));
  }
  auto nested = in_nested_repository(removed);
  if (!nested) return ws_fail(nested.error());
  if (*nested) return ws_fail(invalid("invalid discard path"));
  return DiscardStep{path, false, std::move(rel), comps.back()};
}

WsStatus GitService::discard_apply(const DiscardStep& step) {
  if (step.tracked) {
    auto r = change({"--literal-pathspecs", "restore", "--worktree", "--", step.path});
    if (!r) return ws_fail(r.error());
    if (auto e = git_failure_error(*r)) return ws_fail(std::move(*e));
    return {};
  }
  // The real parent is opened again link by link with O_NOFOLLOW, so a link swapped in after
  // the check cannot redirect the removal.
  int dirfd = open_dir_nofollow(root_.root(), step.parent);
  if (dirfd < 0) return ws_fail(WorkspaceServiceError::io(-dirfd));
  int err = remove_entry(dirfd, step.name.c_str());
  ::close(dirfd);
  if (err != 0) return ws_fail(WorkspaceServiceError::io(err));
  return {};
}

WsResult<GitMutationResult> GitService::git_discard(const Req::GitDiscard& args) {
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  if (args.paths.empty()) return ws_fail(invalid("at least one path is required"));
  for (const auto& p : args.paths) {
    if (auto ok = root_.lexical_path(p); !ok) return ws_fail(ok.error());
    if (protected_discard_path(components(p))) return ws_fail(invalid("invalid discard path"));
  }
  // A submodule's files belong to another repository: to the superproject even a tracked,
  // modified one is "not known", which must never make it untracked and deleted.
  for (const auto& p : args.paths) {
    auto sub = in_submodule(components(p));
    if (!sub) return ws_fail(sub.error());
    if (*sub) return ws_fail(invalid("invalid discard path"));
  }
  // Every path is judged before anything of the request is discarded.
  std::vector<DiscardStep> steps;
  for (const auto& p : args.paths) {
    auto step = discard_step(p);
    if (!step) return ws_fail(step.error());
    steps.push_back(std::move(*step));
  }
  for (const auto& step : steps)
    if (auto ok = discard_apply(step); !ok) return ws_fail(ok.error());
  return mutation_result();
}

WsResult<GitMutationResult> GitService::git_apply_patch(const Req::GitApplyPatch& args) {
  if (args.patch.empty() || args.patch.size() > kPatchMax)
    return ws_fail(invalid("invalid patch size"));
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  std::vector<std::string> a{"apply", "--recount", "--whitespace=nowarn"};
  if (args.cached) a.emplace_back("--cached");
  if (args.reverse) a.emplace_back("--reverse");
  auto r = run_git_with_input(root_.root(), a, args.patch, GitAccess::Change, children_.get());
  if (!r) return ws_fail(r.error());
  if (auto e = git_failure_error(*r)) return ws_fail(std::move(*e));
  return mutation_result();
}

WsResult<GitMutationResult> GitService::git_checkout(const Req::GitCheckout& args) {
  if (args.reference.empty() || args.reference.front() == '-')
    return ws_fail(invalid("invalid ref"));
  return run_mutation({"switch", args.reference});
}

WsStatus GitService::check_branch_name(std::string_view name) const {
  if (name.empty()) return ws_fail(invalid("branch name is required"));
  auto r = run({"check-ref-format", "--branch", std::string(name)});
  if (!r) return ws_fail(r.error());
  if (!r->success()) return ws_fail(invalid("invalid branch name"));
  return {};
}

WsResult<GitMutationResult> GitService::git_create_branch(const Req::GitCreateBranch& args) {
  if (auto ok = check_branch_name(args.name); !ok) return ws_fail(ok.error());
  if (!args.start_point.empty() && args.start_point.front() == '-')
    return ws_fail(invalid("invalid start point"));
  std::vector<std::string> a{"switch", "-c", args.name};
  if (!args.start_point.empty()) a.push_back(args.start_point);
  return run_mutation(a);
}

WsResult<GitMutationResult> GitService::git_rename_branch(const Req::GitRenameBranch& args) {
  if (auto ok = check_branch_name(args.name); !ok) return ws_fail(ok.error());
  return run_mutation({"branch", "-m", args.name});
}

WsResult<GitMutationResult> GitService::git_delete_branch(const Req::GitDeleteBranch& args) {
  if (auto ok = check_branch_name(args.name); !ok) return ws_fail(ok.error());
  return run_mutation({"branch", args.force ? "-D" : "-d", args.name});
}

WsResult<GitMutationResult> GitService::git_create_tag(const Req::GitCreateTag& args) {
  auto bad = [](const std::string& s) { return s.empty() || s.front() == '-'; };
  if (bad(args.name) || bad(args.target)) return ws_fail(invalid("invalid tag"));
  return run_mutation({"tag", args.name, args.target});
}

WsResult<GitMutationResult> GitService::git_commit(const Req::GitCommit& args) {
  if (args.message.size() > kMessageMax || base::trim_ascii_whitespace(args.message).empty())
    return ws_fail(invalid("invalid commit message"));
  // A name nobody can guess, created with mode 0600: another local user can neither read the
  // message nor plant a file of their own in its place.
  std::string path = (fs::temp_directory_path() / "velomink-workspace-commit-XXXXXX.txt").string();
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return ws_fail(WorkspaceServiceError::io(errno));
  std::size_t written = 0;
  int err = 0;
  while (written < args.message.size()) {
    ssize_t w = ::write(fd, args.message.data() + written, args.message.size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(w);
  }
  // Known to the children's end from now on, which removes it if the session ends first.
  children_->add_file(path);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    children_->remove_file(path);
    return ws_fail(WorkspaceServiceError::io(err));
  }
  std::vector<std::string> a{"commit", "-F", path};
  if (args.amend) a.emplace_back("--amend");
  auto result = run_mutation(a);
  children_->remove_file(path);
  if (!result || !args.push_after) return result;
  auto pushed = remote(protocol::GitRemoteOperation::Push);
  if (!pushed) return ws_fail(pushed.error());
  return std::move(pushed->result);
}

WsResult<GitMutationResult> GitService::git_commit_action(const Req::GitCommitAction& args) {
  if (auto ok = check_commit_id(args.oid); !ok) return ws_fail(ok.error());
  return run_mutation(
      {args.kind == protocol::GitCommitAction::Revert ? "revert" : "cherry-pick", args.oid});
}

WsResult<GitMutationResult> GitService::git_reset(const Req::GitReset& args) {
  if (auto ok = check_commit_id(args.oid); !ok) return ws_fail(ok.error());
  const char* flag = args.mode == protocol::GitResetMode::Soft    ? "--soft"
                     : args.mode == protocol::GitResetMode::Mixed ? "--mixed"
                                                                  : "--hard";
  return run_mutation({"reset", flag, args.oid});
}

std::optional<protocol::GitRef> parse_ref_line(std::string_view line, std::string_view current) {
  auto t1 = line.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  auto t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  protocol::GitRef ref;
  ref.name = std::string(line.substr(0, t1));
  ref.short_name = std::string(line.substr(t1 + 1, t2 - t1 - 1));
  ref.oid = std::string(line.substr(t2 + 1));
  ref.kind = ref.name.starts_with("refs/heads/")  ? "local"
             : ref.name.starts_with("refs/tags/") ? "tag"
                                                  : "remote";
  ref.current = ref.kind == "local" && ref.short_name == current;
  return ref;
}

WsResult<std::vector<protocol::GitRef>> GitService::git_list_refs() const {
  auto branch = run_checked({"branch", "--show-current"});
  if (!branch) return ws_fail(branch.error());
  auto out = run_checked({"for-each-ref", "--format=%(refname)%09%(refname:short)%09%(objectname)",
                          "refs/heads", "refs/remotes", "refs/tags"});
  if (!out) return ws_fail(out.error());
  std::string current(base::trim_ascii_whitespace(*branch));
  std::vector<protocol::GitRef> refs;
  std::string_view rest(*out);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto ref = parse_ref_line(line, current)) refs.push_back(std::move(*ref));
  }
  return refs;
}

}  // namespace velomink::workspace::git
