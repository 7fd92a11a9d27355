// Changes to the repository under the write lock, and the listing of branches and tags.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.hpp"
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

using Names = std::set<std::string, std::less<>>;

std::string joined(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) {
    if (!out.empty()) out.push_back('/');
    out += c;
  }
  return out;
}

// Whether one of the two component lists lies in (or is) the other.
bool nested_either_way(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// What a link's target says, in components: "." and empty ones dropped, ".." kept.
std::vector<std::string> target_components(std::string_view target) {
  std::vector<std::string> out;
  for (auto& c : components(target))
    if (c != ".") out.push_back(std::move(c));
  return out;
}

// The system's own bound on the links of one resolution.
constexpr int kMaxLinks = 40;

// The real directory that the project-relative components `comps` lead to, as components
// relative to the root. Links are followed as the system follows them, but component by
// component through descriptors (opened for the walk only), so that no path handed to the
// system grows past its limit however deep the directory lies. A directory outside the root
// is refused.
WsResult<std::vector<std::string>> real_directory(const fs::path& root,
                                                  const std::vector<std::string>& comps) {
  const std::vector<std::string> root_comps = components(root.native());
  std::deque<std::string> todo(root_comps.begin(), root_comps.end());
  todo.insert(todo.end(), comps.begin(), comps.end());
  std::vector<std::string> real;
  std::vector<base::UniqueFd> fds;
  fds.emplace_back(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fds.back()) return ws_fail(WorkspaceServiceError::io(errno));
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      if (!real.empty()) {
        real.pop_back();
        fds.pop_back();
      }
      continue;
    }
    const int at = fds.back().get();
    struct stat st {};
    if (::fstatat(at, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return ws_fail(WorkspaceServiceError::io(errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return ws_fail(WorkspaceServiceError::io(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t len = ::readlinkat(at, c.c_str(), target.data(), target.size());
      if (len < 0) return ws_fail(WorkspaceServiceError::io(errno));
      target.resize(static_cast<std::size_t>(len));
      if (target.starts_with('/')) {
        real.clear();
        fds.resize(1);
      }
      auto parts = target_components(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ws_fail(WorkspaceServiceError::io(ENOTDIR));
    base::UniqueFd next(::openat(at, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return ws_fail(WorkspaceServiceError::io(errno));
    fds.push_back(std::move(next));
    real.push_back(std::move(c));
  }
  if (real.size() < root_comps.size() ||
      !std::equal(root_comps.begin(), root_comps.end(), real.begin()))
    return ws_fail(WorkspaceServiceError::outside_project());
  real.erase(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(root_comps.size()));
  return real;
}

// Removes, of the untracked directory `name` in `dirfd` (the project-relative `rel`), the
// files git listed as untracked and then every directory left empty, as `git clean -d` does
// without -x: ignored entries stay whole, and so does what appeared after git listed. Never
// follows a link. The errno of a removal that failed.
int clean_entry(int dirfd, const std::string& name, const std::string& rel, const Names& untracked,
                const Names& ignored) {
  if (ignored.contains(rel)) return 0;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (!untracked.contains(rel)) return 0;
    return ::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT ? errno : 0;
  }
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    std::string_view n(d->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = 0;
  for (const auto& n : names) {
    err = clean_entry(::dirfd(dir), n, rel + "/" + n, untracked, ignored);
    if (err != 0) break;
  }
  ::closedir(dir);
  if (err != 0) return err;
  // A directory that still holds what stays is kept.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST)
    return errno;
  return 0;
}

// Whether the directory `name` in `dirfd` holds anything but directories, anywhere below;
// never follows a link. The errno of a directory that could not be read.
std::expected<bool, int> holds_files(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  std::expected<bool, int> found = false;
  std::vector<std::string> subdirs;
  while (dirent* d = ::readdir(dir)) {
    std::string_view n(d->d_name);
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      found = std::unexpected(errno);
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      found = true;
      break;
    }
    subdirs.emplace_back(n);
  }
  for (std::size_t i = 0; found && !*found && i < subdirs.size(); ++i)
    found = holds_files(::dirfd(dir), subdirs[i].c_str());
  ::closedir(dir);
  return found;
}

// Opens the directory `rel` (real components under `root`) without following any link.
int open_dir_nofollow(const fs::path& root, const std::vector<std::string>& rel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  for (const auto& c : rel) {
    int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(fd);
    if (next < 0) return -e;
    fd = next;
  }
  return fd;
}

// C-quoted text as git writes it ("a\\tb", octal escapes); none when it is not.
std::optional<std::string> unquote_c_style(std::string_view q) {
  if (q.size() < 2 || q.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '"') return i + 1 == q.size() ? std::optional(out) : std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    static constexpr std::string_view kFrom = "abfnrtv\"\\";
    static constexpr std::string_view kTo = "\a\b\f\n\r\t\v\"\\";
    if (const auto at = kFrom.find(e); at != std::string_view::npos) {
      out.push_back(kTo[at]);
    } else if (e >= '0' && e <= '3' && i + 2 < q.size() && q[i + 1] >= '0' && q[i + 1] <= '7' &&
               q[i + 2] >= '0' && q[i + 2] <= '7') {
      out.push_back(
          static_cast<char>(((e - '0') << 6) | ((q[i + 1] - '0') << 3) | (q[i + 2] - '0')));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// How deep git follows alternates of alternates, and how many stores are looked at in all.
constexpr int kAlternatesDepth = 5;
constexpr std::size_t kStoresMax = 1024;
// An alternates file longer than this is read only this far.
constexpr std::size_t kAlternatesFileMax = 1 << 20;

// The real paths of the object directory `objects` and of every store its alternates name,
// followed through their own alternates as git follows them (relative entries are relative to
// the store whose file names them; blank lines and lines starting with "#" name nothing).
std::vector<std::string> object_stores(const std::string& objects) {
  std::vector<std::string> stores;
  std::vector<std::pair<std::string, int>> todo{{objects, -1}};
  while (!todo.empty() && stores.size() < kStoresMax) {
    auto [path, depth] = std::move(todo.back());
    todo.pop_back();
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) continue;
    const std::string store(real.get());
    if (std::find(stores.begin(), stores.end(), store) != stores.end()) continue;
    stores.push_back(store);
    if (depth >= kAlternatesDepth) continue;
    base::UniqueFd fd(::open((store + "/info/alternates").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    std::string text;
    char buf[8192];
    for (ssize_t r;
         text.size() < kAlternatesFileMax && (r = ::read(fd.get(), buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(r));
    std::vector<std::pair<std::string, int>> named;
    std::string_view rest(text);
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty() || line.front() == '#') continue;
      std::string entry(line);
      if (line.front() == '"') {
        auto unquoted = unquote_c_style(line);
        if (!unquoted) continue;
        entry = std::move(*unquoted);
      }
      if (!entry.starts_with('/')) entry = store + "/" + entry;
      named.emplace_back(std::move(entry), depth + 1);
    }
    // In the file's order.
    todo.insert(todo.end(), named.rbegin(), named.rend());
  }
  return stores;
}

// Waits until the clock that stamps files has passed the second `sec` (not when `sec` lies
// further ahead: a clock set back is not waited for).
void wait_past_second(std::time_t sec) {
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > sec || sec - now.tv_sec > 1) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec) +
                                std::chrono::milliseconds(1));
  }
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

void GitService::settle_index() const {
  // Only the stat data of entries whose contents git finds unchanged are written: nothing of
  // the request depends on it, so a refresh that fails (another git holds the index) leaves
  // the answer as it is.
  (void)change({"update-index", "-q", "--refresh"});
  // A read hashes a racily clean file (one written in the second its index was: git compares
  // whole seconds, so it cannot trust the entry's stat data and reads the contents) without the
  // filters of the repository's own configuration, which reads switch off: a filtered file
  // that git calls clean would be listed as modified. Where reads and git disagree so, a
  // refresh in a later second writes the index anew (git rewrites an index with racy
  // entries), after which git trusts the entries' stat data.
  auto listed = run({"config", "--list", "--show-scope", "-z", "--includes"});
  if (!listed || !listed->success() || local_filter_drivers(listed->out).empty()) return;
  const std::vector<std::string> modified{"diff-files", "-z", "--name-only"};
  auto read_sees = run(modified);
  if (!read_sees || !read_sees->success() || read_sees->out.empty()) return;
  auto git_sees = change(modified);
  if (!git_sees || !git_sees->success() || git_sees->out == read_sees->out) return;
  auto index = run({"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index || !index->success()) return;
  std::string path = std::move(index->out);
  if (!path.empty() && path.back() == '\n') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  wait_past_second(st.st_mtim.tv_sec);
  (void)change({"update-index", "-q", "--refresh"});
}

WsResult<GitMutationResult> GitService::finish_change(const WsResult<GitRun>& ran) const {
  if (!ran) return ws_fail(ran.error());
  if (auto e = failure(*ran)) {
    // What the change did before it failed is read as git reads it too.
    settle_index();
    return ws_fail(std::move(*e));
  }
  return mutation_result();
}

WsResult<GitMutationResult> GitService::mutation_result() const {
  settle_index();
  std::string id = "git-" + std::to_string(wall_ms());
  auto summary = git_summary();
  if (!summary) return ws_fail(summary.error());
  return GitMutationResult{std::move(id), std::move(*summary)};
}

WsResult<GitMutationResult> GitService::run_mutation(const std::vector<std::string>& args) {
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  return finish_change(change(args));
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
  return finish_change(change(args));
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
  if (auto e = failure(*r)) return ws_fail(std::move(*e));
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

WsResult<GitService::OwnGitDirs> GitService::own_git_dirs() const {
  OwnGitDirs own;
  const std::vector<std::string> root = components(root_.root().native());
  auto add = [&](const char* real_path) {
    std::vector<std::string> dir = components(real_path);
    if (dir.size() <= root.size()) {
      if (std::equal(dir.begin(), dir.end(), root.begin())) own.all = true;
    } else if (std::equal(root.begin(), root.end(), dir.begin())) {
      own.dirs.emplace_back(dir.begin() + static_cast<std::ptrdiff_t>(root.size()), dir.end());
    }
  };
  std::string objects;
  for (const char* which : {"--absolute-git-dir", "--git-common-dir", "--git-path"}) {
    std::vector<std::string> args{"rev-parse", "--path-format=absolute", which};
    if (std::string_view(which) == "--git-path") args.emplace_back("objects");
    auto r = run(args);
    if (!r) return ws_fail(r.error());
    if (auto e = failure(*r)) return ws_fail(std::move(*e));
    // The path as bytes, less the one line ending git writes.
    std::string printed = std::move(r->out);
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    if (std::string_view(which) == "--git-path") {
      objects = std::move(printed);
      break;
    }
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(printed.c_str(), nullptr),
                                                     &std::free);
    if (!real) return ws_fail(WorkspaceServiceError::io(errno));
    add(real.get());
  }
  // The object stores: a store that lies in the work tree (a clone made with --shared from a
  // bare repository that now sits inside it) holds the whole history, and git lists it as
  // untracked. Stores that do not exist are none git uses.
  for (const auto& store : object_stores(objects)) add(store.c_str());
  return own;
}

WsResult<std::set<std::string, std::less<>>> GitService::listed_files(
    std::vector<std::string> options, const std::string& rel) const {
  std::vector<std::string> args{"--literal-pathspecs", "ls-files", "-z"};
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--");
  args.push_back(rel);
  auto r = run(args);
  if (!r) return ws_fail(r.error());
  if (auto e = failure(*r)) return ws_fail(std::move(*e));
  Names names;
  std::string_view out(r->out);
  while (!out.empty()) {
    const auto nul = out.find('\0');
    std::string_view name = out.substr(0, nul);
    out = nul == std::string_view::npos ? std::string_view() : out.substr(nul + 1);
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

WsResult<bool> GitService::restore_takes_untracked(const std::string& path) const {
  // Records "<mode> <object> <stage>\t<path>", each ended by NUL.
  auto r = run({"--literal-pathspecs", "ls-files", "-z", "--stage", "--", path});
  if (!r) return ws_fail(r.error());
  if (auto e = failure(*r)) return ws_fail(std::move(*e));
  base::UniqueFd root(::open(root_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return ws_fail(WorkspaceServiceError::io(errno));
  // Directories on the way are looked at in order from the root, each once: a later one is
  // reached through those already seen to be real directories.
  Names real_dirs;
  std::string_view out(r->out);
  while (!out.empty()) {
    const auto nul = out.find('\0');
    const std::string_view record = out.substr(0, nul);
    out = nul == std::string_view::npos ? std::string_view() : out.substr(nul + 1);
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string entry(record.substr(tab + 1));
    bool missing = false;
    for (auto slash = entry.find('/'); slash != std::string::npos && !missing;
         slash = entry.find('/', slash + 1)) {
      std::string prefix = entry.substr(0, slash);
      if (real_dirs.contains(prefix)) continue;
      struct stat st {};
      if (::fstatat(root.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return ws_fail(WorkspaceServiceError::io(errno));
        missing = true;  // git makes the way anew
      } else if (!S_ISDIR(st.st_mode)) {
        return true;  // a file or link where the index has a directory
      } else {
        real_dirs.insert(std::move(prefix));
      }
    }
    // A submodule's directory is its own repository's, not a file replaced.
    if (missing || record.starts_with("160000 ")) continue;
    struct stat st {};
    if (::fstatat(root.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return ws_fail(WorkspaceServiceError::io(errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    auto holds = holds_files(root.get(), entry.c_str());
    if (!holds) return ws_fail(WorkspaceServiceError::io(holds.error()));
    if (*holds) return true;
  }
  return false;
}

WsResult<GitService::DiscardStep> GitService::discard_step(const std::string& path,
                                                           const OwnGitDirs& own) const {
  // The repository's own directories go by no name: whatever the path calls them, a path
  // that is one, lies in one or holds one is refused.
  auto touches_own = [&own](const std::vector<std::string>& comps) {
    return own.all || std::any_of(own.dirs.begin(), own.dirs.end(),
                                  [&](const auto& d) { return nested_either_way(d, comps); });
  };
  const auto comps = components(path);
  if (touches_own(comps)) return ws_fail(invalid("invalid discard path"));
  auto known = run({"--literal-pathspecs", "ls-files", "--error-unmatch", "--", path});
  if (!known) return ws_fail(known.error());
  if (known->success()) {
    // git would delete what is in the way of the restored files; the app never listed it.
    auto takes = restore_takes_untracked(path);
    if (!takes) return ws_fail(takes.error());
    if (*takes)
      return ws_fail(WorkspaceServiceError{WorkspaceErrorCode::Conflict,
                                           "discard would remove untracked files", false});
    return DiscardStep{path, true, {}, {}, false, {}, {}};
  }
  // Only "not known to git" (exit 1) makes a path untracked; any other failure (a locked or
  // damaged index, say) must not lead to deleting files.
  if (known->exit_code() != 1) {
    auto e = failure(*known);
    return ws_fail(e ? std::move(*e) : WorkspaceServiceError::io(EIO));
  }
  // The entry itself is judged and removed through its real parent directory; the entry is
  // never followed, so a link goes as a link whatever it leads to.
  auto parent =
      real_directory(root_.root(), std::vector<std::string>(comps.begin(), comps.end() - 1));
  if (!parent) return ws_fail(parent.error());
  auto removed = *parent;
  removed.push_back(comps.back());
  // A link on the way may lead to the repository's data.
  if (protected_discard_path(removed) || touches_own(removed))
    return ws_fail(invalid("invalid discard path"));
  base::UniqueFd dirfd(open_dir_nofollow(root_.root(), *parent));
  if (!dirfd) return ws_fail(WorkspaceServiceError::io(-dirfd.release()));
  struct stat st {};
  if (::fstatat(dirfd.get(), comps.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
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
  DiscardStep step{path, false, std::move(*parent), comps.back(), S_ISDIR(st.st_mode), {}, {}};
  if (step.directory) {
    const std::string rel = joined(removed);
    auto untracked = listed_files({"--others", "--exclude-standard"}, rel);
    if (!untracked) return ws_fail(untracked.error());
    auto ignored =
        listed_files({"--others", "--ignored", "--exclude-standard", "--directory"}, rel);
    if (!ignored) return ws_fail(ignored.error());
    step.untracked = std::move(*untracked);
    step.ignored = std::move(*ignored);
  }
  return step;
}

WsStatus GitService::discard_apply(const DiscardStep& step) {
  // The real parent is opened again link by link with O_NOFOLLOW, so a link swapped in after
  // the check cannot redirect the removal.
  base::UniqueFd dirfd(open_dir_nofollow(root_.root(), step.parent));
  if (!dirfd) return ws_fail(WorkspaceServiceError::io(-dirfd.release()));
  int err = 0;
  if (step.directory) {
    auto rel = step.parent;
    rel.push_back(step.name);
    err = clean_entry(dirfd.get(), step.name, joined(rel), step.untracked, step.ignored);
  } else if (::unlinkat(dirfd.get(), step.name.c_str(), 0) != 0) {
    err = errno;
  }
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
  auto own = own_git_dirs();
  if (!own) return ws_fail(own.error());
  // Every path is judged before anything of the request is discarded.
  std::vector<DiscardStep> steps;
  for (const auto& p : args.paths) {
    auto step = discard_step(p, *own);
    if (!step) return ws_fail(step.error());
    steps.push_back(std::move(*step));
  }
  // The untracked entries go first; then one git run restores every tracked path, as
  // `git restore --worktree -- a b` does, so that a post-checkout hook that fails does so after
  // all of them were restored (its failure is then the answer).
  std::vector<std::string> restore{"--literal-pathspecs", "restore", "--worktree", "--"};
  for (const auto& step : steps) {
    if (step.tracked) {
      restore.push_back(step.path);
    } else if (auto ok = discard_apply(step); !ok) {
      return ws_fail(ok.error());
    }
  }
  if (restore.size() == 4) return mutation_result();
  return finish_change(change(restore));
}

WsResult<GitMutationResult> GitService::git_apply_patch(const Req::GitApplyPatch& args) {
  if (args.patch.empty() || args.patch.size() > kPatchMax)
    return ws_fail(invalid("invalid patch size"));
  auto guard = try_write_lock();
  if (!guard) return ws_fail(guard.error());
  std::vector<std::string> a{"apply", "--recount", "--whitespace=nowarn"};
  if (args.cached) a.emplace_back("--cached");
  if (args.reverse) a.emplace_back("--reverse");
  return finish_change(
      run_git_with_input(root_.root(), a, args.patch, GitAccess::Change, children_.get()));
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
