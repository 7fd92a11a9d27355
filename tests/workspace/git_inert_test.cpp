// Reading a repository whose own configuration names programs: the reads answer as they would
// without that configuration and start none of them, while a filter of the user's own global
// configuration still applies.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "git_repo_fixture.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace testing;
using protocol::GitDiffTarget;

// Moves a file's modification time an hour back: git can no longer trust its index entry and
// reads the file's contents (through the file's filter) to compare it.
void age(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  struct timespec times[2] = {{st.st_mtim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One read request, asked once before the repository turns hostile and once after.
struct ReadRow {
  std::string name;
  std::function<void(const GitService&)> before;
  std::function<bool(const GitService&)> same_after;
};

template <class F>
ReadRow read_row(std::string name, F ask) {
  using Answer = decltype(ask(std::declval<const GitService&>()));
  auto first = std::make_shared<std::optional<Answer>>();
  return {std::move(name), [=](const GitService& s) { first->emplace(ask(s)); },
          [=](const GitService& s) {
            Answer now = ask(s);
            return now.has_value() && first->has_value() && (*first)->has_value() && **first == now;
          }};
}

TEST(GitInert, ReadsRunNothingTheRepositoryConfigurationNames) {
  TempDir tmp;
  Repo repo(tmp.path() / "repo");
  const fs::path ran = tmp.path() / "ran";
  repo.write(".gitattributes", "*.txt diff=tx\n*.dat filter=fl\n");
  repo.write("a.txt", "one\n");
  repo.write("b.dat", "data\n");
  repo.write("d.dat", "keep\n");
  repo.commit_all("base");
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  repo.git("tag v1");
  repo.write("a.txt", "three\n");
  repo.git("add a.txt");
  repo.write("d.dat", "kept\n");  // the same size: only the contents tell
  repo.write("c.dat", "new\n");
  const std::string head = repo.head();

  auto svc = repo.service();
  using Diff = Req::GitDiff;
  std::vector<ReadRow> rows{
      read_row("status", [](const GitService& s) { return s.git_status(); }),
      read_row("summary", [](const GitService& s) { return s.git_summary(); }),
      read_row("diff of the work tree",
               [](const GitService& s) {
                 return s.git_diff(Diff{{GitDiffTarget::WorkingTree{}}, {}, 786'432});
               }),
      read_row("diff of the index",
               [](const GitService& s) {
                 return s.git_diff(Diff{{GitDiffTarget::Staged{}}, {}, 786'432});
               }),
      read_row("diff of a path",
               [](const GitService& s) {
                 return s.git_diff(Diff{{GitDiffTarget::Path{"d.dat", false}}, {}, 786'432});
               }),
      read_row("diff of a commit",
               [head](const GitService& s) {
                 return s.git_diff(Diff{{GitDiffTarget::Commit{head}}, {}, 786'432});
               }),
      read_row("history",
               [](const GitService& s) {
                 return s.git_history(Req::GitHistory{"", "", "", {}, 10});
               }),
      read_row("commit detail",
               [head](const GitService& s) {
                 return s.git_commit_detail(Req::GitCommitDetail{head, {}, 786'432});
               }),
      read_row("refs", [](const GitService& s) { return s.git_list_refs(); }),
  };
  for (auto& row : rows) row.before(svc);

  // Every program the configuration names leaves a line in `ran`; the filter passes what it
  // reads on unchanged, the textconv shows its file, the fsmonitor answers "no data".
  const fs::path script = tmp.path() / "foreign.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$1\" >> " << q(ran.string()) << "\n"
        << "case \"$1\" in textconv) cat \"$2\" ;; fsmonitor) exit 1 ;; hook) ;; *) cat ;; esac\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  const fs::path hooks = tmp.path() / "hooks";
  fs::create_directories(hooks);
  for (const char* hook :
       {"post-index-change", "post-checkout", "pre-commit", "reference-transaction"}) {
    std::ofstream(hooks / hook) << "#!/bin/sh\n" << q(script.string()) << " hook\n";
    fs::permissions(hooks / hook, fs::perms::owner_all);
  }
  repo.git("config core.fsmonitor " + q(script.string() + " fsmonitor"));
  repo.git("config diff.tx.textconv " + q(script.string() + " textconv"));
  repo.git("config filter.fl.clean " + q(script.string() + " clean"));
  repo.git("config filter.fl.smudge " + q(script.string() + " smudge"));
  repo.git("config filter.fl.required true");
  repo.git("config core.hooksPath " + q(hooks.string()));
  ASSERT_FALSE(fs::exists(ran));
  age(repo.dir() / "b.dat");
  age(repo.dir() / "d.dat");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.same_after(svc));
    EXPECT_FALSE(fs::exists(ran)) << sh("cat " + q(ran.string()));
    fs::remove(ran);
  }
  // The answers are not empty ones: the index, the work tree and the commit all differ.
  auto status = svc.git_status();
  ASSERT_TRUE(status.has_value());
  std::vector<std::string> changed;
  for (const auto& c : status->changes)
    changed.push_back(c.path + " " + c.status + (c.staged ? " staged" : ""));
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt modified staged", "c.dat untracked",
                                               "d.dat modified"}));
  auto diff = svc.git_diff(Diff{{GitDiffTarget::WorkingTree{}}, {}, 786'432});
  ASSERT_TRUE(diff.has_value());
  EXPECT_NE(std::string(diff->bytes.begin(), diff->bytes.end()).find("+kept"), std::string::npos);
  EXPECT_FALSE(fs::exists(ran));
}

// Restores an environment variable at the end of a test.
struct EnvGuard {
  std::string name;
  std::optional<std::string> saved;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
  }
  ~EnvGuard() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(GitInert, AFilterOfTheUsersGlobalConfigurationStillApplies) {
  TempDir tmp;
  Repo repo(tmp.path() / "repo");
  EnvGuard home("HOME"), global("GIT_CONFIG_GLOBAL"), xdg("XDG_CONFIG_HOME");
  const fs::path user_home = tmp.path() / "home";
  fs::create_directories(user_home);
  std::ofstream(user_home / ".gitconfig")
      << "[filter \"up\"]\n\tclean = tr a-z A-Z\n\tsmudge = cat\n";
  ::setenv("HOME", user_home.c_str(), 1);
  ::unsetenv("GIT_CONFIG_GLOBAL");
  ::unsetenv("XDG_CONFIG_HOME");
  repo.write(".gitattributes", "*.up filter=up\n");
  repo.write("x.up", "hello\n");
  repo.commit_all("base");
  ASSERT_EQ(repo.git("cat-file -p HEAD:x.up"), "HELLO\n");
  // Read again through the filter, the file still equals its index entry.
  age(repo.dir() / "x.up");
  auto status = repo.service().git_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->changes.empty());
}

TEST(GitInert, LocalFilterDriversFromAConfigurationListing) {
  using namespace std::string_literals;
  const std::string listing =
      "global\0filter.lfs.clean\ngit-lfs clean -- %f\0"s
      "local\0filter.fl.clean\nrun me\0"s
      "local\0filter.fl.smudge\nrun me\0"s
      "local\0filter.a.b=c.process\nx\0"s
      "worktree\0filter.Wt.required\0"s
      "local\0diff.tx.textconv\ny\0"s
      "local\0filter.clean\nz\0"s;
  EXPECT_EQ(local_filter_drivers(listing), (std::vector<std::string>{"fl", "a.b=c", "Wt"}));
  auto inv = read_only_invocation({"--literal-pathspecs", "diff", "--cached"}, {"a.b=c"});
  EXPECT_EQ(inv.args, (std::vector<std::string>{"--literal-pathspecs", "diff", "--no-ext-diff",
                                                "--no-textconv", "--cached"}));
  EXPECT_NE(std::find(inv.config.begin(), inv.config.end(),
                      std::pair<std::string, std::string>{"filter.a.b=c.clean", ""}),
            inv.config.end());
}

}  // namespace
}  // namespace velomink::workspace::git
