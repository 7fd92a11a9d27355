// Git where the user's own setup reaches in: git's variables exported in the program's own
// environment, a filter of the repository's configuration, a hook that leaves a job running,
// and a post-checkout hook that fails. Each is held against git itself.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "git_repo_fixture.hpp"
#include "pty/process_probe.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::GitDiffTarget;
using protocol::WorkspaceErrorCode;

// Sets variables of this process for its lifetime, and puts back what was there.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = ::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void write_hook(const Repo& repo, const std::string& name, const std::string& body) {
  const fs::path file = repo.dir() / ".git" / "hooks" / name;
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(file, fs::perms::owner_all);
}

// What the reads answer, as one text to compare.
std::string reads_of(const GitService& svc, const std::string& other_head) {
  std::string out;
  auto status = svc.git_status();
  out += "status:";
  if (status) {
    for (const auto& c : status->changes)
      out += " " + c.path + "=" + c.status + (c.staged ? "+" : "");
  } else {
    out += " error " + status.error().message;
  }
  auto history = svc.git_history({"", "", "", {}, 10});
  out += "\nhistory:";
  if (history) {
    for (const auto& item : history->items) out += " " + item.oid + " " + item.subject;
  } else {
    out += " error " + history.error().message;
  }
  auto diff = svc.git_diff({{GitDiffTarget::WorkingTree{}}, {}, 100'000});
  out += "\ndiff: ";
  out += diff ? std::string(diff->bytes.begin(), diff->bytes.end()) : diff.error().message;
  // An object only the other repository has.
  auto detail = svc.git_commit_detail({other_head, {}, 1000});
  out += "\nother's commit: ";
  out += detail ? "found" : "not found";
  return out;
}

// git's variables that name a repository, its parts or its configuration, as the program's
// own environment may hold them (a shell inside a hook, a dotfiles setup): each of them, set
// to lead elsewhere, changes no read and no discard.
TEST(GitSetups, GitsVariablesInTheProgramsEnvironmentPickNoOtherRepositoryLong) {
  TempDir tmp;
  const fs::path ran = tmp.path() / "filter-ran";
  Repo other(tmp.path() / "other");
  other.write("shared.txt", "other shared\n");
  other.write("a.txt", "other\n");
  other.commit_all("other's");
  Repo repo(tmp.path() / "p");
  repo.write(".gitattributes", "*.dat filter=mark\n");
  repo.write("shared.txt", "project shared\n");
  repo.write("f.dat", "data\n");
  repo.commit_all("base");
  const std::string base = repo.head();
  repo.write("a.txt", "second\n");
  repo.commit_all("second");
  const std::string second = repo.head();
  // A replacement of the first commit, which history shows in its place.
  repo.git("replace -f " + base + " " +
           trimmed(repo.git("commit-tree -m replaced " + base + "^{tree}")));
  // A filter of the repository's own configuration: no read may run it.
  repo.git("config filter.mark.clean " + q("echo ran >> " + q(ran.string()) + "; cat"));
  const fs::path ignore_all = tmp.path() / "ignore-all";
  std::ofstream(ignore_all) << "*\n";
  const fs::path graft = tmp.path() / "graft";
  std::ofstream(graft) << second << "\n";
  const std::string other_head = other.head();
  const fs::path og = other.dir() / ".git";

  const std::map<std::string, std::map<std::string, std::string>> rows{
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES",
       {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", (og / "objects").string()}}},
      {"GIT_CONFIG", {{"GIT_CONFIG", (og / "config").string()}}},
      {"GIT_CONFIG_PARAMETERS",
       {{"GIT_CONFIG_PARAMETERS", "'core.excludesfile'='" + ignore_all.string() + "'"}}},
      {"GIT_CONFIG_COUNT",
       {{"GIT_CONFIG_COUNT", "1"},
        {"GIT_CONFIG_KEY_0", "core.excludesFile"},
        {"GIT_CONFIG_VALUE_0", ignore_all.string()}}},
      {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", (og / "objects").string()}}},
      {"GIT_DIR", {{"GIT_DIR", og.string()}}},
      {"GIT_WORK_TREE", {{"GIT_WORK_TREE", other.dir().string()}}},
      {"GIT_IMPLICIT_WORK_TREE", {{"GIT_IMPLICIT_WORK_TREE", "0"}}},
      {"GIT_GRAFT_FILE", {{"GIT_GRAFT_FILE", graft.string()}}},
      {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", (og / "index").string()}}},
      {"GIT_NO_REPLACE_OBJECTS", {{"GIT_NO_REPLACE_OBJECTS", "1"}}},
      {"GIT_REPLACE_REF_BASE", {{"GIT_REPLACE_REF_BASE", "refs/none/"}}},
      {"GIT_PREFIX", {{"GIT_PREFIX", "sub/"}}},
      {"GIT_INTERNAL_SUPER_PREFIX", {{"GIT_INTERNAL_SUPER_PREFIX", "sub/"}}},
      {"GIT_SHALLOW_FILE", {{"GIT_SHALLOW_FILE", graft.string()}}},
      {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", og.string()}}},
  };
  // Every variable git lists has its row.
  std::string listed = repo.git("rev-parse --local-env-vars");
  for (std::size_t pos = 0; pos < listed.size();) {
    const auto nl = listed.find('\n', pos);
    const std::string name = listed.substr(pos, nl - pos);
    pos = nl == std::string::npos ? listed.size() : nl + 1;
    if (!name.empty()) {
      EXPECT_TRUE(rows.contains(name)) << name;
    }
  }

  auto dirty = [&] {
    repo.write("shared.txt", "dirty\n");
    repo.write("f.dat", "changed data\n");
    repo.write("u/f", "untracked\n");
  };
  auto discard = [&](GitService& svc) {
    auto r = svc.git_discard({{"shared.txt", "u"}});
    return r ? std::string("ok") : "error " + r.error().message;
  };
  // What the project answers and becomes without any of them.
  dirty();
  auto svc = repo.service();
  const std::string want_reads = reads_of(svc, other_head);
  ASSERT_EQ(want_reads.find("error"), std::string::npos) << want_reads;
  ASSERT_NE(want_reads.find(" replaced"), std::string::npos) << want_reads;
  ASSERT_EQ(discard(svc), "ok");
  const std::string want_status = repo.git("status --porcelain=v1 -uall");
  const std::string want_shared = trimmed(sh("cat " + q((repo.dir() / "shared.txt").string())));
  ASSERT_EQ(want_shared, "project shared");
  ASSERT_FALSE(fs::exists(ran));

  for (const auto& [name, vars] : rows) {
    SCOPED_TRACE(name);
    const Tree other_before = tree_of(other.dir());
    dirty();
    std::string reads;
    std::string discarded;
    {
      const ScopedEnv env(vars);
      reads = reads_of(svc, other_head);
      discarded = discard(svc);
    }
    EXPECT_EQ(reads, want_reads);
    EXPECT_EQ(discarded, "ok");
    EXPECT_EQ(repo.git("status --porcelain=v1 -uall"), want_status);
    EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "shared.txt").string()))), want_shared);
    EXPECT_FALSE(fs::exists(repo.dir() / "u"));
    EXPECT_FALSE(fs::exists(ran)) << "the repository's filter ran for a read";
    fs::remove(ran);
    EXPECT_EQ(tree_changes(other_before, tree_of(other.dir())), std::vector<std::string>{});
  }
}

// A clean/smudge filter of the repository's own configuration (which reads switch off): right
// after each change the filtered file is written in the same second as the index, so git
// compares its contents, through the filter. The answer and the reads after it say what git
// says.
TEST(GitSetups, AFilteredFileGitCallsCleanIsCleanAfterEveryChangeLong) {
  TempDir tmp;
  Repo repo(tmp.path() / "p");
  repo.git("config filter.rot.clean 'tr a-zA-Z n-za-mN-ZA-M'");
  repo.git("config filter.rot.smudge 'tr a-zA-Z n-za-mN-ZA-M'");
  repo.write(".gitattributes", "*.r filter=rot\n");
  repo.write("f.r", "hello\n");
  repo.commit_all("base");
  const std::string base = repo.head();
  repo.git("switch -q -c other");
  repo.write("f.r", "other hello\n");
  repo.commit_all("other");
  repo.git("switch -q main");
  // git keeps the clean form: the file is filtered.
  ASSERT_EQ(repo.git("cat-file -p HEAD:f.r"), "uryyb\n");
  auto svc = repo.service();

  // git's own view, without refreshing the index.
  auto git_status = [&] {
    return sh("cd " + q(repo.dir().string()) +
              " && GIT_OPTIONAL_LOCKS=0 git status --porcelain=v1 -uall");
  };
  auto ours = [&] {
    auto st = svc.git_status();
    if (!st) return "error " + st.error().message;
    std::string out;
    for (const auto& c : st->changes)
      out += (c.staged ? "staged " : "") + c.status + " " + c.path + "\n";
    return out;
  };
  struct Step {
    const char* name;
    std::function<void()> prepare;
    std::function<WsResult<protocol::GitMutationResult>()> change;
    std::uint32_t staged;
  };
  const std::vector<Step> steps{
      {"discard", [&] { repo.write("f.r", "edited\n"); },
       [&] { return svc.git_discard({{"f.r"}}); }, 0},
      {"checkout", [] {}, [&] { return svc.git_checkout({"other"}); }, 0},
      {"reset", [] {},
       [&] {
         return svc.git_reset({base, protocol::GitResetMode::Hard});
       },
       0},
      {"stage", [&] { repo.write("f.r", "staged\n"); }, [&] { return svc.git_stage({{"f.r"}}); },
       1},
      {"commit", [] {},
       [&] {
         return svc.git_commit({"filtered", false, false});
       },
       0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.prepare();
    auto r = step.change();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(git_status(), step.staged ? "M  f.r\n" : "");
    EXPECT_EQ(r->summary.unstaged_count, 0u);
    EXPECT_EQ(r->summary.staged_count, step.staged);
    EXPECT_EQ(ours(), step.staged ? "staged modified f.r\n" : "");
  }
}

// This process's children that have exited and are not reaped yet.
int zombie_children() {
  int n = 0;
  std::error_code ec;
  for (const auto& ent : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(ent.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && state == 'Z' &&
        ppid == ::getpid())
      ++n;
  }
  return n;
}

// A hook that leaves a job running with git's output still open (a watcher it starts): git
// has ended, so its answer comes, and the next change request is no longer busy, while the
// job runs on writing to what it holds, until the children are ended.
TEST(GitSetups, AHooksBackgroundJobHoldsNoAnswer) {
  TempDir tmp;
  Repo repo(tmp.path() / "p");
  repo.write("a.txt", "one\n");
  repo.commit_all("base");
  const fs::path pid_file = tmp.path() / "job.pid";
  const fs::path count = tmp.path() / "job.count";
  write_hook(repo, "post-commit",
             "sh -c 'echo $$ > " + pid_file.string() +
                 "; n=0; while echo tick; do n=$((n+1)); echo $n > " + count.string() +
                 "; sleep 0.05; done' &\necho post-commit ran");
  auto svc = repo.service();
  auto read_int = [](const fs::path& p) {
    std::ifstream in(p);
    long n = -1;
    in >> n;
    return n;
  };
  // The ceiling only bounds a hang: the answer comes once git has exited.
  auto wait_until = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms))
      if (done()) return true;
    return false;
  };

  repo.write("a.txt", "two\n");
  ASSERT_TRUE(svc.git_stage({{"a.txt"}}).has_value());
  auto commit = std::async(std::launch::async, [&] {
    return svc.git_commit({"with a watcher", false, false});
  });
  const bool answered = commit.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the commit waited for the hook's job";
  if (!answered) svc.end_children();
  auto r = commit.get();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(trimmed(repo.git("log -1 --format=%s")), "with a watcher");
  ASSERT_TRUE(wait_until([&] { return read_int(pid_file) > 0; }));
  const auto job = static_cast<pid_t>(read_int(pid_file));
  EXPECT_EQ(::kill(job, 0), 0) << "the job was ended with the answer";

  // The next change request runs, and reads do.
  repo.write("b.txt", "new\n");
  auto staged = svc.git_stage({{"b.txt"}});
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->summary.staged_count, 1u);
  EXPECT_TRUE(svc.git_status().has_value());
  // The job goes on writing to the pipe it holds.
  const long seen = read_int(count);
  EXPECT_TRUE(wait_until([&] { return read_int(count) > seen + 5; })) << "the job stopped writing";
  EXPECT_EQ(svc.running_children(), 0u);

  // A job that ends lets its git go: it is reaped once the next git starts. The commit's git
  // stays, unreaped, for its job's group.
  const fs::path done = tmp.path() / "short.done";
  write_hook(repo, "post-checkout", "sh -c 'sleep 0.2; : > " + done.string() + "' &");
  repo.write("a.txt", "edited\n");
  auto discarded = svc.git_discard({{"a.txt"}});
  ASSERT_TRUE(discarded.has_value()) << discarded.error().message;
  ASSERT_TRUE(wait_until([&] { return fs::exists(done); }));
  // The job's last step is its exit, just after the file.
  ASSERT_TRUE(wait_until([&] {
    EXPECT_TRUE(svc.git_status().has_value());
    return zombie_children() == 1;
  })) << zombie_children();

  svc.end_children();
  EXPECT_TRUE(pty::testing::process_gone(job));
  EXPECT_EQ(zombie_children(), 0);
}

// One discard of tracked paths is one git run, as `git restore --worktree -- a b` is: a
// post-checkout hook that fails leaves every path restored, and its failure is the answer.
TEST(GitSetups, ADiscardRestoresEveryPathBeforeItsFailingHookSaysSo) {
  TempDir tmp;
  Repo repo(tmp.path() / "p");
  repo.write("a.txt", "a\n");
  repo.write("b.txt", "b\n");
  repo.commit_all("base");
  write_hook(repo, "post-checkout", "echo 'post-checkout says no' >&2\nexit 3");
  repo.write("a.txt", "edited a\n");
  repo.write("b.txt", "edited b\n");
  repo.write("junk.txt", "junk\n");
  // The twin, changed by git itself.
  sh("cp -a " + q(repo.dir().string()) + " " + q((tmp.path() / "twin").string()));
  const fs::path twin = tmp.path() / "twin";
  const std::string gits =
      sh("cd " + q(twin.string()) + " && git restore --worktree -- a.txt b.txt 2>&1; echo $?");
  // git fails with the hook's status.
  ASSERT_TRUE(gits.ends_with("\n3\n")) << gits;

  auto svc = repo.service();
  auto r = svc.git_discard({{"a.txt", "junk.txt", "b.txt"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_EQ(r.error().message, failure_message(gits.substr(0, gits.size() - 2)));
  EXPECT_NE(r.error().message.find("post-checkout says no"), std::string::npos);
  for (const char* f : {"a.txt", "b.txt"})
    EXPECT_EQ(sh("cat " + q((repo.dir() / f).string())), sh("cat " + q((twin / f).string()))) << f;
  EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "a.txt").string()))), "a");
  EXPECT_FALSE(fs::exists(repo.dir() / "junk.txt"));
}

}  // namespace
}  // namespace velomink::workspace::git
