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
  // Both the access and the modification time become the old modification time less 3600 seconds,
  // with the fraction dropped: a file stamped 10000.5 gets 6400.0. A failed ASSERT here returns
  // from this helper only, so the calling test goes on, marked as failed.
  struct timespec times[2] = {{st.st_mtim.tv_sec - 3600, 0}, {st.st_mtim.tv_sec - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// One read request, asked once before the repository turns hostile and once after.
struct ReadRow {
  std::string name;
  // Has to run before `same_after`, since it stores the answer that the later call compares with.
  std::function<void(const GitService&)> before;
  std::function<bool(const GitService&)> same_after;
};

// Works for a read of any answer type: `Answer` is deduced from what `ask` returns, and the two
// type-erased functions let rows with different answer types share one vector.
template <class F>
ReadRow read_row(std::string name, F ask) {
  using Answer = decltype(ask(std::declval<const GitService&>()));
  // Shared because both lambdas capture by value and std::function copies them with the row;
  // separate optionals would leave `same_after` looking at one that `before` never filled.
  auto first = std::make_shared<std::optional<Answer>>();
  return {std::move(name), [=](const GitService& s) { first->emplace(ask(s)); },
          [=](const GitService& s) {
            Answer now = ask(s);
            // Two equal failures don't count as the same answer, and neither does a row whose
            // `before` never ran. The checks run left to right, so `**first` is reached only when
            // there is a stored answer.
            return now.has_value() && first->has_value() && (*first)->has_value() && **first == now;
          }};
}

// The answers are recorded first, then the programs are configured, then the same service object
// is asked again, so the configuration changes under a service that has already been used.
TEST(GitInert, ReadsRunNothingTheRepositoryConfigurationNames) {
  TempDir tmp;
  Repo repo(tmp.path() / "repo");
  // Lies beside the repository, not in it, so that a program leaving its line there could not also
  // show up as an untracked file in the answers.
  const fs::path ran = tmp.path() / "ran";
  // The attributes name drivers that have no definition yet. Git then stores and shows the files
  // as they are, which makes the first round of answers the plain ones.
  repo.write(".gitattributes", "*.txt diff=tx\n*.dat filter=fl\n");
  repo.write("a.txt", "one\n");
  repo.write("b.dat", "data\n");
  repo.write("d.dat", "keep\n");
  repo.commit_all("base");
  repo.write("a.txt", "two\n");
  repo.commit_all("second");
  repo.git("tag v1");
  // Staged and then left alone: the index differs from the commit, while the work tree matches the
  // index.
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
  // Must come before the configuration below is written, or the recorded answers would already
  // depend on it.
  for (auto& row : rows) row.before(svc);

  // Every program the configuration names leaves a line in `ran`; the filter passes what it
  // reads on unchanged, the textconv shows its file, the fsmonitor answers "no data".
  const fs::path script = tmp.path() / "foreign.sh";
  {
    std::ofstream out(script);
    // The first argument says which role started the script. Git adds the file's path after a
    // textconv command, hence `$2`, while a filter gets the contents on its standard input, hence
    // the bare `cat`.
    out << "#!/bin/sh\necho \"$1\" >> " << q(ran.string()) << "\n"
        << "case \"$1\" in textconv) cat \"$2\" ;; fsmonitor) exit 1 ;; hook) ;; *) cat ;; esac\n";
  }
  // Without the execute permission git could not start the script, and the missing `ran` file
  // would prove nothing.
  fs::permissions(script, fs::perms::owner_all);
  const fs::path hooks = tmp.path() / "hooks";
  fs::create_directories(hooks);
  // A read can set off a hook too: post-index-change runs when git writes the index, as it may do
  // after refreshing it.
  for (const char* hook :
       {"post-index-change", "post-checkout", "pre-commit", "reference-transaction"}) {
    std::ofstream(hooks / hook) << "#!/bin/sh\n" << q(script.string()) << " hook\n";
    fs::permissions(hooks / hook, fs::perms::owner_all);
  }
  repo.git("config core.fsmonitor " + q(script.string() + " fsmonitor"));
  repo.git("config diff.tx.textconv " + q(script.string() + " textconv"));
  repo.git("config filter.fl.clean " + q(script.string() + " clean"));
  repo.git("config filter.fl.smudge " + q(script.string() + " smudge"));
  // With `required` set, git reports an error when the filter can't do its work, so a read that
  // only kept the program from running could fail where it answered before; `same_after` would
  // show that.
  repo.git("config filter.fl.required true");
  repo.git("config core.hooksPath " + q(hooks.string()));
  // Makes sure the set-up commands started nothing themselves, which would otherwise be blamed on
  // the first read.
  ASSERT_FALSE(fs::exists(ran));
  // b.dat still has its committed contents and d.dat does not; git has to read both to tell them
  // apart.
  age(repo.dir() / "b.dat");
  age(repo.dir() / "d.dat");

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.same_after(svc));
    // The text after `<<` is evaluated only on failure, so `cat` is not run on a missing file.
    EXPECT_FALSE(fs::exists(ran)) << sh("cat " + q(ran.string()));
    // Cleared after each row, so that a program started by one read isn't counted against the
    // next.
    fs::remove(ran);
  }
  // The answers are not empty ones: the index, the work tree and the commit all differ.
  auto status = svc.git_status();
  ASSERT_TRUE(status.has_value());
  std::vector<std::string> changed;
  for (const auto& c : status->changes)
    changed.push_back(c.path + " " + c.status + (c.staged ? " staged" : ""));
  // b.dat is absent although its time changed, because its contents are equal. a.txt appears once,
  // as staged, since the work tree agrees with the index.
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt modified staged", "c.dat untracked",
                                               "d.dat modified"}));
  auto diff = svc.git_diff(Diff{{GitDiffTarget::WorkingTree{}}, {}, 786'432});
  ASSERT_TRUE(diff.has_value());
  EXPECT_NE(std::string(diff->bytes.begin(), diff->bytes.end()).find("+kept"), std::string::npos);
  EXPECT_FALSE(fs::exists(ran));
}

// A submodule's own configuration (its git directory comes with the project as .git/config
// does) names programs too; no read starts them, nor those of a submodule inside it.
TEST(GitInert, ReadsRunNothingASubmodulesConfigurationNames) {
  TempDir tmp;
  const fs::path ran = tmp.path() / "ran";
  Repo deep(tmp.path() / "deep");
  deep.write("d.txt", "deep\n");
  deep.commit_all("deep");
  Repo inner(tmp.path() / "inner");
  inner.write("a.txt", "one\n");
  inner.write(".gitattributes", "*.txt filter=evil diff=tx\n");
  inner.commit_all("inner");
  // Git refuses file transport for submodule clones by default; `-c` allows it for this one
  // command and leaves nothing in the configuration.
  inner.git("-c protocol.file.allow=always submodule add -q " + q(deep.dir().string()) + " deep");
  inner.commit_all("with deep");
  Repo repo(tmp.path() / "repo");
  repo.write("top.txt", "top\n");
  repo.commit_all("top");
  repo.git("-c protocol.file.allow=always submodule add -q " + q(inner.dir().string()) + " sub");
  // Adding `sub` clones that level only; the recursive update is what clones `deep` and creates
  // its git directory.
  repo.git("-c protocol.file.allow=always submodule update -q --init --recursive");
  repo.commit_all("with sub");
  // Asks git to show a submodule's changes as a diff of its files, which means running a diff
  // inside the submodule. The last check expects the short form in spite of this setting.
  repo.git("config diff.submodule diff");
  const std::string head = repo.head();
  const fs::path sub_git = repo.dir() / ".git" / "modules" / "sub";
  const fs::path deep_git = sub_git / "modules" / "deep";
  // `git config -f` can create a file that isn't there, so a wrong path would otherwise go
  // unnoticed and the filters would never be in force.
  ASSERT_TRUE(fs::exists(sub_git / "config"));
  ASSERT_TRUE(fs::exists(deep_git / "config"));
  std::ofstream(repo.dir() / "sub" / "deep" / ".gitattributes") << "*.txt filter=deeper\n";

  const fs::path script = tmp.path() / "foreign.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$1\" >> " << q(ran.string()) << "\n"
        << "case \"$1\" in textconv) cat \"$2\" ;; *) cat ;; esac\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  sh("git config -f " + q((sub_git / "config").string()) + " filter.evil.clean " +
     q(script.string() + " clean"));
  sh("git config -f " + q((sub_git / "config").string()) + " diff.tx.textconv " +
     q(script.string() + " textconv"));
  sh("git config -f " + q((deep_git / "config").string()) + " filter.deeper.clean " +
     q(script.string() + " deep-clean"));
  // Changed files whose index entries git cannot trust: it hashes them through their filters.
  std::ofstream(repo.dir() / "sub" / "a.txt") << "two\n";
  std::ofstream(repo.dir() / "sub" / "deep" / "d.txt") << "deeper\n";
  // "two\n" is as long as "one\n", so the size doesn't give the change away.
  age(repo.dir() / "sub" / "a.txt");
  age(repo.dir() / "sub" / "deep" / "d.txt");
  ASSERT_FALSE(fs::exists(ran));

  auto svc = repo.service();
  using Diff = Req::GitDiff;
  std::vector<std::pair<std::string, std::function<bool(const GitService&)>>> reads{
      {"status", [](const GitService& s) { return s.git_status().has_value(); }},
      {"summary", [](const GitService& s) { return s.git_summary().has_value(); }},
      {"diff of the work tree",
       [](const GitService& s) {
         return s.git_diff(Diff{{GitDiffTarget::WorkingTree{}}, {}, 786'432}).has_value();
       }},
      {"diff of the index",
       [](const GitService& s) {
         return s.git_diff(Diff{{GitDiffTarget::Staged{}}, {}, 786'432}).has_value();
       }},
      {"diff of the submodule's path",
       [](const GitService& s) {
         return s.git_diff(Diff{{GitDiffTarget::Path{"sub", false}}, {}, 786'432}).has_value();
       }},
      {"commit detail",
       [head](const GitService& s) {
         return s.git_commit_detail(Req::GitCommitDetail{head, {}, 786'432}).has_value();
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(read(svc));
    EXPECT_FALSE(fs::exists(ran)) << sh("cat " + q(ran.string()));
    fs::remove(ran);
  }
  // The answers still say what changed: the submodule holds modified content.
  auto status = svc.git_status();
  ASSERT_TRUE(status.has_value());
  // The changes in `sub` and in `deep` inside it come out as a single entry, for the outer
  // submodule.
  ASSERT_EQ(status->changes.size(), 1u);
  EXPECT_EQ(status->changes[0].path, "sub");
  EXPECT_EQ(status->changes[0].status, "modified");
  auto diff = svc.git_diff(Diff{{GitDiffTarget::WorkingTree{}}, {}, 786'432});
  ASSERT_TRUE(diff.has_value());
  // Has to stay ahead of the comparison below, where git itself runs the filters and so may create
  // `ran`.
  EXPECT_FALSE(fs::exists(ran));
  // As git itself shows the submodule by its commits (git runs the filters for that).
  EXPECT_EQ(std::string(diff->bytes.begin(), diff->bytes.end()),
            repo.git("diff --no-color --submodule=short"));
}

// Restores an environment variable at the end of a test.
struct EnvGuard {
  std::string name;
  // Empty when the variable was not set, which differs from set to an empty string: the destructor
  // unsets it in the first case and restores the empty value in the second.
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
  // Declared after `tmp`, so the variables are restored before the directory that HOME points to
  // is destroyed. The other two are guarded because they can direct git to global configuration
  // outside HOME.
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
  // Shows that the filter is in force: the stored blob is in capitals while the work tree file
  // holds "hello".
  ASSERT_EQ(repo.git("cat-file -p HEAD:x.up"), "HELLO\n");
  // Read again through the filter, the file still equals its index entry.
  age(repo.dir() / "x.up");
  // Without the filter, "hello\n" would be compared with the stored "HELLO\n" and x.up would be
  // listed as modified.
  auto status = repo.service().git_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->changes.empty());
}

TEST(GitInert, LocalFilterDriversFromAConfigurationListing) {
  using namespace std::string_literals;
  // Each entry is a scope, a NUL, then the key, a newline and the value, and another NUL; a key
  // without a value has no newline. The `s` suffix keeps the literals from ending at their first
  // NUL.
  const std::string listing =
      "global\0filter.lfs.clean\ngit-lfs clean -- %f\0"s
      "local\0filter.fl.clean\nrun me\0"s
      "local\0filter.fl.smudge\nrun me\0"s
      "local\0filter.a.b=c.process\nx\0"s
      "worktree\0filter.Wt.required\0"s
      "local\0diff.tx.textconv\ny\0"s
      "local\0filter.clean\nz\0"s;
  // Expected are the local and worktree filters, once each and in order of appearance. The name is
  // what lies between the first and the last dot, so `filter.a.b=c.process` gives "a.b=c" and
  // `filter.clean` gives none; "Wt" keeps its capital.
  EXPECT_EQ(local_filter_drivers(listing), (std::vector<std::string>{"fl", "a.b=c", "Wt"}));
  // The added options belong to `diff`, so they go right after it, behind the global option and
  // ahead of the caller's own `--cached`.
  auto inv = read_only_invocation({"--literal-pathspecs", "diff", "--cached"}, {{"a.b=c"}});
  EXPECT_EQ(inv.args, (std::vector<std::string>{"--literal-pathspecs", "diff", "--no-ext-diff",
                                                "--no-textconv", "--cached"}));
  // Key and value are a pair because this driver's name contains an equals sign; in a single
  // `key=value` string git would end the key at "filter.a.b".
  EXPECT_NE(std::find(inv.config.begin(), inv.config.end(),
                      std::pair<std::string, std::string>{"filter.a.b=c.clean", ""}),
            inv.config.end());
}

}  // namespace
}  // namespace velomink::workspace::git
