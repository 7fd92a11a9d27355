// Changing operations on real repositories: staging, discarding, commits, commit actions,
// resets, branches, tags, patches, the ref listing and the non-waiting write lock.

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "git_repo_fixture.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace testing;
using protocol::GitChange;
using protocol::WorkspaceErrorCode;

// Each test starts from one commit holding three files, two of them named so that git would
// misread them: one as pathspec magic, one as an option. The members depend on each other in
// declaration order: the repository lives inside tmp, and svc is made from repo. Reordering them
// would use a member before it is built.
class GitChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    // tracked.txt holds "one" in the base commit; the discard, revert and reset tests below
    // compare against that text.
    repo.write("tracked.txt", "one\n");
    repo.write(":(glob)*", "literal\n");
    repo.write("-x", "dash\n");
    repo.commit_all("base");
  }
  std::string status_short() { return repo.git("status --porcelain=v1 --untracked-files=all"); }
  TempDir tmp;
  Repo repo{tmp.path() / "repo"};
  // Built with the fixture, so before SetUp writes or commits anything. The service therefore has
  // to pick up the base commit from the repository itself.
  GitService svc = repo.service();
};

// Compares the whole message, not a part of it. The ASSERT leaves only this helper, so error() is
// not read on a success, while the calling test carries on with its next line.
void expect_error(const auto& r, WorkspaceErrorCode code, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

TEST_F(GitChanges, StageAndUnstageTakePathsLiterally) {
  repo.write("tracked.txt", "two\n");
  repo.write(":(glob)*", "changed\n");
  repo.write("-x", "changed\n");
  // All three files are changed and two are named here. Were ":(glob)*" taken as a pattern it
  // would match tracked.txt too, and the counts would be 3 staged and 0 unstaged instead of 2 and
  // 1. "-x" would likewise be read as an option.
  auto staged = svc.git_stage({{":(glob)*", "-x"}});
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  EXPECT_EQ(staged->summary.staged_count, 2u);  // tracked.txt stays unstaged
  EXPECT_EQ(staged->summary.unstaged_count, 1u);
  EXPECT_TRUE(staged->operation_id.starts_with("git-"));
  // Two paths are staged and one is taken back, which leaves "-x". As a pattern the name would
  // have unstaged both and left 0.
  auto unstaged = svc.git_unstage({{":(glob)*"}});
  ASSERT_TRUE(unstaged.has_value()) << unstaged.error().message;
  EXPECT_EQ(unstaged->summary.staged_count, 1u);

  expect_error(svc.git_stage({{}}), WorkspaceErrorCode::InvalidRequest,
               "at least one path is required");
  // SetUp makes no file "ok", yet the answer is about "../up" and is not git's Conflict: where the
  // paths lead is checked before git is asked to match them.
  expect_error(svc.git_stage({{"ok", "../up"}}), WorkspaceErrorCode::PathOutsideProject,
               "path is outside the current project");
  // A name that is not in the repository answers git's own error.
  auto missing =
      svc.git_stage({{"bad\xEF\xBF\xBD"
                      "name"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_NE(missing.error().message.find("did not match"), std::string::npos);
}

// Uses its own repository because the fixture's SetUp already commits. Without a first commit
// there is no HEAD to reset the index to, so unstaging has to drop entries from the index and
// leave the work tree alone.
TEST(GitChangeUnborn, UnstageBeforeTheFirstCommitKeepsTheFiles) {
  TempDir tmp;
  Repo repo(tmp.path() / "r");
  repo.write("a", "1\n");
  repo.write("dir/b", "2\n");
  repo.write("dir/sub/c", "3\n");
  repo.write("other", "4\n");
  repo.git("add -A");
  auto svc = repo.service();
  auto r = svc.git_unstage({{"a"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // No commit knows "a", so once out of the index it counts as untracked, not as a change.
  EXPECT_EQ(r->summary.untracked_count, 1u);
  EXPECT_TRUE(fs::exists(repo.dir() / "a"));
  // A directory unstages everything under it, and nothing beside it.
  auto d = svc.git_unstage({{"dir"}});
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // ls-files lists the index. Of the four files added, "a" went with the first call, and dir/b and
  // dir/sub/c with this one.
  EXPECT_EQ(repo.git("ls-files"), "other\n");
  EXPECT_EQ(d->summary.staged_count, 1u);
  EXPECT_TRUE(fs::exists(repo.dir() / "dir" / "sub" / "c"));
}

TEST_F(GitChanges, DiscardTrackedUntrackedAndLinks) {
  TempDir outside;
  std::ofstream(outside.path() / "secret") << "keep me\n";
  repo.write("tracked.txt", "dirty\n");
  repo.write("junk/a/b", "x\n");
  repo.write("target.txt", "target\n");
  // The links cover a target inside the project, a directory and a file outside it, a missing
  // target, the root itself and the repository data. Following any of them instead of unlinking it
  // would show up in the checks below.
  fs::create_symlink("target.txt", repo.dir() / "link-in");
  fs::create_symlink(outside.path(), repo.dir() / "link-out");
  fs::create_symlink(outside.path() / "secret", repo.dir() / "link-out-file");
  fs::create_symlink("no-such-target", repo.dir() / "dangle");
  fs::create_symlink(".", repo.dir() / "self");
  fs::create_symlink(".git", repo.dir() / "gitlink");
  // One request mixes three outcomes: a tracked file is restored, an untracked directory goes with
  // all it holds, and an untracked link is unlinked.
  auto r = svc.git_discard({{"tracked.txt", "junk", "link-in"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // "show :path" reads the index copy and the next line reads the file on disk; both have to be
  // back at "one".
  EXPECT_EQ(trimmed(repo.git("show :tracked.txt")), "one");
  EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "tracked.txt").string()))), "one");
  EXPECT_FALSE(fs::exists(repo.dir() / "junk"));
  EXPECT_FALSE(fs::is_symlink(repo.dir() / "link-in"));
  EXPECT_TRUE(fs::exists(repo.dir() / "target.txt"));  // the link went, never its target

  // A link goes as a link whatever it leads to: outside, nowhere, the root, the repository.
  for (const char* link : {"link-out", "link-out-file", "dangle", "self", "gitlink"}) {
    SCOPED_TRACE(link);
    auto gone = svc.git_discard({{link}});
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
    // is_symlink looks at the link itself. fs::exists follows it, so for "dangle" it would answer
    // false even with the link still in place.
    EXPECT_FALSE(fs::is_symlink(repo.dir() / link));
  }
  EXPECT_EQ(trimmed(sh("cat " + q((outside.path() / "secret").string()))), "keep me");
  EXPECT_TRUE(fs::exists(repo.dir() / ".git" / "HEAD"));
  // Through a link that leads outside, nothing is reached.
  fs::create_symlink(outside.path(), repo.dir() / "link-out");
  // Here the link is a parent in the path, not the last name. The last name may be a link and is
  // removed as one, but a parent that leads outside refuses the path.
  expect_error(svc.git_discard({{"link-out/secret"}}), WorkspaceErrorCode::PathOutsideProject,
               "path is outside the current project");
  EXPECT_TRUE(fs::exists(outside.path() / "secret"));
  expect_error(svc.git_discard({{"nothing-here"}}), WorkspaceErrorCode::NotFound,
               "path was not found");
  expect_error(svc.git_discard({{}}), WorkspaceErrorCode::InvalidRequest,
               "at least one path is required");
}

// The same places are spelled in several ways: the root as "", "." and "./", the data directories
// bare, with a file below them and with a leading "./". "gitlink/config" reaches .git through a
// link, whereas "gitlink" alone may be discarded, as the test above shows.
TEST_F(GitChanges, DiscardRefusesTheRootAndRepositoryData) {
  fs::create_directories(repo.dir() / ".velomink");
  std::ofstream(repo.dir() / ".velomink" / "pairing") << "x";
  fs::create_symlink(".git", repo.dir() / "gitlink");
  for (const char* p : {"", ".", "./", ".git", ".git/config", "./.git/HEAD", ".velomink",
                        ".velomink/pairing", "gitlink/config"}) {
    // The list holding "" is not empty: it has one path, and that path is the root. So the answer
    // is the invalid path and not "at least one path is required".
    expect_error(svc.git_discard({{p}}), WorkspaceErrorCode::InvalidRequest,
                 "invalid discard path");
  }
  EXPECT_TRUE(fs::exists(repo.dir() / ".git" / "HEAD"));
  EXPECT_TRUE(fs::exists(repo.dir() / ".git" / "config"));
  EXPECT_TRUE(fs::exists(repo.dir() / ".velomink" / "pairing"));
}

// Repositories inside the project that are no submodule (cloned or made there, or a linked
// worktree) hold history nothing else has: no discard removes one, nor anything in one.
TEST_F(GitChanges, DiscardNeverRemovesANestedRepository) {
  Repo nested(repo.dir() / "nested");
  nested.write("work.txt", "committed\n");
  nested.commit_all("nested history");
  nested.write("work.txt", "unpushed work\n");
  // This one lies a level deeper, under a plain directory that also holds a file of the outer
  // project. Refusing "tools" therefore needs a look below the named directory, not just at it.
  Repo lib(repo.dir() / "tools" / "lib");
  lib.write("l.txt", "lib\n");
  lib.commit_all("lib history");
  repo.write("tools/readme", "tools\n");
  // A linked worktree has a regular file named .git where a clone has a directory, so a check for
  // a .git directory alone would miss it. The is_regular_file check further down relies on this.
  repo.git("worktree add -q " + q((repo.dir() / "wt").string()) + " -b side");
  repo.write("wt/scratch", "worktree work\n");
  repo.write("junk/a", "x\n");
  fs::create_symlink("nested", repo.dir() / "via");
  repo.write("tracked.txt", "dirty\n");

  for (const char* p :
       {"nested", "nested/", "nested/work.txt", "./nested//work.txt", "tools", "tools/",
        "tools/lib", "tools/lib/l.txt", "wt", "wt/scratch", "via/work.txt"}) {
    SCOPED_TRACE(p);
    expect_error(svc.git_discard({{p}}), WorkspaceErrorCode::InvalidRequest,
                 "invalid discard path");
  }
  // Refused before anything of the request is discarded.
  expect_error(svc.git_discard({{"junk", "tracked.txt", "nested"}}),
               WorkspaceErrorCode::InvalidRequest, "invalid discard path");
  // "junk" and "tracked.txt" come before the refused path in the request, so handling the paths
  // one after another would already have removed the one and restored the other.
  EXPECT_TRUE(fs::exists(repo.dir() / "junk" / "a"));
  EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "tracked.txt").string()))), "dirty");
  EXPECT_EQ(trimmed(nested.git("log --format=%s")), "nested history");
  EXPECT_EQ(trimmed(sh("cat " + q((nested.dir() / "work.txt").string()))), "unpushed work");
  EXPECT_EQ(trimmed(lib.git("log --format=%s")), "lib history");
  EXPECT_TRUE(fs::exists(repo.dir() / "tools" / "readme"));
  EXPECT_TRUE(fs::is_regular_file(repo.dir() / "wt" / ".git"));
  EXPECT_TRUE(fs::exists(repo.dir() / "wt" / "scratch"));

  // What lies beside them still goes; the link into one is only a link.
  auto r = svc.git_discard({{"junk", "tracked.txt", "tools/readme", "via"}});
  // "tools/readme" goes although "tools" was refused, and "via" goes although "via/work.txt" was
  // refused: what counts is whether the path itself is, holds or lies in a repository.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(fs::exists(repo.dir() / "junk"));
  EXPECT_FALSE(fs::exists(repo.dir() / "tools" / "readme"));
  EXPECT_FALSE(fs::is_symlink(repo.dir() / "via"));
  EXPECT_TRUE(fs::exists(nested.dir() / ".git"));
}

// Another repository's files (a submodule's, tracked or not) are never the superproject's to
// delete: git calls them "not known", which must not make them untracked.
TEST_F(GitChanges, DiscardRefusesPathsInASubmodule) {
  // Made beside the project and not in it, so that the only copy inside the project is the
  // submodule's checkout.
  Repo inner(tmp.path() / "inner");
  inner.write("s.txt", "committed\n");
  inner.write("d/deep.txt", "deep\n");
  inner.commit_all("inner");
  // By default git refuses to clone a submodule from a local path; the setting lifts that for this
  // one command.
  repo.git("-c protocol.file.allow=always submodule add -q " + q(inner.dir().string()) + " mod");
  repo.commit_all("with submodule");
  const fs::path mod = repo.dir() / "mod";
  // One tracked file is modified and one new file is added, so both kinds of work in the submodule
  // are at stake.
  std::ofstream(mod / "s.txt") << "the user's work\n";
  std::ofstream(mod / "new.txt") << "untracked in the submodule\n";
  fs::create_symlink("mod", repo.dir() / "lnk");  // an untracked link into the submodule
  repo.write("tracked.txt", "dirty\n");

  // The spellings cover a tracked file, an untracked one, a directory, the submodule itself with
  // and without a slash, doubled slashes, and a way in through the link "lnk".
  for (const char* p : {"mod/s.txt", "./mod//s.txt", "mod/new.txt", "mod/d/deep.txt", "mod/d",
                        "mod", "mod/", "lnk/s.txt"}) {
    SCOPED_TRACE(p);
    expect_error(svc.git_discard({{p}}), WorkspaceErrorCode::InvalidRequest,
                 "invalid discard path");
  }
  // Refused before anything of the request is discarded.
  expect_error(svc.git_discard({{"tracked.txt", "mod/s.txt"}}), WorkspaceErrorCode::InvalidRequest,
               "invalid discard path");
  EXPECT_EQ(trimmed(sh("cat " + q((mod / "s.txt").string()))), "the user's work");
  EXPECT_TRUE(fs::exists(mod / "new.txt"));
  EXPECT_TRUE(fs::exists(mod / "d" / "deep.txt"));
  EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "tracked.txt").string()))), "dirty");

  // Beside the submodule everything is as before: the link itself is untracked and goes.
  auto r = svc.git_discard({{"tracked.txt", "lnk"}});
  // "lnk" as the last name is the superproject's own untracked link, so it goes, while "lnk/s.txt"
  // was refused above.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "tracked.txt").string()))), "one");
  EXPECT_FALSE(fs::is_symlink(repo.dir() / "lnk"));
  EXPECT_EQ(trimmed(sh("cat " + q((mod / "s.txt").string()))), "the user's work");
}

TEST_F(GitChanges, DiscardWithAFailingIndexCheckDeletesNothing) {
  repo.write("untracked", "precious\n");
  // With an unreadable index git cannot say whether a path is tracked. That failure must not be
  // taken for "untracked", since untracked files are deleted and could not be restored.
  std::ofstream(repo.dir() / ".git" / "index", std::ios::trunc) << "garbage, not an index";
  auto r = svc.git_discard({{"untracked"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_NE(r.error().message.find("index"), std::string::npos) << r.error().message;
  EXPECT_TRUE(fs::exists(repo.dir() / "untracked"));
}

TEST_F(GitChanges, CommitMessagesAndTheMessageFile) {
  // A directory of its own for TMPDIR, apart from the fixture's tmp, so that the final check that
  // it is empty sees nothing but what the commits left there.
  TempDir tmpdir;
  ::setenv("TMPDIR", tmpdir.path().c_str(), 1);
  // While git runs, the message file is private to us and has a name nobody could guess.
  fs::path seen = tmp.path() / "seen";
  fs::path hook = repo.dir() / ".git" / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  // The hook runs inside the commit, while the message file still exists, and records its mode and
  // path. The pattern stands outside the quoted directory so that the shell expands it.
  std::ofstream(hook) << "#!/bin/sh\nstat -c '%a %n' " << q(tmpdir.path().string())
                      << "/velomink-workspace-commit-* > " << q(seen.string()) << "\n";
  fs::permissions(hook, fs::perms::owner_all);
  repo.write("tracked.txt", "two\n");
  repo.git("add tracked.txt");
  // Quotes, "$HOME", backticks and a backslash would change if the message passed through a shell
  // unquoted. The control and non-ASCII bytes show that it is carried byte for byte.
  std::string message = "Subject: \"quoted\" $HOME `cmd` \\ back\n\n\t\xC3\xA9\x01\x7f body  \n\n";
  auto r = svc.git_commit({message, false, false});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string mode_and_name = trimmed(sh("cat " + q(seen.string())));
  EXPECT_TRUE(
      mode_and_name.starts_with("600 " + tmpdir.path().string() + "/velomink-workspace-commit-"))
      << mode_and_name;
  EXPECT_TRUE(mode_and_name.ends_with(".txt")) << mode_and_name;
  // Without this the later commits would run the hook as well.
  fs::remove(hook);
  // What differs from the input is git's own cleanup: the two spaces after "body" and the extra
  // blank line at the end are gone. Of the two final newlines one belongs to the message and one
  // is added by log.
  EXPECT_EQ(repo.git("log -1 --format=%B"),
            "Subject: \"quoted\" $HOME `cmd` \\ back\n\n\t\xC3\xA9\x01\x7f body\n\n");
  // The second field asks for an amend: the count stays at 2, the base commit plus the one
  // replaced here.
  auto amended = svc.git_commit({"amended\n", true, false});
  ASSERT_TRUE(amended.has_value());
  EXPECT_EQ(trimmed(repo.git("rev-list --count HEAD")), "2");
  EXPECT_EQ(trimmed(repo.git("log -1 --format=%s")), "amended");
  // Nothing has been staged since the last commit, so git itself refuses; that is a Conflict and
  // not an invalid request.
  auto nothing = svc.git_commit({"again", false, false});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().code, WorkspaceErrorCode::Conflict);
  // Empty, blank only, and 1,048,577 bytes, one past the limit. The commit of exactly 1 << 20 =
  // 1,048,576 bytes below is accepted.
  for (const std::string& bad :
       {std::string(""), std::string(" \n\t "), std::string((1 << 20) + 1, 'm')})
    expect_error(svc.git_commit({bad, false, false}), WorkspaceErrorCode::InvalidRequest,
                 "invalid commit message");
  // A fresh staged change, since the commit at the limit would otherwise fail for having nothing
  // to commit.
  repo.write("tracked.txt", "three\n");
  repo.git("add tracked.txt");
  EXPECT_TRUE(svc.git_commit({std::string(1 << 20, 'm'), false, false}).has_value());
  ::unsetenv("TMPDIR");
  // Covers the refused commits too, including the one git turned down after the message had passed
  // its checks.
  EXPECT_TRUE(fs::is_empty(tmpdir.path()));  // no message file left behind
}

// A hook comes with the project, from anyone: it never finds the GUI host's link tokens.
TEST_F(GitChanges, HooksGetNoGuiLinkTokens) {
  const char* gui[] = {"VELOMINK_GUI_STATE_ADDR", "VELOMINK_GUI_STATE_TOKEN",
                       "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR",
                       "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"};
  const fs::path seen = tmp.path() / "seen";
  // The commit sets off the first hook, creating a branch the second. Both append to the same
  // file, each writing its own name before its environment.
  for (const char* hook : {"pre-commit", "post-checkout"}) {
    const fs::path file = repo.dir() / ".git" / "hooks" / hook;
    std::ofstream(file) << "#!/bin/sh\necho " << hook << " >> " << q(seen.string()) << "\nenv >> "
                        << q(seen.string()) << "\n";
    // Git skips a hook that is not executable.
    fs::permissions(file, fs::perms::owner_all);
  }
  for (const char* name : gui) ::setenv(name, "127.0.0.1:1 token-of-the-gui", 1);
  repo.write("tracked.txt", "two\n");
  auto staged = svc.git_stage({{"tracked.txt"}});
  auto committed = svc.git_commit({"change", false, false});
  auto branched = svc.git_create_branch({"other", ""});
  // Cleared before the first ASSERT, which would leave the test and pass the variables on to the
  // ones after it.
  for (const char* name : gui) ::unsetenv(name);
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  ASSERT_TRUE(branched.has_value()) << branched.error().message;
  const std::string env = sh("cat " + q(seen.string()));
  // The names prove that both hooks ran; without them the checks for missing text would pass on an
  // empty record.
  EXPECT_NE(env.find("pre-commit\n"), std::string::npos);
  EXPECT_NE(env.find("post-checkout\n"), std::string::npos);
  EXPECT_EQ(env.find("token-of-the-gui"), std::string::npos) << env;
  // Looks for the names as well as the value, so a variable handed on with an empty value is
  // caught too.
  EXPECT_EQ(env.find("VELOMINK_GUI_"), std::string::npos) << env;
}

TEST_F(GitChanges, RevertCherryPickAndReset) {
  std::string base = repo.head();
  repo.write("tracked.txt", "two\n");
  repo.commit_all("two");
  std::string two = repo.head();
  auto reverted = svc.git_commit_action({protocol::GitCommitAction::Revert, two});
  ASSERT_TRUE(reverted.has_value()) << reverted.error().message;
  EXPECT_EQ(trimmed(repo.git("show HEAD:tracked.txt")), "one");

  // Branched from the base commit and adding one new file, so it shares no changed line with main
  // and can be picked without a conflict.
  repo.git("switch -q -c side " + base);
  repo.write("other.txt", "side\n");
  repo.commit_all("side");
  std::string side = repo.head();
  repo.git("switch -q main");
  auto picked = svc.git_commit_action({protocol::GitCommitAction::CherryPick, side});
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_TRUE(fs::exists(repo.dir() / "other.txt"));

  // A cherry-pick that conflicts answers git's message and leaves the conflict to resolve.
  repo.git("switch -q -c clash " + base);
  // Both sides change the same line: "one" becomes "clash" here and "main side" on main, so the
  // pick cannot be merged.
  repo.write("tracked.txt", "clash\n");
  repo.commit_all("clash");
  std::string clash = repo.head();
  repo.git("switch -q main");
  repo.write("tracked.txt", "main side\n");
  repo.commit_all("main side");
  auto conflicted = svc.git_commit_action({protocol::GitCommitAction::CherryPick, clash});
  ASSERT_FALSE(conflicted.has_value());
  EXPECT_EQ(conflicted.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_NE(conflicted.error().message.find("conflict"), std::string::npos);
  auto st = svc.git_status();
  EXPECT_EQ(st->changes.front(), (GitChange{"tracked.txt", std::nullopt, "conflict", true}));
  // Ends the unfinished cherry-pick, so that the revert below meets a conflict of its own and not
  // the leftovers of this one.
  repo.git("cherry-pick --abort");
  // Reverting "two" wants to turn "two" into "one", but the line now reads "main side".
  auto rev_conflict = svc.git_commit_action({protocol::GitCommitAction::Revert, two});
  EXPECT_EQ(rev_conflict.error().code, WorkspaceErrorCode::Conflict);
  repo.git("revert --abort", true);
  repo.git("reset -q --hard");

  std::string head = repo.head();
  repo.write("tracked.txt", "dirty\n");
  // Soft moves HEAD to base and leaves the index at the old head, so what separates the two
  // commits appears as staged.
  auto soft = svc.git_reset({base, protocol::GitResetMode::Soft});
  ASSERT_TRUE(soft.has_value());
  EXPECT_EQ(repo.head(), base);
  EXPECT_GT(soft->summary.staged_count, 0u);
  // Mixed puts HEAD and the index back at the old head and leaves the file alone, so "dirty"
  // remains as the one unstaged change and nothing is staged.
  ASSERT_TRUE(svc.git_reset({head, protocol::GitResetMode::Mixed}).has_value());
  EXPECT_EQ(soft->summary.fingerprint == svc.git_summary()->fingerprint, false);
  EXPECT_EQ(svc.git_summary()->staged_count, 0u);
  EXPECT_EQ(svc.git_summary()->unstaged_count, 1u);
  // other.txt is in the index at this point, so going back to base deletes it; left on disk it
  // would show as untracked and the status would not be empty.
  ASSERT_TRUE(svc.git_reset({base, protocol::GitResetMode::Hard}).has_value());
  EXPECT_EQ(trimmed(repo.git("status --porcelain")), "");
  // Git would accept "HEAD", but the request takes a commit id, not a name for one.
  expect_error(svc.git_reset({"HEAD", protocol::GitResetMode::Hard}),
               WorkspaceErrorCode::InvalidRequest, "invalid commit id");
  expect_error(svc.git_commit_action({protocol::GitCommitAction::Revert, "-abc"}),
               WorkspaceErrorCode::InvalidRequest, "invalid commit id");
}

TEST_F(GitChanges, BranchesTagsAndRefs) {
  repo.write("tracked.txt", "dirty\n");  // switching keeps a dirty tree
  // An empty start point means the current commit.
  auto created = svc.git_create_branch({"feature/x", ""});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->summary.branch, "feature/x");
  EXPECT_EQ(created->summary.unstaged_count, 1u);
  // Takes just the new name: the branch renamed is the one checked out.
  ASSERT_TRUE(svc.git_rename_branch({"feature/y"}).has_value());
  ASSERT_TRUE(svc.git_checkout({"main"}).has_value());
  ASSERT_TRUE(svc.git_create_tag({"v1.0", "main"}).has_value());
  ASSERT_TRUE(svc.git_create_branch({"odd+name@x", "v1.0"}).has_value());
  ASSERT_TRUE(svc.git_checkout({"main"}).has_value());
  // Makes a remote-tracking ref directly, without a remote to fetch from.
  repo.git("update-ref refs/remotes/origin/main HEAD");

  auto refs = svc.git_list_refs();
  ASSERT_TRUE(refs.has_value()) << refs.error().message;
  std::string head = repo.head();
  // Sorted by full ref name, which puts local branches before remote ones and tags last. Nothing
  // has been committed since the base, so each ref shows the same id, and main alone is current.
  EXPECT_EQ(*refs, (std::vector<protocol::GitRef>{
                       {"refs/heads/feature/y", "feature/y", "local", false, head},
                       {"refs/heads/main", "main", "local", true, head},
                       {"refs/heads/odd+name@x", "odd+name@x", "local", false, head},
                       {"refs/remotes/origin/main", "origin/main", "remote", false, head},
                       {"refs/tags/v1.0", "v1.0", "tag", false, head}}));
  repo.git("checkout -q --detach");
  auto detached = svc.git_list_refs();
  // With HEAD detached no branch is checked out, so not even main may be marked.
  for (const auto& r : *detached) EXPECT_FALSE(r.current) << r.name;
  repo.git("switch -q main");

  // Needs no force: the branch points at the same commit as main.
  ASSERT_TRUE(svc.git_delete_branch({"feature/y", false}).has_value());
  repo.git("switch -q odd+name@x");
  // Takes the dirty tracked.txt into a commit main does not have. That makes the plain delete fail
  // with git's refusal, and the forced one necessary.
  repo.commit_all("unmerged");
  repo.git("switch -q main");
  auto unmerged = svc.git_delete_branch({"odd+name@x", false});
  EXPECT_EQ(unmerged.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_TRUE(svc.git_delete_branch({"odd+name@x", true}).has_value());

  expect_error(svc.git_create_branch({"", ""}), WorkspaceErrorCode::InvalidRequest,
               "branch name is required");
  expect_error(svc.git_create_branch({"a..b", ""}), WorkspaceErrorCode::InvalidRequest,
               "invalid branch name");
  expect_error(svc.git_create_branch({"-b", ""}), WorkspaceErrorCode::InvalidRequest,
               "invalid branch name");
  expect_error(svc.git_create_branch({"ok", "-f"}), WorkspaceErrorCode::InvalidRequest,
               "invalid start point");
  expect_error(svc.git_rename_branch({"bad name"}), WorkspaceErrorCode::InvalidRequest,
               "invalid branch name");
  expect_error(svc.git_checkout({""}), WorkspaceErrorCode::InvalidRequest, "invalid ref");
  expect_error(svc.git_checkout({"--orphan"}), WorkspaceErrorCode::InvalidRequest, "invalid ref");
  expect_error(svc.git_create_tag({"t", "-x"}), WorkspaceErrorCode::InvalidRequest, "invalid tag");
  expect_error(svc.git_create_tag({"", "main"}), WorkspaceErrorCode::InvalidRequest, "invalid tag");
  // The name is well formed and passes the checks, so it is git that fails to find it: Conflict,
  // not InvalidRequest.
  EXPECT_EQ(svc.git_checkout({"no-such-branch"}).error().code, WorkspaceErrorCode::Conflict);
}

TEST_F(GitChanges, ApplyPatchesUpToTheLimit) {
  repo.write("tracked.txt", "two\n");
  std::string patch = repo.git("diff");
  // Puts the file back, so that the patch has the "one" it expects to change.
  repo.git("checkout -q -- tracked.txt");
  // The third field applies to the index, hence one staged file. The second, set in the next call,
  // applies the patch in reverse and brings the count back to 0.
  auto cached = svc.git_apply_patch({patch, false, true});
  ASSERT_TRUE(cached.has_value()) << cached.error().message;
  EXPECT_EQ(cached->summary.staged_count, 1u);
  auto reversed = svc.git_apply_patch({patch, true, true});
  ASSERT_TRUE(reversed.has_value()) << reversed.error().message;
  EXPECT_EQ(reversed->summary.staged_count, 0u);

  // A 2 MiB patch that fails with far more than a pipe's worth of error output: every pipe is
  // pumped together, so neither side waits on the other.
  std::string big;
  int n = 0;
  // Stops within 200 bytes of the limit. A section takes 57 bytes with a one-digit number and 73
  // with five digits, so the last one cannot overshoot, and newlines fill the rest exactly.
  while (big.size() < 2'097'152 - 200) {
    big += "diff --git a/m" + std::to_string(n) + " b/m" + std::to_string(n) + "\n--- a/m" +
           std::to_string(n) + "\n+++ b/m" + std::to_string(n) + "\n@@ -1 +1 @@\n-a\n+b\n";
    ++n;
  }
  big.append(2'097'152 - big.size(), '\n');
  ASSERT_EQ(big.size(), 2'097'152u);
  auto failed = svc.git_apply_patch({big, false, false});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, WorkspaceErrorCode::Conflict);
  EXPECT_EQ(failed.error().message.size(), 4096u);  // git wrote far more; the message is bounded
  // One byte more, 2,097,153, is refused for its size before git sees the patch.
  expect_error(svc.git_apply_patch({big + "\n", false, false}), WorkspaceErrorCode::InvalidRequest,
               "invalid patch size");
  expect_error(svc.git_apply_patch({"", false, false}), WorkspaceErrorCode::InvalidRequest,
               "invalid patch size");
}

// A hook that holds a commit open until the test lets it go.
void install_blocking_hook(const Repo& repo, const std::string& hook, const fs::path& flags) {
  fs::path h = repo.dir() / ".git" / "hooks" / hook;
  fs::create_directories(h.parent_path());
  // "started" tells the test that the commit is under way. The loop has no limit of its own, so a
  // test has to create "release" before it waits for the commit to end.
  std::ofstream(h) << "#!/bin/sh\ntouch " << q((flags / "started").string()) << "\nwhile [ ! -e "
                   << q((flags / "release").string()) << " ]; do sleep 0.01; done\n";
  fs::permissions(h, fs::perms::owner_all);
}

bool wait_for(const fs::path& p) {
  // Waits up to 3000 times 5 ms, about 15 seconds. The last look decides the answer, so a timeout
  // returns false.
  for (int i = 0; i < 3000 && !fs::exists(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return fs::exists(p);
}

TEST_F(GitChanges, OneChangeAtATimeReadersNeverWait) {
  TempDir flags;
  install_blocking_hook(repo, "pre-commit", flags.path());
  repo.write("tracked.txt", "two\n");
  repo.git("add tracked.txt");
  // The async policy matters: a deferred call would not start until get(), and the hook would
  // never report that it had started.
  auto running = std::async(std::launch::async, [&] {
    return svc.git_commit({"held", false, false});
  });
  ASSERT_TRUE(wait_for(flags.path() / "started"));

  GitService copy = svc;  // copies share the lock
  // The hook holds the change until the release below: every answer here comes while it runs.
  expect_error(copy.git_stage({{"tracked.txt"}}), WorkspaceErrorCode::Busy, "workspace is busy");
  EXPECT_TRUE(copy.git_stage({{}}).error().retryable);  // the lock is taken before the checks
  expect_error(copy.git_discard({{"tracked.txt"}}), WorkspaceErrorCode::Busy, "workspace is busy");
  expect_error(copy.git_checkout({"main"}), WorkspaceErrorCode::Busy, "workspace is busy");
  expect_error(copy.git_remote({protocol::GitRemoteOperation::Fetch}), WorkspaceErrorCode::Busy,
               "workspace is busy");
  // Reading goes on while the commit is held, since these calls do not take the write lock.
  EXPECT_TRUE(copy.git_status().has_value());
  EXPECT_TRUE(copy.git_list_refs().has_value());
  EXPECT_TRUE(copy.git_history({}).has_value());
  // Checks made before the lock still answer their own errors.
  expect_error(copy.git_apply_patch({"", false, false}), WorkspaceErrorCode::InvalidRequest,
               "invalid patch size");

  std::ofstream(flags.path() / "release") << "";
  auto done = running.get();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // The file has no change left after the commit; the point is that the call is no longer Busy.
  EXPECT_TRUE(svc.git_stage({{"tracked.txt"}}).has_value());  // released after the change
}

TEST_F(GitChanges, ConcurrentChangesExactlyOneRuns) {
  TempDir flags;
  install_blocking_hook(repo, "pre-commit", flags.path());
  repo.write("tracked.txt", "two\n");
  repo.git("add tracked.txt");
  // Either call may get the lock first, so nothing below assumes which one wins.
  auto a = std::async(std::launch::async, [&] { return svc.git_commit({"a", false, false}); });
  auto b = std::async(std::launch::async, [&] { return svc.git_commit({"b", false, false}); });
  ASSERT_TRUE(wait_for(flags.path() / "started"));
  // The loser answers at once, while the winner is still held by its hook.
  auto ready = [](auto& f) {
    // A wait of zero only asks whether the result is there, so neither future is consumed or
    // blocked on.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  decltype(&a) first_done = nullptr;
  // Up to 2000 times 5 ms, about 10 seconds. "release" does not exist yet, so the commit held by
  // its hook cannot finish and the first result has to be the refused one.
  for (int i = 0; i < 2000 && first_done == nullptr; ++i) {
    if (ready(a))
      first_done = &a;
    else if (ready(b))
      first_done = &b;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(first_done, nullptr);
  auto loser = first_done->get();
  expect_error(loser, WorkspaceErrorCode::Busy, "workspace is busy");
  std::ofstream(flags.path() / "release") << "";
  // get() has already used up the loser's future, so the other is chosen by comparing addresses.
  auto winner = (first_done == &a ? b : a).get();
  EXPECT_TRUE(winner.has_value());
  // The base commit and the winner's: the refused change left no commit.
  EXPECT_EQ(trimmed(repo.git("rev-list --count HEAD")), "2");
}

TEST_F(GitChanges, LockPoisonedByAHolderThatThrew) {
  try {
    // The guard lives inside the try block, so unwinding destroys it before the checks below.
    // Changes are still answered with Busy after that, because its holder left by an exception;
    // reading is not affected.
    auto guard = svc.try_write_lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  expect_error(svc.git_stage({{"tracked.txt"}}), WorkspaceErrorCode::Busy, "workspace is busy");
  EXPECT_TRUE(svc.git_status().has_value());
}

}  // namespace
}  // namespace velomink::workspace::git
