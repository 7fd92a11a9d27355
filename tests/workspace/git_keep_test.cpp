// What the git requests keep for the user: a read in a partial clone fetches nothing (and so
// starts no program the clone's configuration names), a discard never removes the repository's
// own data under another name, an ignored file or an untracked one the app did not list, a
// repository that git refuses for its owner says why, and a listed path is discarded however
// long it is. Every refusal leaves the project, its repository and its index as they were.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "git_repo_fixture.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace testing;
using protocol::GitDiffTarget;
using protocol::WorkspaceErrorCode;

void expect_refusal(const auto& r, WorkspaceErrorCode code, const std::string& message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

// In the repository at `p`, with "tracked.txt" changed from "one" and "junk.txt" untracked: each
// of `refused` is refused alone and beside those two, and nothing of the request goes; then
// the two are discarded as before.
void expect_only_the_repositorys_own_discarded(Repo& repo, const fs::path& p,
                                               const std::vector<const char*>& refused) {
  auto svc = repo.service();
  const Tree before = tree_of(p);
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    expect_refusal(svc.git_discard({{path}}), WorkspaceErrorCode::InvalidRequest,
                   "invalid discard path");
    expect_refusal(svc.git_discard({{"junk.txt", "tracked.txt", path}}),
                   WorkspaceErrorCode::InvalidRequest, "invalid discard path");
    EXPECT_EQ(tree_changes(before, tree_of(p)), std::vector<std::string>{});
  }
  auto r = svc.git_discard({{"junk.txt", "tracked.txt"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(fs::exists(p / "junk.txt"));
  EXPECT_EQ(trimmed(sh("cat " + q((p / "tracked.txt").string()))), "one");
}

// ---- reads in a partial clone ----------------------------------------------------------

// A blob-less clone of three commits: it holds the blobs of its checkout only, so a diff of
// the first commit needs objects that only its promisor remote has. Every program that the
// clone's configuration names for reaching that remote leaves a line in `ran`.
class PartialClone {
 public:
  explicit PartialClone(const fs::path& dir) : dir_(dir), origin_(dir / "origin") {
    origin_.write("a.txt", "one\n");
    origin_.commit_all("one");
    first_ = origin_.head();
    origin_.write("a.txt", "two\n");
    origin_.commit_all("two");
    origin_.write("a.txt", "three\n");
    origin_.commit_all("three");
    const fs::path bare = dir / "origin.git";
    sh("git clone -q --bare " + q(origin_.dir().string()) + " " + q(bare.string()));
    sh("git -C " + q(bare.string()) + " config uploadpack.allowFilter true");
    sh("git -C " + q(bare.string()) + " config uploadpack.allowAnySHA1InWant true");
    sh("git clone -q --filter=blob:none " + q("file://" + bare.string()) + " " +
       q(project().string()));
    const fs::path script = dir / "reach.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" >> " << q(ran().string())
                          << "\ncase \"$1\" in /*) exec git-upload-pack \"$1\" ;; esac\nexit 1\n";
    fs::permissions(script, fs::perms::owner_all);
    script_ = script.string();
  }
  [[nodiscard]] fs::path project() const { return dir_ / "proj"; }
  [[nodiscard]] fs::path ran() const { return dir_ / "ran"; }
  [[nodiscard]] const std::string& first() const { return first_; }
  [[nodiscard]] const std::string& script() const { return script_; }
  std::string git(const std::string& args, bool allow_fail = false) const {
    return sh("git -C " + q(project().string()) + " " + args, allow_fail);
  }

 private:
  fs::path dir_;
  Repo origin_;
  std::string first_;
  std::string script_;
};

TEST(GitKeep, ReadsInAPartialCloneFetchNothing) {
  struct Remote {
    const char* name;
    std::function<void(const PartialClone&)> set_up;
  };
  const std::vector<Remote> remotes{
      {"the upload program of a file remote",
       [](const PartialClone& c) { c.git("config remote.origin.uploadpack " + q(c.script())); }},
      {"the same, with the file protocol allowed by the clone's own configuration",
       [](const PartialClone& c) {
         c.git("config remote.origin.uploadpack " + q(c.script()));
         c.git("config protocol.file.allow always");
       }},
      {"the ssh command of an ssh remote",
       [](const PartialClone& c) {
         c.git("config remote.origin.url ssh://127.0.0.1/origin.git");
         c.git("config core.sshCommand " + q(c.script()));
         c.git("config protocol.ssh.allow always");
       }},
  };
  for (const auto& remote : remotes) {
    SCOPED_TRACE(remote.name);
    TempDir tmp;
    PartialClone clone(tmp.path());
    remote.set_up(clone);
    // The clone really lacks the first commit's blob (git would fetch it for the diff).
    ASSERT_NE(clone.git("rev-list --objects --missing=print " + clone.first()).find("\n?"),
              std::string::npos);
    const Tree before = tree_of(clone.project());
    auto svc = Repo::service_at(clone.project());

    const auto diff = svc.git_diff({{GitDiffTarget::Commit{clone.first()}}, {}, 786'432});
    const auto detail = svc.git_commit_detail({clone.first(), {}, 786'432});
    ASSERT_FALSE(diff.has_value());
    EXPECT_EQ(diff.error().code, WorkspaceErrorCode::Conflict);
    EXPECT_NE(diff.error().message.find("from promisor remote"), std::string::npos)
        << diff.error().message;
    ASSERT_FALSE(detail.has_value());
    EXPECT_EQ(detail.error().code, WorkspaceErrorCode::Conflict);
    EXPECT_NE(detail.error().message.find("from promisor remote"), std::string::npos)
        << detail.error().message;
    // What needs no missing object still answers.
    EXPECT_TRUE(svc.git_status().has_value());
    EXPECT_TRUE(svc.git_summary().has_value());
    auto history = svc.git_history({"", "", "", {}, 10});
    ASSERT_TRUE(history.has_value()) << history.error().message;
    EXPECT_EQ(history->items.size(), 3u);
    EXPECT_TRUE(svc.git_diff({{GitDiffTarget::WorkingTree{}}, {}, 786'432}).has_value());

    EXPECT_FALSE(fs::exists(clone.ran())) << sh("cat " + q(clone.ran().string()));
    EXPECT_EQ(tree_changes(before, tree_of(clone.project())), std::vector<std::string>{});
  }
}

// ---- the repository's own data ---------------------------------------------------------

// A git directory of another name inside the project: a separate one (as a "dotfiles" setup
// keeps it), one inside a directory, and the common directory of a linked worktree.
TEST(GitKeep, DiscardNeverRemovesTheRepositorysOwnData) {
  pin_git_environment();
  struct Layout {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // makes the project in the directory given
    std::vector<const char*> refused;
  };
  const std::vector<Layout> layouts{
      {"a separate git directory",
       [](const fs::path& tmp) {
         const fs::path p = tmp / "p";
         fs::create_directories(p);
         sh("git init -q -b main --separate-git-dir=" + q((p / "store.git").string()) + " " +
            q(p.string()));
         fs::create_symlink("store.git", p / "st");
         return p;
       },
       {"store.git", "store.git/", "./store.git//objects", "store.git/HEAD", "store.git/refs/heads",
        "st/objects", "st/HEAD"}},
      {"a separate git directory inside a directory",
       [](const fs::path& tmp) {
         const fs::path p = tmp / "p";
         fs::create_directories(p / "meta");
         sh("git init -q -b main --separate-git-dir=" + q((p / "meta" / "store.git").string()) +
            " " + q(p.string()));
         return p;
       },
       {"meta", "meta/", "meta/store.git", "meta/store.git/config"}},
      {"the common directory of a linked worktree",
       [](const fs::path& tmp) {
         Repo seed(tmp / "seed");
         seed.write("seed.txt", "seed\n");
         seed.commit_all("seed");
         sh("git clone -q --bare " + q(seed.dir().string()) + " " + q((tmp / "b.git").string()));
         const fs::path p = tmp / "p";
         sh("git --git-dir=" + q((tmp / "b.git").string()) + " worktree add -q " + q(p.string()) +
            " main");
         // The worktree's repository moves into it: git keeps working through `.git`, a file.
         fs::rename(tmp / "b.git", p / "store.git");
         sh("git --git-dir=" + q((p / "store.git").string()) + " worktree repair " + q(p.string()),
            true);
         return p;
       },
       {"store.git", "store.git/objects", "store.git/worktrees", "store.git/worktrees/p/HEAD"}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir tmp;
    const fs::path p = layout.make(tmp.path());
    Repo repo(p, false);
    repo.write("tracked.txt", "one\n");
    repo.git("add tracked.txt");
    repo.git("commit -q -m base");
    repo.write("tracked.txt", "dirty\n");
    repo.write("junk.txt", "junk\n");
    ASSERT_TRUE(fs::is_regular_file(p / ".git"));
    // git itself lists the git directory's files as untracked ones.
    ASSERT_NE(repo.git("status --porcelain -uall").find("?? "), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expect_only_the_repositorys_own_discarded(repo, p, layout.refused));
    EXPECT_NE(repo.git("log --format=%s").find("base"), std::string::npos);
  }
}

// Object stores that lie in the work tree, where git lists them as untracked: the bare
// repository a clone made with --shared borrows every object from, and a chain of stores named
// by alternates (a relative entry, and a quoted one in the store's own alternates).
TEST(GitKeep, DiscardNeverRemovesAnObjectStoreTheRepositoryUses) {
  pin_git_environment();
  struct Layout {
    const char* name;
    std::function<fs::path(const fs::path&)> make;
    std::vector<const char*> refused;
  };
  const std::vector<Layout> layouts{
      {"a shared clone of a bare repository that now lies inside it",
       [](const fs::path& tmp) {
         Repo seed(tmp / "seed");
         seed.write("tracked.txt", "one\n");
         seed.commit_all("base");
         sh("git clone -q --bare " + q(seed.dir().string()) + " " + q((tmp / "s.git").string()));
         const fs::path p = tmp / "p";
         sh("git clone -q --shared " + q((tmp / "s.git").string()) + " " + q(p.string()));
         fs::rename(tmp / "s.git", p / "objstore.git");
         std::ofstream(p / ".git" / "objects" / "info" / "alternates")
             << (p / "objstore.git" / "objects").string() << "\n";
         return p;
       },
       {"objstore.git", "objstore.git/objects", "./objstore.git//objects/",
        "objstore.git/objects/pack", "objstore.git/objects/info"}},
      {"a chain of stores named by alternates",
       [](const fs::path& tmp) {
         const fs::path p = tmp / "p";
         Repo repo(p);
         repo.write("tracked.txt", "one\n");
         repo.commit_all("base");
         fs::create_directories(p / "stores" / "one" / "info");
         fs::create_directories(p / "stores" / "two");
         sh("mv " + q((p / ".git" / "objects").string()) + "/[0-9a-f][0-9a-f] " +
            q((p / "stores" / "two").string()));
         std::ofstream(p / ".git" / "objects" / "info" / "alternates")
             << "# kept\n../../stores/one\n";
         // "\167" is "w": git unquotes the entry.
         std::ofstream(p / "stores" / "one" / "info" / "alternates") << "\"../t\\167o\"\n";
         fs::create_symlink("stores", p / "lk");
         return p;
       },
       {"stores", "stores/one", "stores/one/info/alternates", "stores/two", "stores/two/",
        "lk/two"}},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir tmp;
    const fs::path p = layout.make(tmp.path());
    Repo repo(p, false);
    // git reaches every object through the stores only.
    ASSERT_EQ(trimmed(repo.git("log --format=%s")), "base");
    ASSERT_EQ(repo.git("count-objects -v").find("count: 0\n"), 0u);
    repo.write("tracked.txt", "dirty\n");
    repo.write("junk.txt", "junk\n");
    ASSERT_NE(repo.git("status --porcelain -uall").find("?? "), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expect_only_the_repositorys_own_discarded(repo, p, layout.refused));
    EXPECT_EQ(trimmed(repo.git("log --format=%s")), "base");
  }
}

// ---- only what the app listed ----------------------------------------------------------

class GitDiscardKeeps : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write(".gitignore", ".env\n*.o\ncache/\n");
    repo.write("tracked.txt", "one\n");
    repo.write("x", "file x\n");
    repo.write("d/a", "a\n");
    repo.write("d/b", "b\n");
    repo.write("e/f", "f\n");
    repo.write("e/g", "g\n");
    repo.commit_all("base");
  }
  TempDir tmp;
  Repo repo{tmp.path() / "repo"};
  GitService svc = repo.service();
};

TEST_F(GitDiscardKeeps, AnUntrackedDirectoryLosesOnlyItsUntrackedFiles) {
  repo.write("build2/a.txt", "untracked\n");
  repo.write("build2/sub/b.txt", "untracked\n");
  repo.write("build2/.env", "SECRET=1\n");
  repo.write("build2/x.o", "object\n");
  repo.write("build2/cache/c", "cached\n");
  repo.write("build2/sub/y.o", "object\n");
  fs::create_directories(repo.dir() / "build2" / "empty" / "deeper");
  // Through a link on the way the same files go.
  repo.write("other/inner/a.txt", "untracked\n");
  repo.write("other/inner/.env", "SECRET=2\n");
  fs::create_symlink("other", repo.dir() / "lnk");
  fs::create_directories(repo.dir() / "ign" / "cache");
  repo.write("ign/cache/kept", "cached\n");

  auto r = svc.git_discard({{"build2", "lnk/inner", "ign/cache"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  Tree left = tree_of(repo.dir() / "build2");
  EXPECT_EQ(left, (Tree{{".env", "file SECRET=1\n"},
                        {"cache", "dir"},
                        {"cache/c", "file cached\n"},
                        {"sub", "dir"},
                        {"sub/y.o", "file object\n"},
                        {"x.o", "file object\n"}}));
  EXPECT_EQ(tree_of(repo.dir() / "other"),
            (Tree{{"inner", "dir"}, {"inner/.env", "file SECRET=2\n"}}));
  EXPECT_TRUE(fs::is_symlink(repo.dir() / "lnk"));
  EXPECT_EQ(tree_of(repo.dir() / "ign"), (Tree{{"cache", "dir"}, {"cache/kept", "file cached\n"}}));
  // A directory that held only untracked files goes whole.
  repo.write("gone/a", "1\n");
  repo.write("gone/b/c", "2\n");
  ASSERT_TRUE(svc.git_discard({{"gone"}}).has_value());
  EXPECT_FALSE(fs::exists(repo.dir() / "gone"));
}

TEST_F(GitDiscardKeeps, RestoringATrackedPathNeverTakesUntrackedFiles) {
  // x, a tracked file, is now a directory with a note in it; d, a tracked directory, is now
  // an untracked file; e/f, a tracked file, is now a directory holding an ignored file.
  fs::remove(repo.dir() / "x");
  repo.write("x/notes.txt", "my notes\n");
  fs::remove_all(repo.dir() / "d");
  repo.write("d", "not a directory any more\n");
  fs::remove(repo.dir() / "e" / "f");
  repo.write("e/f/.env", "SECRET=3\n");
  repo.write("tracked.txt", "dirty\n");
  repo.write("junk", "junk\n");
  repo.git("add tracked.txt");
  repo.write("tracked.txt", "dirtier\n");
  const Tree before = tree_of(repo.dir());
  for (const char* path : {"x", "d", "d/a", "./d/b", "e", "e/f"}) {
    SCOPED_TRACE(path);
    expect_refusal(svc.git_discard({{path}}), WorkspaceErrorCode::Conflict,
                   "discard would remove untracked files");
    expect_refusal(svc.git_discard({{"junk", "tracked.txt", path}}), WorkspaceErrorCode::Conflict,
                   "discard would remove untracked files");
    EXPECT_EQ(tree_changes(before, tree_of(repo.dir())), std::vector<std::string>{});
  }

  // Where nothing untracked is in the way, tracked paths are restored as before: a file that
  // became an empty directory, a directory that kept its untracked files beside its own.
  fs::remove_all(repo.dir() / "x");
  fs::create_directories(repo.dir() / "x" / "empty");
  fs::remove(repo.dir() / "d");
  repo.write("d/a", "changed\n");
  repo.write("d/new.txt", "untracked beside\n");
  auto r = svc.git_discard({{"x", "d"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(tree_of(repo.dir() / "d"),
            (Tree{{"a", "file a\n"}, {"b", "file b\n"}, {"new.txt", "file untracked beside\n"}}));
  EXPECT_EQ(trimmed(sh("cat " + q((repo.dir() / "x").string()))), "file x");
}

// ---- a repository of another owner -----------------------------------------------------

TEST(GitKeep, ARepositoryOfAnotherOwnerSaysWhyGitRefusesIt) {
  TempDir tmp;
  Repo repo(tmp.path() / "repo");
  repo.write("a.txt", "one\n");
  repo.commit_all("base");
  const std::string head = repo.head();
  repo.write("a.txt", "dirty\n");
  repo.write("new.txt", "untracked\n");
  sh("chown -R 12345:12345 " + q(repo.dir().string()), true);
  struct stat st {};
  ASSERT_EQ(::stat(repo.dir().c_str(), &st), 0);
  if (st.st_uid != 12345) GTEST_SKIP() << "giving the project another owner needs root";
  // git itself refuses it.
  ASSERT_NE(sh("{ git -C " + q(repo.dir().string()) + " status 2>&1; }", true)
                .find("detected dubious ownership"),
            std::string::npos);

  auto svc = repo.service();
  const Tree before = tree_of(repo.dir());
  using Answer = WsStatus;
  auto status_of = [](const auto& r) -> Answer {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const std::vector<std::pair<const char*, std::function<Answer()>>> requests{
      {"status", [&] { return status_of(svc.git_status()); }},
      {"summary", [&] { return status_of(svc.git_summary()); }},
      {"history",
       [&] {
         return status_of(svc.git_history({"", "", "", {}, 10}));
       }},
      {"diff of the work tree",
       [&] {
         return status_of(svc.git_diff({{GitDiffTarget::WorkingTree{}}, {}, 100}));
       }},
      {"diff of a path",
       [&] {
         return status_of(svc.git_diff({{GitDiffTarget::Path{"a.txt", false}}, {}, 100}));
       }},
      {"diff of a commit",
       [&] {
         return status_of(svc.git_diff({{GitDiffTarget::Commit{head}}, {}, 100}));
       }},
      {"commit detail",
       [&] {
         return status_of(svc.git_commit_detail({head, {}, 100}));
       }},
      {"refs", [&] { return status_of(svc.git_list_refs()); }},
      {"stage", [&] { return status_of(svc.git_stage({{"a.txt"}})); }},
      {"unstage", [&] { return status_of(svc.git_unstage({{"a.txt"}})); }},
      {"discard of a tracked file", [&] { return status_of(svc.git_discard({{"a.txt"}})); }},
      {"discard of an untracked file", [&] { return status_of(svc.git_discard({{"new.txt"}})); }},
      {"commit",
       [&] {
         return status_of(svc.git_commit({"message", false, false}));
       }},
      {"checkout", [&] { return status_of(svc.git_checkout({"main"})); }},
      {"reset",
       [&] {
         return status_of(svc.git_reset({head, protocol::GitResetMode::Hard}));
       }},
      {"fetch", [&] { return status_of(svc.git_remote({protocol::GitRemoteOperation::Fetch})); }},
  };
  for (const auto& [name, ask] : requests) {
    SCOPED_TRACE(name);
    auto r = ask();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, WorkspaceErrorCode::Conflict);
    // git's reason, and its fix.
    EXPECT_TRUE(r.error().message.starts_with("fatal: detected dubious ownership in repository"))
        << r.error().message;
    EXPECT_NE(r.error().message.find("git config --global --add safe.directory"), std::string::npos)
        << r.error().message;
  }
  EXPECT_EQ(tree_changes(before, tree_of(repo.dir())), std::vector<std::string>{});
}

// ---- paths longer than the system's limit ----------------------------------------------

// Makes the directories `comps` below `root` one by one through descriptors, and returns the
// descriptor of the last one.
int make_dirs_at(const fs::path& root, const std::vector<std::string>& comps) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (const auto& c : comps) {
    ::mkdirat(fd, c.c_str(), 0755);
    int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  return fd;
}

void write_at(int dirfd, const char* name, const std::string& content) {
  int f = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(f, 0) << name;
  ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(f);
}

TEST(GitKeep, ListedPathsLongerThanTheSystemLimitAreDiscarded) {
  TempDir tmp;
  Repo repo(tmp.path() / "repo");
  // A directory whose absolute path is longer than PATH_MAX while git, working relative to the
  // project, still reaches every file in it.
  const std::size_t want = PATH_MAX - 30;
  std::vector<std::string> comps;
  std::string rel;
  while (rel.size() < want) {
    const std::size_t room = want - rel.size() - (rel.empty() ? 0 : 1);
    comps.emplace_back(std::min<std::size_t>(room, 200), 'd');
    rel += (rel.empty() ? "" : "/") + comps.back();
  }
  ASSERT_GT(repo.dir().string().size() + 1 + rel.size() + 6, static_cast<std::size_t>(PATH_MAX));
  const int deep = make_dirs_at(repo.dir(), comps);
  ASSERT_GE(deep, 0);
  write_at(deep, "t.txt", "tracked\n");
  repo.git("add -- " + q(rel + "/t.txt"));
  repo.commit_all("deep");
  write_at(deep, "t.txt", "changed\n");
  write_at(deep, "u.txt", "untracked\n");
  ASSERT_EQ(::mkdirat(deep, "n", 0755), 0);
  const int n = ::openat(deep, "n", O_RDONLY | O_DIRECTORY);
  write_at(n, "f", "untracked\n");
  write_at(n, "x.o", "ignored\n");
  ::close(n);
  repo.write(".git/info/exclude", "*.o\n");

  auto svc = repo.service();
  auto status = svc.git_status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  std::vector<std::string> listed;
  for (const auto& c : status->changes) listed.push_back(c.path + " " + c.status);
  EXPECT_EQ(listed, (std::vector<std::string>{rel + "/n/f untracked", rel + "/t.txt modified",
                                              rel + "/u.txt untracked"}));

  auto r = svc.git_discard({{rel + "/u.txt", rel + "/n", rel + "/t.txt"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Tree left = tree_of(repo.dir());
  EXPECT_EQ(left.at(rel + "/t.txt"), "file tracked\n");
  EXPECT_FALSE(left.contains(rel + "/u.txt"));
  EXPECT_FALSE(left.contains(rel + "/n/f"));
  EXPECT_EQ(left.at(rel + "/n/x.o"), "file ignored\n");
  EXPECT_EQ(r->summary.unstaged_count + r->summary.untracked_count, 0u);
  ::close(deep);
}

}  // namespace
}  // namespace velomink::workspace::git
