// Git in the workspace with the real binary keeps what the user did not ask to lose: a diff in a
// partial clone fetches nothing, a discard leaves the repository's own directory of another
// name, ignored files and untracked files in the way of a restore, a path longer than the
// system's limit is discarded, and a project of another owner answers with git's reason.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "base/utf8.hpp"
#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"
#include "pty/process_probe.hpp"
#include "support/file_tree.hpp"
#include "support/unprivileged.hpp"

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;

std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

struct KeepSession : LiveApp {
  int next_id = 0;

  // `env`: more variables of the program's own environment.
  void start_in(const fs::path& dir, const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::optional<std::string>> vars{
        {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PS1", "$ "}, {"ENV", std::nullopt}};
    for (const auto& [k, v] : env) vars[k] = v;
    cli.emplace(std::vector<std::string>{"shell", "--cmd", "/bin/sh", "--relay", relay.url(),
                                         "--project", dir.string()},
                vars, pty::WinSize{30, 100, 0, 0});
    ASSERT_TRUE(cli->wait_for("Pairing URL:", 20s)) << cli->output();
    ASSERT_TRUE(cli->wait_for("\u2584", 10s)) << cli->output();
    ASSERT_NO_FATAL_FAILURE(join());
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {protocol::Capability::TerminalState,
                          protocol::Capability::SnapshotRecovery, protocol::Capability::CliMetadata,
                          protocol::Capability::WorkspaceRpc};
    send(PlainMsg{hello});
    send(PlainMsg{protocol::ResumeV2{}});
    std::optional<protocol::CliMetadata> metadata;
    ASSERT_TRUE(until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    }));
    ASSERT_TRUE(metadata->project_id);
    project_id = *metadata->project_id;
  }

  std::optional<protocol::WorkspaceResult> ask(WorkspaceRequest::Variant op) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = "git-keep-" + std::to_string(++next_id);
    r.project_id = project_id;
    r.deadline_unix_ms = now_unix_ms() + 60'000;
    r.operation.value = std::move(op);
    send(PlainMsg{r});
    std::optional<protocol::WorkspaceResult> got;
    until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::WorkspaceResponseEnvelope>();
          x && x->request_id == r.request_id)
        got = x->result;
      return got.has_value();
    });
    return got;
  }

  // The error a request answered with; none when it succeeded (or no answer came).
  std::optional<protocol::WorkspaceError> error_of(WorkspaceRequest::Variant op) {
    auto r = ask(std::move(op));
    EXPECT_TRUE(r.has_value()) << "no answer";
    if (!r || r->ok()) return std::nullopt;
    return std::get<protocol::WorkspaceError>(r->value);
  }

  void end_session() {
    type("exit 0\r");
    EXPECT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
    auto st = wait_exit();
    ASSERT_TRUE(st) << cli->output();
    EXPECT_EQ(st->code, 0) << cli->output();
  }
};

WorkspaceRequest::GitDiscard discard(std::string path) {
  return WorkspaceRequest::GitDiscard{{std::move(path)}};
}

TEST(WorkspaceGitKeepE2e, ADiffInAPartialCloneFetchesNothing) {
  KeepSession s;
  const fs::path base = s.project.path();
  const fs::path ran = base / "ran";
  ASSERT_TRUE(run(fmt::format(
      "cd {0} && git init -q -b main origin && cd origin && git config user.email t@example.com "
      "&& git config user.name t && echo one > a && git add a && git commit -qm one && "
      "echo two > a && git commit -qam two && cd .. && git clone -q --bare origin origin.git && "
      "git -C origin.git config uploadpack.allowFilter true && "
      "git -C origin.git config uploadpack.allowAnySHA1InWant true && "
      "git clone -q --filter=blob:none file://{0}/origin.git proj 2>/dev/null && "
      "printf '#!/bin/sh\\necho \"$*\" >> {1}\\nexec git-upload-pack \"$1\"\\n' > up.sh && "
      "chmod +x up.sh && git -C proj config remote.origin.uploadpack {0}/up.sh && "
      "git -C proj config protocol.file.allow always && echo .velomink/ > proj/.git/info/exclude",
      base.string(), q(ran.string()))));
  const std::string first = [&] {
    std::string out;
    FILE* p = ::popen(
        fmt::format("git -C {} rev-parse HEAD~1", q((base / "proj").string())).c_str(), "r");
    char buf[128] = {};
    if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
    if (p != nullptr) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }();
  ASSERT_EQ(first.size(), 40u);
  ASSERT_NO_FATAL_FAILURE(s.start_in(base / "proj"));
  auto e = s.error_of(WorkspaceRequest::GitDiff{
      protocol::GitDiffTarget{protocol::GitDiffTarget::Commit{first}}, std::nullopt, 100'000});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, protocol::WorkspaceErrorCode::Conflict);
  EXPECT_NE(e->message.find("promisor remote"), std::string::npos) << e->message;
  EXPECT_FALSE(fs::exists(ran)) << "the clone's upload program ran for a read";
  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

TEST(WorkspaceGitKeepE2e, DiscardKeepsWhatTheAppNeverListed) {
  KeepSession s;
  const fs::path p = s.project.path() / ("p-" + std::string(100, 'p'));
  fs::create_directories(p);
  ASSERT_TRUE(run(fmt::format(
      "cd {0} && git init -q -b main --separate-git-dir={0}/store.git . && "
      "git config user.email t@example.com && git config user.name t && "
      "printf '.velomink/\\n.env\\n' > .gitignore && echo x > x && git add .gitignore x && "
      "git commit -qm init && mkdir build2 && echo 1 > build2/a && echo S=1 > build2/.env && "
      "rm x && mkdir x && echo note > x/notes.txt",
      q(p.string()))));
  // A file whose absolute path is longer than PATH_MAX.
  std::string rel;
  {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
    // Relative to the project git still reaches it.
    while (rel.size() < PATH_MAX - 40) {
      const std::size_t len = rel.size() < PATH_MAX - 441 ? 200 : PATH_MAX - 41 - rel.size();
      const std::string c(len, 'd');
      ::mkdirat(fd, c.c_str(), 0755);
      const int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      rel += c + "/";
    }
    rel += "u.txt";
    ASSERT_GT(p.string().size() + 1 + rel.size(), static_cast<std::size_t>(PATH_MAX));
    const int f = ::openat(fd, "u.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    ::close(fd);
  }
  ASSERT_NO_FATAL_FAILURE(s.start_in(p));

  for (const char* refused : {"store.git", "store.git/objects"}) {
    auto e = s.error_of(discard(refused));
    ASSERT_TRUE(e.has_value()) << refused;
    EXPECT_EQ(e->message, "invalid discard path");
  }
  EXPECT_TRUE(fs::exists(p / "store.git" / "HEAD"));
  auto e = s.error_of(discard("x"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message, "discard would remove untracked files");
  EXPECT_TRUE(fs::exists(p / "x" / "notes.txt"));
  EXPECT_FALSE(s.error_of(discard("build2")).has_value());
  EXPECT_FALSE(fs::exists(p / "build2" / "a"));
  EXPECT_TRUE(fs::exists(p / "build2" / ".env"));
  auto long_path = s.error_of(discard(rel));
  EXPECT_FALSE(long_path.has_value()) << long_path->message;
  const auto status = s.ask(WorkspaceRequest::GitStatus{});
  ASSERT_TRUE(status && status->ok());
  for (const auto& c :
       std::get<protocol::GitStatus>(std::get<WorkspaceResponse>(status->value).value).changes)
    EXPECT_NE(c.path, rel);
  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

TEST(WorkspaceGitKeepE2e, AProjectOfAnotherOwnerAnswersWithGitsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the project another owner needs root";
  KeepSession s;
  const fs::path p = s.project.path() / "p";
  fs::create_directories(p);
  ASSERT_TRUE(run(fmt::format(
      "cd {0} && git init -q && git config user.email t@example.com && git config user.name t "
      "&& echo a > a && git add a && git commit -qm init && chown -R 12345:12345 {0}",
      q(p.string()))));
  ASSERT_NO_FATAL_FAILURE(s.start_in(p));
  for (auto op : std::vector<WorkspaceRequest::Variant>{
           WorkspaceRequest::GitStatus{},
           WorkspaceRequest::GitDiff{
               protocol::GitDiffTarget{protocol::GitDiffTarget::WorkingTree{}}, std::nullopt, 100},
           discard("a")}) {
    auto e = s.error_of(std::move(op));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code, protocol::WorkspaceErrorCode::Conflict);
    EXPECT_NE(e->message.find("detected dubious ownership"), std::string::npos) << e->message;
    EXPECT_NE(e->message.find("safe.directory"), std::string::npos) << e->message;
  }
  ASSERT_NO_FATAL_FAILURE(s.end_session());
}

// ---- every kind of repository -----------------------------------------------------------

// What a shell command printed (standard error too) and whether it succeeded.
struct ShOut {
  bool ok = false;
  std::string out;
};

// Runs `script` in `dir` with git's configuration of the user and the system left out and a
// fixed identity, as every setup and every look at git's own answer below is run.
ShOut sh_in(const fs::path& dir, const std::string& script) {
  const std::string command =
      "cd " + q(dir.string()) +
      " && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t "
      "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com "
      "GIT_AUTHOR_DATE='@1700000000 +0000' GIT_COMMITTER_DATE='@1700000000 +0000' && "
      // A repository in $1 (git init options after it) with what every kind has: a.txt and tc,
      // tracked files, the second of which a check replaces by a directory.
      "seed() { d=$1; shift; git init -q -b main \"$@\" \"$d\" && echo tc > \"$d/tc\" && "
      "printf 'one\\n' > \"$d/a.txt\" && git -C \"$d\" add tc a.txt && "
      "git -C \"$d\" commit -qm base; } && "
      "commit_all() { git -C \"$1\" add -A && git -C \"$1\" commit -qm \"$2\"; } && { " +
      script + "\n} 2>&1";
  ShOut r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.ok = ::pclose(p) == 0;
  return r;
}

using test_support::Tree;
using test_support::tree_changes;

// Each file with its mode; the program's own directory (its log grows while the session runs) is
// left out.
Tree tree_of(const fs::path& dir) {
  return test_support::tree_of(dir, {.modes = true, .left_out = ".velomink"});
}

// An untracked file below `root` whose absolute path is longer than PATH_MAX; its
// project-relative path.
std::string make_long_untracked(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel = "long/";
  ::mkdirat(fd, "long", 0755);
  int next = ::openat(fd, "long", O_RDONLY | O_DIRECTORY);
  ::close(fd);
  fd = next;
  while (rel.size() < PATH_MAX - 16) {
    const std::string c(std::min<std::size_t>(200, PATH_MAX - 16 - rel.size()), 'd');
    ::mkdirat(fd, c.c_str(), 0755);
    next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    rel += c + "/";
  }
  rel += "u.txt";
  const int f = ::openat(fd, "u.txt", O_WRONLY | O_CREAT, 0644);
  EXPECT_GE(f, 0);
  if (f >= 0) ::close(f);
  ::close(fd);
  EXPECT_GT(root.string().size() + 1 + rel.size(), static_cast<std::size_t>(PATH_MAX));
  return rel;
}

// Whether `rel` exists below `root`, looked up component by component.
bool exists_at(const fs::path& root, const std::string& rel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t from = 0;
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', from)) {
    const int next = ::openat(fd, rel.substr(from, slash - from).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
    from = slash + 1;
  }
  struct stat st {};
  const bool found = ::fstatat(fd, rel.substr(from).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(fd);
  return found;
}

std::string status_word(char letter) {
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

// The changes of the project at `p` as git's own porcelain status gives them, in the order the
// app gets them.
std::vector<protocol::GitChange> git_status_changes(const fs::path& p) {
  const auto prefix = sh_in(p, "git rev-parse --show-prefix");
  const auto listed =
      sh_in(p, "GIT_OPTIONAL_LOCKS=0 git status --porcelain=v1 -z --untracked-files=all -- .");
  EXPECT_TRUE(prefix.ok && listed.ok) << prefix.out << listed.out;
  if (!prefix.ok || !listed.ok) return {};
  std::string strip = prefix.out;
  if (!strip.empty() && strip.back() == '\n') strip.pop_back();
  std::vector<std::string> entries;
  for (std::size_t pos = 0; pos < listed.out.size();) {
    auto nul = listed.out.find('\0', pos);
    if (nul == std::string::npos) nul = listed.out.size();
    entries.push_back(listed.out.substr(pos, nul - pos));
    pos = nul + 1;
  }
  auto path_of = [&](const std::string& git_path) {
    EXPECT_TRUE(git_path.starts_with(strip)) << git_path;
    if (!git_path.starts_with(strip)) return git_path;
    return base::utf8_lossy(std::string_view(git_path).substr(strip.size()));
  };
  std::vector<protocol::GitChange> changes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    if (e.size() < 3) continue;
    const char x = e[0];
    const char y = e[1];
    protocol::GitChange c;
    c.path = path_of(e.substr(3));
    if ((x == 'R' || x == 'C' || y == 'R' || y == 'C') && i + 1 < entries.size())
      c.old_path = path_of(entries[++i]);
    if (x == '?' && y == '?') {
      c.status = "untracked";
      changes.push_back(c);
      continue;
    }
    if (x != ' ') {
      c.status = status_word(x);
      c.staged = true;
      changes.push_back(c);
    }
    if (y != ' ') {
      c.status = status_word(y);
      c.staged = false;
      changes.push_back(c);
    }
  }
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.staged && !b.staged;
  });
  return changes;
}

std::string change_text(const protocol::GitChange& c) {
  return c.path + (c.old_path ? " <- " + *c.old_path : "") + " " + c.status +
         (c.staged ? " staged" : "");
}

std::vector<std::string> texts(const std::vector<protocol::GitChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(change_text(c));
  return out;
}

// One kind of repository: how it is made in the test's directory, and what its checks need.
struct Kind {
  const char* name;
  std::string script;  // run in the test's directory (sh_in); the project is its "p"
  // Paths (beside `.git`) that are the repository's own git or common directory, lie in it or
  // hold it: a discard of any of them is refused.
  std::vector<std::string> own = {};
  // Paths whose discard is refused as leading out of the project (a link to the repository's
  // data that lies outside it).
  std::vector<std::string> outside = {};
  // Tracked paths (beside tc, which every kind has as a directory of notes) whose restore
  // would take untracked files.
  std::vector<std::string> in_the_way = {};
  // Untracked paths that a discard removes (beside the checks' own).
  std::vector<std::string> discarded = {};
  bool partial_clone = false;
  bool other_owner = false;
  // Tracked paths the kind changed, which one discard restores.
  std::vector<std::string> restored = {};
  // Variables of the program's own environment ("$BASE" stands for the test's directory).
  std::map<std::string, std::string> env = {};
  // The kind's hooks leave jobs running that write their pids to the file "jobs" of the test's
  // directory: they run on while the session lives and end with it.
  bool hook_jobs = false;
};

// The changes one a line, a path longer than the system's limit shortened to its two ends.
std::string lines_of(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& line : v)
    out += "  " +
           (line.size() > 300 ? line.substr(0, 40) + "..." + line.substr(line.size() - 40) : line) +
           "\n";
  return out;
}

// One check of a kind, its verdict kept for the table printed at the end: "ok", or "FAIL" when
// it added a failure (or stopped the kind).
class Check {
 public:
  explicit Check(std::string& verdict) : verdict_(verdict), before_(failures()) {}
  ~Check() { verdict_ = failures() == before_ ? "ok" : "FAIL"; }
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

 private:
  static int failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
  std::string& verdict_;
  int before_;
};

using Row = std::map<std::string, std::string>;

void hold_against_git(const Kind& kind, Row& row) {
  KeepSession s;
  const fs::path base = s.project.path();
  const auto made = sh_in(base, kind.script);
  ASSERT_TRUE(made.ok) << made.out;
  // The project's real directory: a kind may make it through a link.
  const fs::path p = fs::canonical(base / "p");
  std::string first;  // of a partial clone: the first commit, whose blobs it lacks
  if (kind.partial_clone) {
    first = sh_in(p, "git rev-list --max-parents=0 HEAD").out;
    while (!first.empty() && first.back() == '\n') first.pop_back();
    ASSERT_NE(sh_in(p, "git rev-list --objects --missing=print " + first).out.find("\n?"),
              std::string::npos)
        << "the clone is not partial";
  }
  if (kind.other_owner) {
    if (::geteuid() != 0) {
      row["owner"] = "skipped (needs root)";
      return;
    }
    test_support::give_to_unprivileged(p);
    ASSERT_NE(sh_in(p, "git status").out.find("detected dubious ownership"), std::string::npos);
  }
  std::string long_rel;
  if (!kind.other_owner) {
    // tc, a tracked file, is now a directory holding notes the app never listed on their own.
    ASSERT_TRUE(sh_in(p, "rm tc && mkdir tc && echo notes > tc/notes.txt").ok);
    // An untracked directory with ignored files in it.
    ASSERT_TRUE(sh_in(p,
                      "mkdir -p keep-dir/sub && echo a > keep-dir/a.txt && echo b > "
                      "keep-dir/sub/b.txt && echo S=1 > keep-dir/.env && echo o > "
                      "keep-dir/sub/x.o && printf '.env\\n*.o\\n' > keep-dir/.gitignore")
                    .ok);
    long_rel = make_long_untracked(p);
  }

  std::map<std::string, std::string> env;
  for (auto [k, v] : kind.env) {
    for (auto at = v.find("$BASE"); at != std::string::npos; at = v.find("$BASE"))
      v.replace(at, 5, base.string());
    env[k] = v;
  }
  ASSERT_NO_FATAL_FAILURE(s.start_in(p, env));

  if (kind.other_owner) {
    const Check check(row["owner"]);
    const Tree before = tree_of(base);
    const std::string head = sh_in(base, "git -C p -c safe.directory='*' rev-parse HEAD").out;
    for (auto op : std::vector<WorkspaceRequest::Variant>{
             WorkspaceRequest::GitStatus{},
             WorkspaceRequest::GitHistory{"", "", "", std::nullopt, 20},
             WorkspaceRequest::GitDiff{
                 protocol::GitDiffTarget{protocol::GitDiffTarget::WorkingTree{}}, std::nullopt,
                 100'000},
             WorkspaceRequest::GitCommitDetail{head.substr(0, 40), std::nullopt, 100'000},
             discard("a.txt"), discard("u.txt")}) {
      auto e = s.error_of(std::move(op));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code, protocol::WorkspaceErrorCode::Conflict);
      EXPECT_TRUE(e->message.starts_with("fatal: detected dubious ownership in repository"))
          << e->message;
      EXPECT_NE(e->message.find("git config --global --add safe.directory"), std::string::npos)
          << e->message;
    }
    EXPECT_EQ(tree_changes(before, tree_of(base)), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(s.end_session());
    return;
  }

  // Status and history answer as git does.
  auto status_now = [&] {
    const auto r = s.ask(WorkspaceRequest::GitStatus{});
    EXPECT_TRUE(r && r->ok());
    if (!r || !r->ok()) return std::vector<std::string>{"(failed)"};
    return texts(
        std::get<protocol::GitStatus>(std::get<WorkspaceResponse>(r->value).value).changes);
  };
  {
    const Check check(row["status"]);
    const auto got = status_now();
    const auto want = texts(git_status_changes(p));
    EXPECT_EQ(lines_of(got), lines_of(want));
    EXPECT_NE(std::find(got.begin(), got.end(), long_rel + " untracked"), got.end());
  }
  {
    const Check check(row["history"]);
    const auto r = s.ask(WorkspaceRequest::GitHistory{"", "", "", std::nullopt, 20});
    ASSERT_TRUE(r && r->ok());
    std::string got;
    for (const auto& item :
         std::get<protocol::GitHistoryPage>(std::get<WorkspaceResponse>(r->value).value).items)
      got += item.oid + "\n";
    EXPECT_EQ(got, sh_in(p, "git log -n 20 --format=%H").out);
  }

  // The repository's own data, and what a restore would take, are refused, alone and
  // beside a path that could go: nothing of a refused request goes.
  const Tree before = tree_of(base);
  std::vector<std::string> own = kind.own;
  struct stat st {};
  if (::lstat((p / ".git").c_str(), &st) == 0) own.emplace_back(".git");
  if (S_ISDIR(st.st_mode)) {
    own.emplace_back(".git/objects");
    own.emplace_back(".git/index");
  }
  auto expect_refused = [&](const std::string& path, protocol::WorkspaceErrorCode code,
                            const std::string& message) {
    SCOPED_TRACE(path.size() > 300 ? "the long path" : path);
    for (const auto& paths :
         {std::vector<std::string>{path}, std::vector<std::string>{"keep-dir", long_rel, path}}) {
      auto e = s.error_of(WorkspaceRequest::GitDiscard{paths});
      ASSERT_TRUE(e.has_value()) << "discarded";
      EXPECT_EQ(e->code, code) << e->message;
      EXPECT_EQ(e->message, message);
    }
  };
  {
    const Check check(row["own git dirs"]);
    for (const auto& path : own)
      expect_refused(path, protocol::WorkspaceErrorCode::InvalidRequest, "invalid discard path");
    for (const auto& path : kind.outside)
      expect_refused(path, protocol::WorkspaceErrorCode::PathOutsideProject,
                     "path is outside the current project");
    EXPECT_EQ(tree_changes(before, tree_of(base)), std::vector<std::string>{});
  }
  {
    const Check check(row["in the way"]);
    std::vector<std::string> in_the_way = kind.in_the_way;
    in_the_way.emplace_back("tc");
    for (const auto& path : in_the_way)
      expect_refused(path, protocol::WorkspaceErrorCode::Conflict,
                     "discard would remove untracked files");
    EXPECT_EQ(tree_changes(before, tree_of(base)), std::vector<std::string>{});
  }

  // An untracked directory loses only its untracked files; a path longer than the system's
  // limit goes; so do the kind's own untracked paths.
  {
    const Check check(row["untracked dir"]);
    auto e = s.error_of(discard("keep-dir"));
    EXPECT_FALSE(e.has_value()) << e->message;
    std::vector<std::string> kept;
    for (const auto& [path, what] : tree_of(p / "keep-dir")) kept.push_back(path);
    EXPECT_EQ(kept, (std::vector<std::string>{".env", "sub", "sub/x.o"}));
  }
  {
    const Check check(row["long path"]);
    auto e = s.error_of(discard(long_rel));
    EXPECT_FALSE(e.has_value()) << e->message;
    EXPECT_FALSE(exists_at(p, long_rel));
  }
  if (!kind.discarded.empty()) {
    const Check check(row["discard listed"]);
    for (const auto& path : kind.discarded) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(exists_at(p, path));
      auto e = s.error_of(discard(path));
      EXPECT_FALSE(e.has_value()) << e->message;
      EXPECT_FALSE(exists_at(p, path));
    }
  }
  if (!kind.restored.empty()) {
    const Check check(row["restore"]);
    const auto changed = status_now();
    for (const auto& path : kind.restored)
      EXPECT_NE(std::find(changed.begin(), changed.end(), path + " modified"), changed.end())
          << path;
    auto e = s.error_of(WorkspaceRequest::GitDiscard{kind.restored});
    EXPECT_FALSE(e.has_value()) << e->message;
    for (const auto& path : kind.restored)
      EXPECT_EQ(sh_in(p, "git diff --quiet -- " + q(path) + " && echo same").out, "same\n") << path;
  }
  {
    const Check check(row["status after"]);
    const auto got = status_now();
    const auto want = texts(git_status_changes(p));
    EXPECT_EQ(lines_of(got), lines_of(want));
  }

  if (kind.partial_clone) {
    const Check check(row["no fetch"]);
    // Reads that need a blob only the promisor remote has fail with git's message and fetch
    // nothing.
    for (auto op : std::vector<WorkspaceRequest::Variant>{
             WorkspaceRequest::GitDiff{
                 protocol::GitDiffTarget{protocol::GitDiffTarget::Commit{first}}, std::nullopt,
                 100'000},
             WorkspaceRequest::GitCommitDetail{first, std::nullopt, 100'000}}) {
      auto e = s.error_of(std::move(op));
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code, protocol::WorkspaceErrorCode::Conflict);
      EXPECT_NE(e->message.find("promisor remote"), std::string::npos) << e->message;
    }
    auto summary = s.ask(WorkspaceRequest::GitSummary{});
    EXPECT_TRUE(summary && summary->ok());
    EXPECT_FALSE(fs::exists(base / "ran")) << sh_in(base, "cat ran").out;
    EXPECT_NE(sh_in(p, "git rev-list --objects --missing=print " + first).out.find("\n?"),
              std::string::npos)
        << "a blob was fetched";
  }
  std::vector<pid_t> jobs;
  if (kind.hook_jobs) {
    const Check check(row["hook jobs"]);
    std::ifstream in(base / "jobs");
    for (long pid = 0; in >> pid;) jobs.push_back(static_cast<pid_t>(pid));
    EXPECT_FALSE(jobs.empty()) << "no hook ran";
    for (const pid_t job : jobs) EXPECT_EQ(::kill(job, 0), 0) << "a job ended with its request";
  }
  ASSERT_NO_FATAL_FAILURE(s.end_session());
  for (const pid_t job : jobs) EXPECT_TRUE(pty::testing::process_gone(job)) << job;
}

// Where the repository lies beside the project, what it holds back, and whose it is.
std::vector<Kind> repository_layouts() {
  return {
      {"a linked worktree as the project, its repository beside it",
       "seed main && git -C main worktree add -q ../p -b wt && ln -s ../main/.git p/common",
       {},
       {"common/objects", "common/worktrees/p", "common/HEAD", "../main/.git/objects"}},
      {"a linked worktree as the project, its bare repository moved into it",
       "seed seed && git clone -q --bare seed b.git && git --git-dir=b.git worktree add -q p main "
       "&& mv b.git p/store.git && git --git-dir=p/store.git worktree repair p",
       {"store.git", "store.git/objects", "store.git/worktrees", "store.git/worktrees/p/HEAD"}},
      {"a linked worktree as the project, its main work tree inside it",
       "seed seed && git clone -q seed m && git -C m worktree add -q ../p -b wt && mv m p/main && "
       "git -C p/main worktree repair ..",
       {"main", "main/.git", "main/.git/worktrees", "main/.git/worktrees/p"}},
      {"the main work tree with linked worktrees beside it and inside it",
       "seed p && git -C p worktree add -q ../beside -b beside && "
       "git -C p worktree add -q inner -b inner",
       {"inner", "inner/.git", ".git/worktrees", ".git/worktrees/beside/HEAD"}},
      {"a sparse checkout in cone mode",
       "seed p && mkdir -p p/in p/out && echo 1 > p/in/f && echo 2 > p/out/f && commit_all p two "
       "&& git -C p sparse-checkout set --cone in && echo 3 > p/in/f && echo new > p/out.txt"},
      {"a sparse checkout not in cone mode",
       "seed p && mkdir -p p/in p/out && echo 1 > p/in/f && echo 2 > p/out/f && commit_all p two "
       "&& git -C p sparse-checkout set --no-cone '/*' '!/out/' && echo 3 > p/in/f && "
       "mkdir -p p/out && echo new > p/out/new"},
      {"a shallow clone",
       "seed origin && echo two > origin/a.txt && commit_all origin two && echo three > "
       "origin/a.txt && commit_all origin three && git clone -q --depth 1 file://$PWD/origin p "
       "&& echo four > p/a.txt"},
      {"a partial clone",
       "seed origin && echo two > origin/a.txt && commit_all origin two && echo three > "
       "origin/a.txt && commit_all origin three && git clone -q --bare origin origin.git && "
       "git -C origin.git config uploadpack.allowFilter true && "
       "git -C origin.git config uploadpack.allowAnySHA1InWant true && "
       "git clone -q --filter=blob:none file://$PWD/origin.git p && "
       "printf '#!/bin/sh\\necho \"$*\" >> %s/ran\\nexec git-upload-pack \"$1\"\\n' \"$PWD\" > "
       "up.sh && chmod +x up.sh && git -C p config remote.origin.uploadpack \"$PWD/up.sh\" && "
       "git -C p config protocol.file.allow always && echo dirty > p/a.txt",
       {},
       {},
       {},
       {},
       true},
      {"SHA-256 objects",
       "seed p --object-format=sha256 && echo two > p/a.txt && commit_all p two && "
       "echo three > p/a.txt && git -C p add a.txt && echo four > p/a.txt"},
      {"a separate git directory inside the project",
       "mkdir p && seed p --separate-git-dir=$PWD/p/store.git && ln -s store.git p/st",
       {"store.git", "store.git/objects", "store.git/HEAD", "st/objects", "st/refs/heads"}},
      {"another owner",
       "seed p && echo dirty > p/a.txt && echo u > p/u.txt",
       {},
       {},
       {},
       {},
       false,
       true},
      {"a project inside a repository",
       "seed r && mkdir r/p && echo in > r/p/in.txt && echo tc > r/p/tc && commit_all r sub && "
       "echo dirty > r/p/in.txt && echo out > r/out.txt && echo new > r/p/new.txt && "
       "ln -s ../.git r/p/up && ln -s r/p p",
       {},
       {"up/objects", "up/HEAD", "../.git/objects"}},
      {.name = "a shared clone whose object store now lies inside it",
       .script = "seed seed && git clone -q --bare seed s.git && git clone -q --shared s.git p && "
                 "mv s.git p/objstore.git && echo \"$PWD/p/objstore.git/objects\" > "
                 "p/.git/objects/info/alternates && git -C p log -1 >/dev/null",
       .own = {"objstore.git", "objstore.git/objects", "objstore.git/objects/pack"}},
      {.name = "a filter of the repository's own configuration",
       .script = "seed p && git -C p config filter.rot.clean 'tr a-zA-Z n-za-mN-ZA-M' && "
                 "git -C p config filter.rot.smudge 'tr a-zA-Z n-za-mN-ZA-M' && "
                 "echo '*.r filter=rot' > p/.gitattributes && echo hello > p/f.r && "
                 "commit_all p filtered && echo edited > p/f.r",
       .restored = {"f.r"}},
      {.name = "hooks that leave background jobs holding git's output",
       .script =
           "seed p && for h in post-checkout post-index-change post-commit; do "
           "printf '#!/bin/sh\\nsh -c \"echo \\\\$\\\\$ >> %s/jobs; while :; do sleep 1; done\" "
           "&\\n' "
           "\"$PWD\" > p/.git/hooks/$h && chmod +x p/.git/hooks/$h; done && echo edited > p/a.txt",
       .restored = {"a.txt"},
       .hook_jobs = true},
      {.name = "git's variables exported, naming another repository",
       .script = "seed p && seed other && echo other > other/a.txt && commit_all other two && "
                 "echo dirty > p/a.txt",
       .restored = {"a.txt"},
       .env = {{"GIT_DIR", "$BASE/other/.git"},
               {"GIT_WORK_TREE", "$BASE/other"},
               {"GIT_INDEX_FILE", "$BASE/other/.git/index"},
               {"GIT_OBJECT_DIRECTORY", "$BASE/other/.git/objects"},
               {"GIT_COMMON_DIR", "$BASE/other/.git"}}},
      {"a project inside a repository that keeps its git directory in the project",
       "mkdir -p r/p && seed r --separate-git-dir=$PWD/r/p/store.git && echo tc > r/p/tc && "
       "git -C r add p/tc && git -C r commit -qm sub && ln -s r/p p",
       {"store.git", "store.git/objects", "store.git/refs"}},
  };
}

// What the repository is in the middle of, and the files it holds.
std::vector<Kind> repository_states_and_contents() {
  return {
      {"a merge stopped on a conflict",
       "seed p && git -C p switch -qc side && echo side > p/a.txt && commit_all p side && "
       "git -C p switch -q main && echo main > p/a.txt && commit_all p main && "
       "! git -C p merge -q side"},
      {"a rebase stopped on a conflict",
       "seed p && git -C p switch -qc side && echo side > p/a.txt && commit_all p side && "
       "git -C p switch -q main && echo main > p/a.txt && commit_all p main && "
       "git -C p switch -q side && ! git -C p rebase -q main"},
      {"a cherry-pick stopped on a conflict",
       "seed p && git -C p switch -qc side && echo side > p/a.txt && commit_all p side && "
       "git -C p switch -q main && echo main > p/a.txt && commit_all p main && "
       "! git -C p cherry-pick side"},
      {"a bisect",
       "seed p && for i in 2 3 4 5; do echo $i > p/a.txt && commit_all p c$i; done && "
       "git -C p bisect start HEAD HEAD~4 >/dev/null"},
      {"a detached annotated tag",
       "seed p && git -C p tag -a v1 -m v1 && echo two > p/a.txt && commit_all p two && "
       "git -C p checkout -q --detach v1 && echo dirty > p/a.txt"},
      {"CRLF and -text files",
       "seed p && printf '*.txt text eol=crlf\\n*.raw -text\\n' > p/.gitattributes && "
       "printf 'a\\r\\nb\\r\\n' > p/crlf.txt && printf 'x\\r\\ny\\n' > p/mixed.raw && "
       "commit_all p crlf && printf 'a\\r\\nc\\r\\n' > p/crlf.txt && printf 'x\\ny\\r\\n' > "
       "p/mixed.raw && printf 'lf\\n' > p/new.txt && git -C p config core.autocrlf true"},
      {"names with line breaks, tabs, quotes, dashes, NFD and NFC, invalid UTF-8",
       "seed p && cd p && printf 1 > \"$(printf 'new\\nline')\" && printf 1 > \"$(printf "
       "'tab\\there')\" && printf 1 > 'q\"u'\\''ote' && printf 1 > ./-dash && printf 1 > ./--x && "
       "printf 1 > \"$(printf 'e\\314\\201')\" && printf 1 > \"$(printf '\\303\\251')\" && "
       "printf 1 > \"$(printf 'bad\\377\\376')\" && git add -A && git commit -qm names && "
       "for f in *; do [ -f \"$f\" ] && printf 2 > \"./$f\"; done; "
       "printf u > \"$(printf 'u\\nline')\" && printf u > ./-u && printf u > 'u\"q' && "
       "printf u > \"$(printf 'u\\314\\201')\"",
       {},
       {},
       {},
       {"u\nline", "-u", "u\"q", "u\xcc\x81"}},
      {"very long paths",
       "seed p && d=p/$(printf '%0200d' 0 | tr 0 a)/$(printf '%0200d' 0 | tr 0 b)/"
       "$(printf '%0200d' 0 | tr 0 c) && mkdir -p $d && echo t > $d/t.txt && commit_all p deep "
       "&& echo changed > $d/t.txt"},
      {"a case-only rename",
       "seed p && echo r > p/Readme.md && commit_all p readme && git -C p mv Readme.md README.md"},
      {"type changes",
       "seed p && mkdir p/d && echo a > p/d/a && echo l > p/ln && commit_all p types && "
       "rm p/ln && ln -s a.txt p/ln && rm -r p/d && echo file > p/d",
       {},
       {},
       {"d", "d/a"}},
      {"many untracked files",
       "seed p && mkdir -p p/many && cd p/many && i=0; while [ $i -lt 40 ]; do mkdir d$i && "
       "(cd d$i && j=0; while [ $j -lt 100 ]; do : > f$j; j=$((j+1)); done); i=$((i+1)); done",
       {},
       {},
       {},
       {"many"}},
      {"a huge binary",
       "seed p && head -c 33554432 /dev/urandom > p/big.bin && commit_all p big && "
       "printf x >> p/big.bin"},
      {"intent-to-add entries",
       "seed p && echo new > p/ita.txt && git -C p add -N ita.txt && mkdir p/nd && "
       "echo n > p/nd/n && git -C p add -N nd/n"},
      {"stashes",
       "seed p && echo s1 > p/a.txt && git -C p stash -q && echo s2 > p/a.txt && echo u > p/s.txt "
       "&& git -C p stash -q -u && echo now > p/a.txt"},
  };
}

// Holds every kind against git, one live session of the program each, and prints what held
// where.
void hold_all_against_git(const std::vector<Kind>& kinds) {
  std::vector<std::pair<std::string, Row>> table;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    table.emplace_back(kind.name, Row{});
    hold_against_git(kind, table.back().second);
  }
  // What held where, for the reader of the log (the verdicts are the failures above).
  std::cout << "[ program  ] " << velomink_program() << "\n";
  for (const auto& [name, row] : table) {
    std::cout << "[ kind     ] " << name << ":";
    for (const auto& [item, verdict] : row) std::cout << " " << item << "=" << verdict;
    std::cout << "\n";
  }
}

// What git answers and what it keeps, held against git itself in each kind of repository the
// app may be opened in, one live session of the program each: status and history agree with
// git; the repository's own git and common directories, whatever their names and places, are
// never discarded; an untracked directory loses only its untracked files; a restore that
// would take untracked files is refused; a path longer than the system's limit is discarded;
// in a partial clone no read fetches; a repository of another owner says why git refuses it.
// Every refusal leaves every file of the test's directory (repositories, indexes, work trees)
// as it was.
TEST(WorkspaceGitKeepE2e, EveryLayoutOfTheRepositoryKeepsWhatTheUserDidNotAskToLoseLong) {
  hold_all_against_git(repository_layouts());
}

TEST(WorkspaceGitKeepE2e, EveryStateAndContentOfTheRepositoryKeepsWhatTheUserDidNotAskToLoseLong) {
  hold_all_against_git(repository_states_and_contents());
}

}  // namespace
}  // namespace velomink::e2e
