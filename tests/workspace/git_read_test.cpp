// Reading operations on real repositories: how git is started, status and summary, history,
// diff pages and commit details.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "git_repo_fixture.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace testing;
using protocol::GitChange;
using protocol::WorkspaceErrorCode;
using namespace std::string_literals;

// Each test gets its own temporary directory with a new repository inside it, so branches, commits
// and files made by one test are not there for the next.
class GitRead : public ::testing::Test {
 protected:
  // Must stay declared before repo: members are built in this order, so the directory exists when
  // repo is created in it, and it is destroyed after repo.
  TempDir tmp;
  Repo repo{tmp.path() / "repo"};
};

// Restores PATH when a test changed it.
struct PathGuard {
  // getenv gives null for an unset variable, and a std::string may not be built from null, hence
  // the test first. An unset PATH is kept as empty text and comes back as a PATH that is set but
  // empty.
  std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Runs in the destructor so that PATH also comes back when a failed ASSERT leaves the test
  // early.
  ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

// The parent's environment is given values the child must not see: a German locale and enabled
// prompts. The checks below then show that run_git replaces them and does not merely pass on what
// it finds.
TEST_F(GitRead, ChildEnvironmentSessionAndStdin) {
  // An alias that runs a shell shows what the child got.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  // An alias that starts with "!" is run by a shell. It prints the environment, then the target of
  // its standard input, its working directory and field 6 of its own stat line, the session id.
  // The checks rely on that order only for the last line.
  auto r = run_git(repo.dir(),
                   {"-c",
                    "alias.probe=!env; readlink /proc/self/fd/0; pwd; "
                    "cut -d' ' -f6 /proc/$$/stat",
                    "probe"},
                   GitAccess::Read);
  ::unsetenv("LC_ALL");
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->success()) << r->err;
  // The newline on each side makes this match a whole line, so a longer variable name ending in
  // the same text, or a longer value, does not count.
  EXPECT_NE(r->out.find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(r->out.find("\nGCM_INTERACTIVE=Never\n"), std::string::npos);
  EXPECT_NE(r->out.find("\nLC_ALL=C\n"), std::string::npos);
  EXPECT_EQ(r->out.find("de_DE"), std::string::npos);
  EXPECT_NE(r->out.find("\n/dev/null\n"), std::string::npos);
  EXPECT_NE(r->out.find("\n" + repo.dir().string() + "\n"), std::string::npos);
  // The output ends in a newline, which the start position size() - 2 steps over, so this finds
  // the newline before the last line. For "...\n4242\n" the rest is "4242\n", and stol stops at
  // the newline.
  auto last_nl = r->out.rfind('\n', r->out.size() - 2);
  long sid = std::stol(r->out.substr(last_nl + 1));
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));  // a session of its own
}

TEST_F(GitRead, GitOnlyFromAbsolutePathEntries) {
  PathGuard guard;
  // A "git" in a relative PATH entry (the current directory) is never picked up.
  fs::path fake = tmp.path() / "fake";
  fs::create_directories(fake);
  repo.write("../fake/git", "#!/bin/sh\necho fake\n");
  // Without the execute bit a PATH search would pass over the script anyway, and the test would
  // show nothing about relative entries.
  fs::permissions(fake / "git", fs::perms::owner_all);
  auto cwd = fs::current_path();
  fs::current_path(fake);
  ::setenv("PATH", ".:fake", 1);
  // The service is both created and called while PATH and the working directory are changed, so
  // the fake git is within reach at whichever moment the lookup happens.
  auto svc = repo.service();
  auto st = svc.git_status();
  auto hist = svc.git_history({});
  auto diff = svc.git_diff({});
  // The working directory belongs to the whole process, so it is put back before the checks.
  fs::current_path(cwd);
  // Three different requests must all report the missing program in the same way, not as a failure
  // of their own kind.
  for (const auto* e : {&st.error(), &hist.error(), &diff.error()}) {
    EXPECT_EQ(e->code, WorkspaceErrorCode::GitNotInstalled);
    EXPECT_EQ(e->message, "git is not installed");
    EXPECT_FALSE(e->retryable);
  }
}

// The ceiling variable keeps git from looking for a repository in the temporary directory or above
// it. Otherwise a repository that happens to enclose the temporary directory would be found and
// the test would depend on the machine.
TEST_F(GitRead, NotARepository) {
  fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  ::setenv("GIT_CEILING_DIRECTORIES", tmp.path().c_str(), 1);
  auto svc = Repo::service_at(plain);
  auto st = svc.git_status();
  auto sum = svc.git_summary();
  auto hist = svc.git_history({});
  auto diff = svc.git_diff({protocol::GitDiffTarget{protocol::GitDiffTarget::Staged{}}, {}, 10});
  ::unsetenv("GIT_CEILING_DIRECTORIES");
  EXPECT_EQ(st.error().message, "current project is not a Git repository");
  EXPECT_EQ(st.error().code, WorkspaceErrorCode::NotGitRepository);
  EXPECT_EQ(sum.error().code, WorkspaceErrorCode::NotGitRepository);
  EXPECT_EQ(hist.error().code, WorkspaceErrorCode::NotGitRepository);
  // Operations without the check answer git's own failure.
  EXPECT_EQ(diff.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_FALSE(diff.error().message.empty());
}

// A project whose directory was moved away or deleted says so on every git request.
TEST_F(GitRead, MovedOrDeletedProject) {
  repo.write("a.txt", "one\n");
  repo.commit_all("base");
  // Read while the repository is still there, so that the detail request below carries a real
  // commit id and can fail only because of the directory.
  const std::string head = repo.head();
  // Created before the directory disappears: the loss has to be noticed at each request, not when
  // the service is made.
  auto svc = repo.service();
  const WorkspaceServiceError gone{WorkspaceErrorCode::NotFound, "project directory is gone",
                                   false};
  // Covers writing requests (stage, commit) as well as reading ones. Whole errors are compared, so
  // code, message and the retryable flag must all agree.
  auto every_request = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(svc.git_status().error(), gone);
    EXPECT_EQ(svc.git_summary().error(), gone);
    EXPECT_EQ(svc.git_history({}).error(), gone);
    EXPECT_EQ(svc.git_list_refs().error(), gone);
    EXPECT_EQ(svc.git_commit_detail({head, std::nullopt, 10}).error(), gone);
    EXPECT_EQ(
        svc.git_diff({protocol::GitDiffTarget{protocol::GitDiffTarget::WorkingTree{}}, {}, 10})
            .error(),
        gone);
    EXPECT_EQ(svc.git_stage({{"a.txt"}}).error(), gone);
    EXPECT_EQ(svc.git_commit({"message", false, false}).error(), gone);
  };
  // After the rename the directory still exists under another name; after remove_all it does not
  // exist at all. The project's own path is missing in both cases, and the answer must be the
  // same.
  fs::rename(repo.dir(), tmp.path() / "moved");
  every_request("moved");
  fs::remove_all(tmp.path() / "moved");
  every_request("deleted");
}

// Three states with little to report: a branch without any commit, then a commit with nothing
// changed, and a HEAD that points straight at a commit and so has no branch name.
TEST_F(GitRead, UnbornCleanAndDetached) {
  auto svc = repo.service();
  auto unborn = svc.git_status();
  ASSERT_TRUE(unborn.has_value()) << unborn.error().message;
  EXPECT_EQ(unborn->branch, "main");
  EXPECT_TRUE(unborn->changes.empty());
  // The hashed text starts with the branch name and goes on with the fields of each change.
  // Without changes only the name is left.
  EXPECT_EQ(unborn->fingerprint, sha256_hex("main"));
  auto sum = svc.git_summary();
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(sum->branch, "main");
  EXPECT_FALSE(sum->upstream.has_value());
  auto hist = svc.git_history({});
  EXPECT_EQ(hist.error().code, WorkspaceErrorCode::Conflict);  // no commits: git's own error

  repo.write("a", "1\n");
  repo.commit_all("one");
  repo.git("checkout -q --detach");
  auto detached = svc.git_summary();
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->branch, "");
  EXPECT_EQ(detached->fingerprint, sha256_hex(""));
}

// One repository holding every kind of change, with hostile file names.
TEST_F(GitRead, StatusOfEveryKindOfChange) {
  // Names that break simple parsing or quoting: git quotes several of them in its line-based
  // output, "-x" looks like an option, and ":(glob)*" is pathspec syntax when it is not taken
  // literally.
  const std::string odd[] = {"with space",  "quote\"d", "new\nline", "tab\tbed",
                             "caf\xC3\xA9", "-x",       ":(glob)*"};
  repo.write("mod", "1\n");
  repo.write("both", "1\n");
  repo.write("gone", "1\n");
  repo.write("old name", "a long enough line of text for rename detection\n");
  repo.write("typechange", "1\n");
  for (const auto& n : odd) repo.write(n, "1\n");
  repo.commit_all("base");

  repo.write("mod", "2\n");
  // Staged as "2" and then rewritten as "3", this file differs between HEAD and index and again
  // between index and work tree. It therefore has two entries in the expected list.
  repo.write("both", "2\n");
  repo.git("add both");
  repo.write("both", "3\n");
  // Removed from the work tree only, not from the index, so the deletion is expected as unstaged.
  fs::remove(repo.dir() / "gone");
  repo.git("mv 'old name' 'new name'");
  repo.write("added", "x\n");
  repo.git("add added");
  // A regular file replaced by a symbolic link is a type change for git; the service reports it as
  // plain "modified".
  fs::remove(repo.dir() / "typechange");
  fs::create_symlink("mod", repo.dir() / "typechange");
  repo.write("deep/dir/untracked", "u\n");
  // The byte 0xFF is not valid UTF-8, so the expected path holds the replacement character EF BF
  // BD in its place. The literal is split because "b" is a hex digit and would otherwise be read
  // as part of the escape.
  repo.write(
      "bad\xff"
      "byte",
      "u\n");
  for (const auto& n : odd) repo.write(n, "2\n");

  auto st = repo.service().git_status();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // Entries are ordered by the bytes of the path, so "new\nline" comes before "new name", and for
  // one path the staged entry comes before the unstaged one. A rename stands under its new path.
  // Untracked files are named one by one, not as their directory.
  std::vector<GitChange> want = {
      {"-x", std::nullopt, "modified", false},
      {":(glob)*", std::nullopt, "modified", false},
      {"added", std::nullopt, "added", true},
      {"bad\xEF\xBF\xBD"
       "byte",
       std::nullopt, "untracked", false},
      {"both", std::nullopt, "modified", true},
      {"both", std::nullopt, "modified", false},
      {"caf\xC3\xA9", std::nullopt, "modified", false},
      {"deep/dir/untracked", std::nullopt, "untracked", false},
      {"gone", std::nullopt, "deleted", false},
      {"mod", std::nullopt, "modified", false},
      {"new\nline", std::nullopt, "modified", false},
      {"new name", "old name", "renamed", true},
      {"quote\"d", std::nullopt, "modified", false},
      {"tab\tbed", std::nullopt, "modified", false},
      {"typechange", std::nullopt, "modified", false},
      {"with space", std::nullopt, "modified", false},
  };
  EXPECT_EQ(st->changes, want);
  EXPECT_EQ(st->branch, "main");
  // Rebuilds the fingerprint's input: the branch, then for each change its path, status, one byte
  // for staged (1) or not (0), and the old path if there is one. The s suffix matters: as a plain
  // C string "\0" would add no byte.
  std::string data = "main";
  for (const auto& c : want)
    data += c.path + c.status + (c.staged ? "\1"s : "\0"s) + c.old_path.value_or("");
  EXPECT_EQ(st->fingerprint, sha256_hex(data));

  auto sum = repo.service().git_summary();
  ASSERT_TRUE(sum.has_value());
  // The counts are of entries, not files: of the 16 above, "added", "both" and "new name" are
  // staged and two are untracked, which leaves 11. "both" counts once as staged and once as
  // unstaged.
  EXPECT_EQ(sum->staged_count, 3u);
  EXPECT_EQ(sum->unstaged_count, 11u);
  EXPECT_EQ(sum->untracked_count, 2u);
  // Summary and status must agree on the fingerprint, so that either one can tell whether the
  // other is out of date.
  EXPECT_EQ(sum->fingerprint, st->fingerprint);
}

TEST_F(GitRead, StatusOfMergeConflictAndCopies) {
  repo.write("f", "base\n");
  repo.commit_all("base");
  repo.git("switch -q -c other");
  repo.write("f", "other\n");
  repo.commit_all("other");
  repo.git("switch -q main");
  repo.write("f", "main\n");
  repo.commit_all("main");
  // Both branches changed the same line of f, so the merge stops with a conflict and leaves the
  // path unmerged.
  repo.git("merge -q other", true);
  auto st = repo.service().git_status();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // One conflicted path gives two entries, one on the staged side and one on the unstaged side.
  EXPECT_EQ(st->changes, (std::vector<GitChange>{{"f", std::nullopt, "conflict", true},
                                                 {"f", std::nullopt, "conflict", false}}));

  Repo copies(tmp.path() / "copies");
  copies.write("src.txt", "some content that is long enough to be found as a copy source\n");
  copies.commit_all("base");
  // Git's status looks for renames by default but for copies only with this setting.
  copies.git("config status.renames copies");
  fs::copy_file(copies.dir() / "src.txt", copies.dir() / "copy.txt");
  // The source has to change as well: in this mode git considers only files modified in the same
  // change as sources of a copy. The added line keeps it similar enough to match.
  copies.write("src.txt", "some content that is long enough to be found as a copy source\nmore\n");
  copies.git("add -A");
  auto cs = copies.service().git_status();
  ASSERT_TRUE(cs.has_value()) << cs.error().message;
  EXPECT_EQ(cs->changes, (std::vector<GitChange>{{"copy.txt", "src.txt", "copied", true},
                                                 {"src.txt", std::nullopt, "modified", true}}));
}

TEST_F(GitRead, SubdirectoryProjectAndSubmodule) {
  repo.write("top.txt", "1\n");
  repo.write("sub dir/in.txt", "1\n");
  repo.write("sub dir/moved-src", "content long enough for a rename to be detected\n");
  repo.commit_all("base");
  repo.write("top.txt", "2\n");
  repo.write("sub dir/in.txt", "2\n");
  repo.write("sub dir/new/x", "n\n");
  // The service is rooted below the top of the repository. Its paths are relative to that
  // directory, and the change to top.txt above it is left out.
  auto svc = Repo::service_at(repo.dir() / "sub dir");
  auto st = svc.git_status();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(st->changes, (std::vector<GitChange>{{"in.txt", std::nullopt, "modified", false},
                                                 {"new/x", std::nullopt, "untracked", false}}));

  // A file moved in from above the project: the pathspec leaves out its source, so git
  // reports it as added.
  repo.git("mv top.txt 'sub dir/top.txt'");
  auto moved = svc.git_status();
  ASSERT_TRUE(moved.has_value());
  // Index 2 because "in.txt" and "new/x" sort first. git mv moves the index entry with its old
  // content "1\n" while the file holds "2\n", so top.txt differs from the index too; its staged
  // entry comes first.
  EXPECT_EQ(moved->changes[2], (GitChange{"top.txt", std::nullopt, "added", true}));
  // Paths above the project are refused before git runs.
  auto above = svc.git_diff(
      {protocol::GitDiffTarget{protocol::GitDiffTarget::Path{"../top.txt", false}}, {}, 100});
  EXPECT_EQ(above.error().code, WorkspaceErrorCode::PathOutsideProject);

  Repo inner(tmp.path() / "inner");
  inner.write("i", "1\n");
  inner.commit_all("inner");
  Repo outer(tmp.path() / "outer");
  // Git refuses to clone a submodule from a local path unless the file protocol is allowed, so it
  // is allowed for this one command.
  outer.git("-c protocol.file.allow=always submodule --quiet add " + q(inner.dir().string()) +
            " mod");
  outer.commit_all("with submodule");
  inner.write("i", "2\n");
  // This file belongs to the submodule's own work tree inside outer. The edit to inner just above
  // is in a separate repository and does not reach it.
  fs::path in_sub = outer.dir() / "mod" / "i";
  std::ofstream(in_sub) << "dirty\n";
  auto ss = outer.service().git_status();
  ASSERT_TRUE(ss.has_value()) << ss.error().message;
  // The dirty submodule is one modified path in the outer repository; the files changed inside it
  // are not listed.
  EXPECT_EQ(ss->changes, (std::vector<GitChange>{{"mod", std::nullopt, "modified", false}}));
}

TEST_F(GitRead, SummaryAheadAndBehindUpstream) {
  repo.write("a", "1\n");
  repo.commit_all("base");
  // The upstream is a local branch, so no remote is needed. Both branches start at "base"; main
  // then gains two commits and up gains one, hence 2 ahead and 1 behind.
  repo.git("branch up");
  repo.git("branch --set-upstream-to=up");
  repo.commit_all("ahead 1");
  repo.commit_all("ahead 2");
  repo.git("switch -q up");
  repo.commit_all("behind 1");
  repo.git("switch -q main");
  auto sum = repo.service().git_summary();
  ASSERT_TRUE(sum.has_value()) << sum.error().message;
  EXPECT_EQ(sum->upstream, "up");
  EXPECT_EQ(sum->ahead, 2u);
  EXPECT_EQ(sum->behind, 1u);
}

TEST_F(GitRead, LongHundredThousandUntrackedFiles) {
  fs::path d = repo.dir() / "many";
  fs::create_directories(d);
  // Opening the temporary stream creates an empty file, and its destructor closes it at once, so
  // descriptors do not pile up.
  for (int i = 0; i < 100'000; ++i) std::ofstream(d / ("f" + std::to_string(i)));
  auto start = std::chrono::steady_clock::now();
  auto st = repo.service().git_status();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // Each file is an entry of its own: the list is neither cut off nor folded into the directory's
  // name. The time is only printed, since a limit would depend on the machine.
  EXPECT_EQ(st->changes.size(), 100'000u);
  std::printf("status of 100000 untracked files: %lld ms\n", static_cast<long long>(ms));
}

// ---- history ----------------------------------------------------------------------------

class GitHistory : public GitRead {
 protected:
  // Makes n empty commits in one shell loop. They are numbered from the oldest, so after one call
  // on a fresh repository "commit n" is the newest and comes first in the history.
  void make_commits(int n) {
    sh("cd " + q(repo.dir().string()) + " && for i in $(seq 1 " + std::to_string(n) +
       "); do git commit -q --allow-empty -m \"commit $i\"; done");
  }
  // Leaves the text, author and reference filters empty, so that only the cursor and the limit
  // decide what is returned.
  protocol::WorkspaceRequest::GitHistory req(std::optional<std::string> cursor,
                                             std::uint16_t limit) {
    return {"", "", "", std::move(cursor), limit};
  }
};

TEST_F(GitHistory, PagesAndCursors) {
  make_commits(21);
  auto svc = repo.service();
  auto first = svc.git_history(req(std::nullopt, 20));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->items.size(), 20u);
  EXPECT_EQ(first->items.front().subject, "commit 21");
  // The cursor is the number of commits to skip, written in decimal. With 21 commits, skipping 20
  // leaves just "commit 1" for the second page.
  EXPECT_EQ(first->next_cursor, "20");
  auto second = svc.git_history(req("20", 20));
  ASSERT_EQ(second->items.size(), 1u);
  EXPECT_EQ(second->items[0].subject, "commit 1");
  EXPECT_TRUE(second->items[0].parent_oids.empty());
  EXPECT_FALSE(second->next_cursor.has_value());
  EXPECT_EQ(second->items[0].author, "Ada Tester");
  // Git keeps the author time in whole seconds; the service gives milliseconds, so 1,700,000,000
  // is multiplied by 1000.
  EXPECT_EQ(second->items[0].authored_at_unix_ms, 1'700'000'000'000u);

  // Limits outside the range are adjusted, not refused: 0 becomes 1, and 50 becomes 20.
  EXPECT_EQ(svc.git_history(req(std::nullopt, 0))->items.size(), 1u);
  EXPECT_EQ(svc.git_history(req(std::nullopt, 50))->items.size(), 20u);
  // A leading plus sign is accepted. Skipping 5 of the 21 commits passes over 21 to 17 and lands
  // on 16.
  EXPECT_EQ(svc.git_history(req("+5", 1))->items[0].subject, "commit 16");
  EXPECT_EQ(svc.git_history(req("1", 20))->items.size(), 20u);
  // Skipping one commit leaves exactly 20, a full page with nothing after it. A full page alone
  // must therefore not produce a cursor.
  EXPECT_FALSE(svc.git_history(req("1", 20))->next_cursor.has_value());
  // Among these are a negative number, digits followed by a letter, and a number too large for 64
  // bits. Each is an error here, whereas a diff cursor that is not a number reads from the start.
  for (const char* bad : {"-5", "", "5a", "99999999999999999999"}) {
    auto r = svc.git_history(req(bad, 5));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "invalid history cursor");
  }
}

TEST_F(GitHistory, FiltersDecorationsMergesAndHostileCommits) {
  repo.commit_all("first");
  repo.git("tag v1");
  repo.git("switch -q -c side");
  repo.commit_all("side work");
  repo.git("switch -q main");
  // GIT_AUTHOR_NAME in the environment takes precedence over user.name, so Bob is not the author
  // of this commit. The author filter below must find only "by bob".
  repo.git("-c user.name=Bob -c user.email=b@x commit -q --allow-empty -m 'needle here'");
  ::setenv("GIT_AUTHOR_NAME", "Bob", 1);
  repo.git("commit -q --allow-empty -m 'by bob'");
  ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
  repo.git("merge -q --no-ff side -m merged");
  auto svc = repo.service();

  auto all = svc.git_history({"", "", "", std::nullopt, 20});
  ASSERT_TRUE(all.has_value());
  // Two commits on main, the merge, the one from side and the shared first commit. The merge comes
  // first and the tagged commit last.
  ASSERT_EQ(all->items.size(), 5u);
  EXPECT_EQ(all->items[0].subject, "merged");
  EXPECT_EQ(all->items[0].parent_oids.size(), 2u);
  EXPECT_EQ(all->items[0].decorations, (std::vector<std::string>{"HEAD -> main"}));
  EXPECT_EQ(all->items.back().decorations, (std::vector<std::string>{"tag: v1"}));

  auto grep = svc.git_history({"needle", "", "", std::nullopt, 20});
  ASSERT_EQ(grep->items.size(), 1u);
  EXPECT_EQ(grep->items[0].subject, "needle here");
  auto author = svc.git_history({"", "Bob", "", std::nullopt, 20});
  ASSERT_EQ(author->items.size(), 1u);
  EXPECT_EQ(author->items[0].subject, "by bob");
  // A reference limits the list to what it can reach: "side work" and "first", without the later
  // commits of main.
  auto side = svc.git_history({"", "", "side", std::nullopt, 20});
  EXPECT_EQ(side->items.size(), 2u);
  // Git would read a reference that begins with a dash as an option; "--all", for instance, would
  // list every branch. Such names are refused.
  for (const char* bad : {"-x", "--all"}) {
    auto r = svc.git_history({"", "", bad, std::nullopt, 20});
    EXPECT_EQ(r.error().message, "invalid history reference");
  }

  // A 1 MiB message, and an author name holding the bytes other formats use to separate
  // records and fields: each commit is one item, its author as written.
  std::string big(1 << 20, 'm');
  repo.write("msg", big);
  // The message is read from a file because Linux limits a single command-line argument to far
  // less than 1 MiB.
  repo.git("commit -q --allow-empty -F msg");
  ::setenv("GIT_AUTHOR_NAME",
           "Eve\x1e\x1f"
           "Mallory",
           1);
  repo.git("commit -q --allow-empty -m evil");
  ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
  repo.commit_all("after");
  auto hostile = svc.git_history({"", "", "", std::nullopt, 3});
  ASSERT_TRUE(hostile.has_value()) << hostile.error().message;
  ASSERT_EQ(hostile->items.size(), 3u);
  EXPECT_EQ(hostile->items[0].subject, "after");
  EXPECT_EQ(hostile->items[1].subject, "evil");
  EXPECT_EQ(hostile->items[1].author,
            "Eve\x1e\x1f"
            "Mallory");
  // The message is a single line, so all of it is the subject, and it must come back at its full
  // length of 1,048,576 bytes.
  EXPECT_EQ(hostile->items[2].subject.size(), big.size() + 0u);
}

// Subjects and authors may hold any byte but NUL: commits whose text holds the ASCII record
// and unit separators are listed like every other, paging goes past them, and each has its
// detail.
TEST_F(GitHistory, SeparatorBytesInCommitTextHideNoCommit) {
  // 10 commits, 3 with odd text and then 12 more make 25. Newest first, the odd ones are at
  // positions 12 to 14, inside the first page of 20, and five remain for the second page.
  make_commits(10);
  repo.git("commit -q --allow-empty -m " + q("unit\x1fsep"));
  repo.git("commit -q --allow-empty -m " + q("record\x1esep"));
  ::setenv("GIT_AUTHOR_NAME", "An\x1fn", 1);
  repo.git("commit -q --allow-empty -m by-ann");
  ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
  make_commits(12);
  auto svc = repo.service();
  auto first = svc.git_history(req(std::nullopt, 20));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->items.size(), 20u);
  EXPECT_EQ(first->next_cursor, "20");
  auto second = svc.git_history(req(first->next_cursor, 20));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->items.size(), 5u);
  EXPECT_FALSE(second->next_cursor.has_value());
  EXPECT_EQ(second->items.back().subject, "commit 1");

  std::vector<std::string> oids;
  for (const auto& page : {*first, *second})
    for (const auto& item : page.items) oids.push_back(item.oid);
  EXPECT_EQ(oids.size(), 25u);
  std::vector<std::string> listed;
  const std::string rev_list = repo.git("rev-list HEAD");
  // Cuts the output into one id per line, relying on the newline that rev-list prints after every
  // id, the last one included.
  for (std::size_t at = 0; at < rev_list.size();) {
    const auto nl = rev_list.find('\n', at);
    listed.push_back(rev_list.substr(at, nl - at));
    at = nl + 1;
  }
  // Comparing with git's own list shows more than the count does: no commit is missing, repeated
  // or out of order across the page boundary.
  EXPECT_EQ(oids, listed);
  // Listed newest first, the reverse of the order in which they were made, so that entry i matches
  // item 12 + i of the first page.
  const std::vector<std::pair<std::string, std::string>> hostile{
      {"by-ann", "An\x1fn"}, {"record\x1esep", "Ada Tester"}, {"unit\x1fsep", "Ada Tester"}};
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    const auto& item = first->items[12 + i];
    SCOPED_TRACE(hostile[i].first);
    EXPECT_EQ(item.subject, hostile[i].first);
    EXPECT_EQ(item.author, hostile[i].second);
    auto d = svc.git_commit_detail({item.oid, std::nullopt, 1000});
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->item, item);
    // The body is the whole message, subject included, with the final newline that git adds to a
    // message given by -m.
    EXPECT_EQ(d->body, hostile[i].first + "\n");
  }
}

// ---- diffs and commit details -----------------------------------------------------------

TEST_F(GitRead, DiffTargetsAndPaging) {
  repo.write("a.txt", "one\n");
  repo.write(":(glob)*", "g\n");
  repo.commit_all("base");
  auto svc = repo.service();
  auto page = [&](protocol::GitDiffTarget::Variant t, std::optional<std::string> cursor = {},
                  std::uint32_t max = 786'432) {
    return svc.git_diff({protocol::GitDiffTarget{std::move(t)}, std::move(cursor), max});
  };
  // A clean work tree gives an empty page, not an error.
  auto empty = page(protocol::GitDiffTarget::WorkingTree{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_FALSE(empty->truncated);
  EXPECT_FALSE(empty->next_cursor.has_value());

  repo.write("a.txt", "two\n");
  repo.write(":(glob)*", "h\n");
  // Only a.txt is staged, so the staged diff and the work tree diff each hold a different file and
  // a mix-up of the two would show.
  repo.git("add a.txt");
  auto str = [](const protocol::ContentPage& p) {
    return std::string(p.bytes.begin(), p.bytes.end());
  };
  EXPECT_EQ(str(*page(protocol::GitDiffTarget::Staged{})), repo.git("diff --cached"));
  EXPECT_EQ(str(*page(protocol::GitDiffTarget::WorkingTree{})), repo.git("diff"));
  // The literal name only: as a pattern ":(glob)*" would match a.txt too.
  auto lit = str(*page(protocol::GitDiffTarget::Path{":(glob)*", false}));
  EXPECT_NE(lit.find("+h"), std::string::npos);
  EXPECT_EQ(lit.find("a.txt"), std::string::npos);
  EXPECT_EQ(str(*page(protocol::GitDiffTarget::Path{"a.txt", true})),
            repo.git("diff --cached -- a.txt"));
  repo.commit_all("second");
  EXPECT_EQ(str(*page(protocol::GitDiffTarget::Commit{repo.head()})),
            repo.git("show --format= HEAD"));
  // "abc" is refused by the service as an id. "abcdef12" has an acceptable form but names no
  // object here, so the failure comes from git and is reported as Conflict.
  EXPECT_EQ(page(protocol::GitDiffTarget::Commit{"abc"}).error().message, "invalid commit id");
  EXPECT_EQ(page(protocol::GitDiffTarget::Commit{"abcdef12"}).error().code,
            WorkspaceErrorCode::Conflict);
}

TEST_F(GitRead, LongTenMebibyteDiffInPages) {
  auto svc = repo.service();
  auto page = [&](std::optional<std::string> cursor, std::uint32_t max) {
    return svc.git_diff(
        {protocol::GitDiffTarget{protocol::GitDiffTarget::Staged{}}, std::move(cursor), max});
  };
  auto str = [](const protocol::ContentPage& p) {
    return std::string(p.bytes.begin(), p.bytes.end());
  };
  // A 10 MiB diff read page by page gives git's bytes; odd cursors read from the start.
  std::string line(99, 'z');
  std::string text;
  // Each line has 99 + 3 + 1 = 103 bytes, or 104 with the diff's "+", so the diff is a little over
  // 10,920,000 bytes. At 786,432 a page that makes 14 pages. The three-byte character means that a
  // page edge may fall inside a character.
  for (int i = 0; i < 105'000; ++i) text += line + "\xE2\x82\xAC\n";
  repo.write("big.txt", text);
  repo.git("add big.txt");
  std::string want = repo.git("diff --cached --no-ext-diff --no-color");
  ASSERT_GT(want.size(), 10u << 20);
  std::string joined;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    auto p = page(cursor, 786'432);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->truncated, p->next_cursor.has_value());
    joined += str(*p);
    cursor = p->next_cursor;
    // Counting also bounds the loop: a cursor that never ran out would stop at 100 pages and fail
    // the checks below instead of hanging.
    ++pages;
  } while (cursor && pages < 100);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(pages, 14);
  auto letters = page("abc", 10);
  EXPECT_EQ(str(*letters), want.substr(0, 10));
  // An offset past the end is not an error: the page is empty and nothing follows it.
  auto beyond = page(std::to_string(want.size() + 5), 10);
  EXPECT_TRUE(beyond->bytes.empty());
  EXPECT_FALSE(beyond->truncated);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
std::size_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// A page of a diff far larger than the page costs the page in memory, not the diff: wherever
// the page lies, the process's peak resident memory grows by little more than the page.
TEST_F(GitRead, LongADiffPageHoldsOnlyItsPage) {
  // One rewritten data file: every line removed and added again, a diff of 2 x 32 MiB.
  sh("cd " + q(repo.dir().string()) + " && seq -f 'a%015.0f' 1 2000000 > data.txt");
  repo.commit_all("data");
  sh("cd " + q(repo.dir().string()) + " && seq -f 'b%015.0f' 1 2000000 > data.txt");
  // Fetched before the measurement starts, because this call takes the whole diff into the test's
  // own memory.
  const std::string head_page = repo.git("diff --no-color").substr(0, 786'432);
  auto svc = repo.service();
  const auto work_tree = protocol::GitDiffTarget{protocol::GitDiffTarget::WorkingTree{}};
  // A reader that kept the diff, or only what it skipped to reach the later page, would hold
  // 40 MiB or more: half of that is the margin, so that the allocator's and the runtime's own
  // growth on a loaded machine stays far inside it.
  constexpr std::uint64_t kLaterPage = std::uint64_t{40} << 20;
  // 40 MiB is 40,960 KiB, and half of it gives a limit of 20,480 KiB.
  constexpr std::size_t kMarginKib = kLaterPage / 1024 / 2;
  for (const std::uint64_t offset : {std::uint64_t{0}, kLaterPage}) {
    SCOPED_TRACE(offset);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    const std::size_t before = status_kib("VmRSS");
    auto page = svc.git_diff({work_tree, std::to_string(offset), 786'432});
    // Read straight after the request, before the checks below allocate memory of their own.
    const std::size_t peak = status_kib("VmHWM");
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->bytes.size(), 786'432u);
    EXPECT_TRUE(page->truncated);
    EXPECT_EQ(page->next_cursor, std::to_string(offset + 786'432));
    if (offset == 0) {
      EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.end()), head_page);
    }
    EXPECT_LT(peak - before, kMarginKib) << "KiB past the resident size before";
    std::printf("diff page at %llu: peak %zu KiB over the resident size before\n",
                static_cast<unsigned long long>(offset), peak - before);
  }
  // The last page ends the diff.
  auto last = svc.git_diff({work_tree, std::to_string(71'900'000), 786'432});
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->truncated);
  EXPECT_FALSE(last->bytes.empty());
  EXPECT_EQ(std::string(last->bytes.end() - 18, last->bytes.end()), "+b000000002000000\n");
}

// A root commit has no parent to compare with, so its diff must show its files as added. The later
// commit and edits touch the same file to reveal a comparison with anything newer.
TEST_F(GitRead, RootCommitDetailShowsItsOwnChanges) {
  repo.write("first.txt", "first\n");
  repo.commit_all("root");
  std::string root = repo.head();
  repo.write("first.txt", "uncommitted work\n");
  repo.write("later.txt", "later\n");
  repo.commit_all("second");
  repo.write("later.txt", "dirty\n");
  auto d = repo.service().git_commit_detail({root, std::nullopt, 10'000});
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // Commit details carry git's status letter in lower case, "a", where git_status uses the word
  // "added".
  EXPECT_EQ(d->changed_paths, (std::vector<GitChange>{{"first.txt", std::nullopt, "a", false}}));
  std::string diff(d->diff.bytes.begin(), d->diff.bytes.end());
  EXPECT_EQ(diff, repo.git("show --format= --no-color " + root));
  EXPECT_EQ(diff.find("later"), std::string::npos);
}

TEST_F(GitRead, CommitDetailOfARename) {
  // A tab separates the fields in git's line-based list of changed paths, so this name would be
  // cut in two by a reader that splits on tabs.
  repo.write("old\tname", "content long enough for git to see a rename here\n");
  repo.write("keep", "k\n");
  repo.commit_all("base");
  repo.git("mv 'old\tname' 'new name'");
  repo.write("keep", "k2\n");
  // Written outside the repository so that the "add -A" below does not make it part of the commit.
  std::ofstream(tmp.path() / "msg") << "Rename it\n\nWith a body.\n";
  repo.git("add -A");
  repo.git("commit -q -F " + q((tmp.path() / "msg").string()));
  auto svc = repo.service();
  auto d = svc.git_commit_detail({repo.head(), std::nullopt, 100});
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->item.oid, repo.head());
  EXPECT_EQ(d->item.subject, "Rename it");
  EXPECT_EQ(d->body, "Rename it\n\nWith a body.\n");
  // "r100" is git's rename letter with its similarity score: the content did not change, so it is
  // 100 percent.
  EXPECT_EQ(d->changed_paths, (std::vector<GitChange>{{"keep", std::nullopt, "m", false},
                                                      {"new name", "old\tname", "r100", false}}));
  // The limit applies to the diff only, which goes on at cursor "100"; the body and the list of
  // paths are complete.
  EXPECT_EQ(d->diff.bytes.size(), 100u);
  EXPECT_TRUE(d->diff.truncated);
  EXPECT_EQ(d->diff.next_cursor, "100");
  // 65 characters are one more than the longest id git uses, the 64 hex digits of SHA-256.
  EXPECT_EQ(svc.git_commit_detail({std::string(65, 'a'), std::nullopt, 1}).error().message,
            "invalid commit id");
  // The first id names nothing, the second names a file's content and not a commit. Both get the
  // same InvalidRequest, unlike git_diff, which answers Conflict for an unknown id.
  for (const std::string& none :
       {std::string("deadbeef"), trimmed(repo.git("rev-parse HEAD:keep"))})
    EXPECT_EQ(svc.git_commit_detail({none, std::nullopt, 1}).error(),
              (WorkspaceServiceError{WorkspaceErrorCode::InvalidRequest, "invalid commit detail",
                                     false}));
}

// The ref listing gives an annotated tag's own id; its detail is the commit it points at.
TEST_F(GitRead, CommitDetailOfAnAnnotatedTag) {
  repo.write("a.txt", "one\n");
  repo.commit_all("tagged commit");
  const std::string commit = repo.head();
  repo.git("tag -a v2 -m " + q("release notes"));
  // Moves HEAD past the tagged commit, so that an answer taken from HEAD would differ.
  repo.commit_all("later");
  auto svc = repo.service();
  auto refs = svc.git_list_refs();
  ASSERT_TRUE(refs.has_value());
  auto tag = std::find_if(refs->begin(), refs->end(),
                          [](const protocol::GitRef& r) { return r.name == "refs/tags/v2"; });
  ASSERT_NE(tag, refs->end());
  ASSERT_NE(tag->oid, commit);  // the tag object's own id
  auto by_tag = svc.git_commit_detail({tag->oid, std::nullopt, 10'000});
  ASSERT_TRUE(by_tag.has_value()) << by_tag.error().message;
  auto by_commit = svc.git_commit_detail({commit, std::nullopt, 10'000});
  ASSERT_TRUE(by_commit.has_value()) << by_commit.error().message;
  EXPECT_EQ(by_tag->item.oid, commit);
  EXPECT_EQ(by_tag->item.subject, "tagged commit");
  EXPECT_EQ(by_tag->body, "tagged commit\n");
  // Compares everything, the changed paths and the diff page included: which of the two ids was
  // asked for leaves no trace in the answer.
  EXPECT_EQ(*by_tag, *by_commit);
}

}  // namespace
}  // namespace velomink::workspace::git
