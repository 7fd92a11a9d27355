/*
 * Checks how a project directory is listed and searched, using real trees on disk. The tests fill
 * a TempTree in which `a` is the project and `outside` is a sibling that must not be reachable,
 * then put a FileService on the project and compare whole answers: order, paths, paging flags and
 * errors. Listings come first, then searches, then a race in which links are swapped while both
 * run. The last test calls the ordering, skipping, joining and lower-casing functions directly,
 * with no tree at all.
 */
#include "workspace/files/file_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "support/unprivileged.hpp"
#include "workspace/text.hpp"

namespace velomink::workspace {
namespace {

using protocol::DirectoryEntry;
using protocol::WorkspaceErrorCode;
using testing::TempTree;

// Keeps the entries in the order given, so comparing the result with a literal vector checks the
// sort as well as the set.
std::vector<std::string> names(const std::vector<DirectoryEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name);
  return out;
}
// Search results are compared by path, since entries from different directories can share a name.
std::vector<std::string> paths(const std::vector<DirectoryEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.path);
  return out;
}

TEST(FileServiceList, OrdersDirectoriesFirstThenByLowerCaseThenBytes) {
  TempTree t;
  // The literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xA9b" would be read as one oversized character, as `b` is a hex digit too. The
  // files are created out of order, so the order has to come from the listing.
  for (const char* n : {"B.txt", "a.txt", "A.txt", "Zebra.txt",
                        "\xC3\xA9"
                        "b\xC3\xA8ne.txt",
                        "\xC3\x89"
                        "clair.txt"})
    t.file(std::string("a/") + n);
  t.dir("a/zeta");
  t.dir("a/Alpha");
  FileService files(t.project());
  // A.txt and a.txt are equal once lower-cased, so their bytes decide: `A` (0x41) comes before `a`
  // (0x61). Alpha and zeta lead although zeta would sort last by name alone, because directories
  // precede files.
  auto page = files.list("", 0, 100);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // É lower-cases to é, so Éclair sorts after ébène; an ASCII-only fold would put it first.
  EXPECT_EQ(names(page->entries),
            (std::vector<std::string>{"Alpha", "zeta", "A.txt", "a.txt", "B.txt", "Zebra.txt",
                                      "\xC3\xA9"
                                      "b\xC3\xA8ne.txt",
                                      "\xC3\x89"
                                      "clair.txt"}));
}

TEST(FileServiceList, FillsEntriesAndLeavesOutWhatLeadsOutside) {
  TempTree t;
  t.file("a/src/notes.txt", "hello");
  t.file("a/.hidden", "h");
  // The byte 0xFF cannot occur in UTF-8, so the listing has to show this name with U+FFFD (EF BF
  // BD) in its place.
  t.file("a/bad\xff.txt");
  t.file("a/files/build", "a file named build");
  // `build` and `node_modules` are left out as directories. The match is exact in case, so `Build`
  // stays, and a regular file called `build` stays too.
  t.dir("a/build");
  t.dir("a/node_modules");
  t.dir("a/Build");
  t.file("outside/secret.txt");
  // Of the six links only this one resolves to something inside the project. The others lead
  // outside, to nothing, or round in a circle, and none of them may appear or fail the listing.
  t.link("a/in_dir", "src");
  t.link("a/out_abs", (t.base() / "outside").string());
  t.link("a/out_rel", "../outside/secret.txt");
  t.link("a/dangling", "nowhere");
  t.link("a/loop1", "loop2");
  t.link("a/loop2", "loop1");
  t.file("a/old.txt");
  // Both times are set to 100 seconds before the epoch, a moment that an unsigned count of Unix
  // seconds cannot hold.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t.root() / "old.txt").c_str(), times, 0), 0);

  FileService files(t.project());
  auto page = files.list("", 0, 100);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // Seven entries remain, directories first. The positions used below depend on this order: 2 is
  // in_dir, 4 is .hidden, 5 the repaired name and 6 old.txt.
  EXPECT_EQ(names(page->entries),
            (std::vector<std::string>{"Build", "files", "in_dir", "src", ".hidden",
                                      "bad\xEF\xBF\xBD.txt", "old.txt"}));
  // The link is reported as what it points to, a directory, and its size is given as 0.
  const DirectoryEntry& in_dir = page->entries[2];
  EXPECT_TRUE(in_dir.is_directory);
  EXPECT_EQ(in_dir.size, 0u);
  EXPECT_EQ(page->entries[4].size, 1u);
  EXPECT_TRUE(page->entries[4].modified_unix_seconds.has_value());
  EXPECT_FALSE(page->entries[6].modified_unix_seconds.has_value());  // before 1970
  EXPECT_EQ(page->entries[5].path, "bad\xEF\xBF\xBD.txt");

  // Entry paths join the request's path as written.
  struct Case {
    std::string path, first_entry_path;
  };
  // The path is echoed, not normalised: `src/` gains no second slash, `./src` keeps its dot, and
  // the link keeps its own name instead of its target's.
  for (const Case& c : {Case{"src", "src/notes.txt"}, Case{"src/", "src/notes.txt"},
                        Case{"./src", "./src/notes.txt"}, Case{"in_dir", "in_dir/notes.txt"}}) {
    auto p = files.list(c.path, 0, 10);
    ASSERT_TRUE(p.has_value()) << c.path;
    EXPECT_EQ(p->path, c.path);
    ASSERT_EQ(p->entries.size(), 1u);
    EXPECT_EQ(p->entries[0].path, c.first_entry_path);
    EXPECT_EQ(p->entries[0].size, 5u);
  }
  auto dot = files.list(".", 0, 1);
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(dot->path, ".");
  EXPECT_EQ(dot->entries[0].path, "./Build");
  auto sub = files.list("files", 0, 10);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(names(sub->entries), std::vector<std::string>{"build"});  // a file keeps the name
}

TEST(FileServiceList, RefusesWhatIsNotAnInsideDirectory) {
  TempTree t;
  t.file("a/notes.txt");
  t.file("outside/secret.txt");
  t.link("a/out", (t.base() / "outside").string());
  FileService files(t.project());
  // Compared as a whole, so the code, the message and the retry flag must all match.
  const WorkspaceServiceError not_dir{WorkspaceErrorCode::InvalidRequest, "path is not a directory",
                                      false};
  EXPECT_EQ(files.list("notes.txt", 0, 10).error(), not_dir);
  EXPECT_EQ(files.list("missing", 0, 10).error().message, "path was not found");
  // The link's target is a real directory, so the refusal comes from where it lies and not from
  // its type.
  EXPECT_EQ(files.list("out", 0, 10).error().code, WorkspaceErrorCode::PathOutsideProject);
  EXPECT_EQ(files.list("../outside", 0, 10).error().code, WorkspaceErrorCode::PathOutsideProject);
  // Listed as a user (root reads any directory); the open directory beside it shows that only
  // its own bits refuse the locked one.
  t.dir("a/locked");
  t.dir("a/open");
  ::chmod((t.root() / "locked").c_str(), 0);
  test_support::give_to_unprivileged(t.base());
  // Both answers are folded into one string, so a mismatch shows which of the two went wrong and
  // with what message.
  const auto seen = test_support::run_unprivileged([&] {
    const auto open = files.list("open", 0, 10);
    const auto locked = files.list("locked", 0, 10);
    const WorkspaceServiceError denied{WorkspaceErrorCode::PermissionDenied, "permission denied",
                                       false};
    return std::string(open ? "listed" : open.error().message) + " " +
           (locked                     ? "listed"
            : locked.error() == denied ? "denied"
                                       : locked.error().message);
  });
  EXPECT_EQ(seen, "listed denied");
}

TEST(FileServiceList, PagesThroughTheFirstThousandSortedEntries) {
  TempTree t;
  // 1,050 entries are 50 more than a listing will page through; the other two directories stay
  // well below that bound.
  t.empty_files("a/big", 1050);
  t.empty_files("a/three", 3);
  t.empty_files("a/thirty", 30);
  FileService files(t.project());
  struct Case {
    std::string dir;
    std::uint16_t offset, limit;
    std::size_t count;
    bool has_more;
    std::optional<std::uint16_t> next;
    std::string first;  // name of the first entry, when any
    bool capped;
  };
  // Paging ends at entry 1,000 of the sorted list. For `big`, offset 900 with limit 100 reaches
  // exactly 1,000, so has_more is false even though 50 entries were cut; only `capped` tells of
  // those. Offset 950 has 50 left to give, and offset 10 with limit 500 yields 100 entries and 110
  // as the next offset.
  const Case cases[] = {
      {"big", 0, 100, 100, true, 100, "f100000", true},
      {"big", 900, 100, 100, false, {}, "f100900", true},
      {"big", 950, 100, 50, false, {}, "f100950", true},
      {"big", 999, 5, 1, false, {}, "f100999", true},
      {"big", 1000, 5, 0, false, {}, "", true},
      {"big", 10, 500, 100, true, 110, "f100010", true},  // limit above 100 is 100
      {"three", 0, 0, 1, true, 1, "f100000", false},      // limit 0 is 1
      {"three", 2, 1, 1, false, {}, "f100002", false},
      {"thirty", 40, 100, 0, false, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " @" + std::to_string(c.offset) + " +" + std::to_string(c.limit));
    auto p = files.list(c.dir, c.offset, c.limit);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->entries.size(), c.count);
    EXPECT_EQ(p->has_more, c.has_more);
    EXPECT_EQ(p->next_offset, c.next);
    EXPECT_EQ(p->capped, c.capped);
    // The size check above does not stop the test, so an empty page must be ruled out before its
    // first entry is read.
    if (!c.first.empty() && !p->entries.empty()) {
      EXPECT_EQ(p->entries[0].name, c.first);
    }
  }
}

// The tree shared by the search tests. Names containing "notes" are placed in a hidden directory,
// a skipped one, its differently cased twin, behind an inside link and outside the project, so one
// query shows which of these the walk enters. GoogleTest makes a new fixture, and so a new tree,
// for each test.
class FileServiceSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.file("a/readme.md");
    t.file("a/docs/README.txt");
    t.file("a/src/notes.txt");
    t.file("a/src/deep/Notes.md");
    t.file("a/.config/notes-hidden");
    t.file("a/build/notes-in-build.txt");
    t.file("a/Build/notes-in-Build.txt");
    t.file("a/tools/build", "file");
    t.file("outside/notes-secret.txt");
    t.link("a/out", (t.base() / "outside").string());
    t.link("a/link_to_src", "src");
  }
  TempTree t;
};

TEST_F(FileServiceSearchTest, MatchesWholeRelativePathsCaseInsensitively) {
  FileService files(t.project());
  // The blanks around the query are dropped and case is ignored, so it finds both spellings.
  auto readme = files.search("  README\t", 100);
  ASSERT_TRUE(readme.has_value());
  EXPECT_EQ(paths(readme->entries), (std::vector<std::string>{"docs/README.txt", "readme.md"}));
  EXPECT_FALSE(readme->capped);

  // The link to src sorts before src and is walked first; src itself is then already visited.
  auto notes = files.search("notes", 100);
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(paths(notes->entries),
            (std::vector<std::string>{".config/notes-hidden", "Build/notes-in-Build.txt",
                                      "link_to_src/deep/Notes.md", "link_to_src/notes.txt"}));

  // The query spans a slash, so it is matched against the path and not the name.
  // `link_to_src/deep/Notes.md` fails because `de` follows the slash there, not `no`.
  auto prefix = files.search("link_to_src/no", 100);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(paths(prefix->entries), std::vector<std::string>{"link_to_src/notes.txt"});

  // The file below `docs` is found as well, since its path contains the directory's name.
  auto dir = files.search("docs", 100);
  ASSERT_TRUE(dir.has_value());
  ASSERT_EQ(dir->entries.size(), 2u);
  EXPECT_TRUE(dir->entries[0].is_directory);  // a directory matches like a file
  EXPECT_EQ(dir->entries[0].path, "docs");

  // The skipped `build` directory is missing both as a result and as a place to search, while
  // `Build` and the file `tools/build` match.
  auto build = files.search("build", 100);
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(paths(build->entries),
            (std::vector<std::string>{"Build", "Build/notes-in-Build.txt", "tools/build"}));
}

TEST_F(FileServiceSearchTest, LimitsAndEmptyQueries) {
  FileService files(t.project());
  // A limit of 0 counts as 1. Four paths match, so the single result is marked as capped.
  auto one = files.search("notes", 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->entries.size(), 1u);
  EXPECT_TRUE(one->capped);
  for (std::string q : {"", "   ", "\t\n", "\xE3\x80\x80"}) {  // U+3000 is white space too
    auto r = files.search(q, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (WorkspaceServiceError{WorkspaceErrorCode::InvalidRequest,
                                                "search query is empty", false}));
  }
  EXPECT_TRUE(files.search("secret", 100)->entries.empty());
}

// A chain of directories with names of 196 "d"s, `depth` levels deep under `dir`, made and removed
// through descriptors: past 20 levels it lies beyond the longest path the system takes.
class DeepChain {
 public:
  // With its slash each level adds 197 bytes, so 21 levels come to 4,137, above Linux's PATH_MAX
  // of 4,096. The name itself stays under the 255 bytes allowed for one component.
  static constexpr const char* kName =
      "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
      "dddddd"
      "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
      "dddddd";
  // Each level is made and opened relative to the one above, so no long path is ever passed to the
  // system. The parent is closed once its child is open, which keeps at most two descriptors in
  // use. If an open fails, the loop ends with a shorter chain.
  DeepChain(const std::filesystem::path& dir, int depth) : top_(dir), depth_(depth) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      ::mkdirat(fd, kName, 0755);
      const int next = ::openat(fd, kName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  ~DeepChain() {
    const int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) remove_below(fd, depth_);
  }
  // A copy would remove the same chain a second time when destroyed.
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

 private:
  // Removes the chain below `fd` and closes it.
  static void remove_below(int fd, int levels) {
    // The recursion empties the deepest level first, because AT_REMOVEDIR only removes an empty
    // directory. `fd` is needed for that removal after the recursion returns, so it is closed
    // last, and one descriptor per level stays open on the way down.
    if (levels > 0) {
      const int next = ::openat(fd, kName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next >= 0) remove_below(next, levels - 1);
      ::unlinkat(fd, kName, AT_REMOVEDIR);
    }
    ::close(fd);
  }
  std::filesystem::path top_;
  int depth_;
};

// Directories the walk cannot open (too deep for a path, closed to us) are left out; the
// search answers what it found elsewhere.
TEST(FileServiceSearch, DirectoriesThatCannotBeOpenedAreLeftOut) {
  TempTree t;
  t.file("a/needle-top.txt");
  t.file("a/deep/needle-shallow.txt");
  t.dir("a/closed");
  t.file("a/closed/needle-hidden.txt");
  // Declared after `t`, so it is destroyed before it and can still reach the chain through `deep`.
  // At 40 levels the chain runs to 7,880 bytes, far past what a path can hold.
  const DeepChain chain(t.root() / "deep", 40);
  ASSERT_EQ(::chmod((t.root() / "closed").c_str(), 0), 0);
  FileService files(t.project());
  // The directory's mode is restored straight after the search, ahead of the assertion that could
  // leave the test early.
  auto found = files.search("needle", 100);
  ::chmod((t.root() / "closed").c_str(), 0755);
  ASSERT_TRUE(found.has_value()) << found.error().message
                                 << (found.error().retryable ? " (retryable)" : "");
  std::vector<std::string> expected{"deep/needle-shallow.txt", "needle-top.txt"};
  // Permissions do not bind the superuser: it reads the closed directory too.
  if (::geteuid() == 0) expected.insert(expected.begin(), "closed/needle-hidden.txt");
  EXPECT_EQ(paths(found->entries), expected);
}

// Only the request's own root failing is the request's error, and a retry is offered only
// where one can succeed.
TEST(FileServiceSearch, TheRootsFailureIsTheError) {
  TempTree t;
  // `gone` is never created, so the walk fails at its very first directory.
  FileService files(ProjectRoot(t.base() / "gone", TempTree::kProjectId));
  auto r = files.search("x", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, WorkspaceErrorCode::NotFound);
  EXPECT_FALSE(r.error().retryable);
}

TEST(FileServiceSearch, StopsAfterTwentyThousandVisitedEntriesLong) {
  TempTree t;
  t.file("a/zz-match.txt");
  // The sum is 19,998 files plus `d` plus zz-match.txt. Visiting exactly the bound must not count
  // as being cut short.
  t.empty_files("a/d", 19'998);  // with d and zz-match.txt: exactly 20,000 entries
  FileService files(t.project());
  auto full = files.search("match", 100);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->capped);
  EXPECT_EQ(full->entries.size(), 1u);

  t.empty_files("a/d", 5'000, "g");  // 25,000 entries
  auto capped = files.search("match", 100);
  ASSERT_TRUE(capped.has_value());
  EXPECT_TRUE(capped->capped);  // fewer matches than the limit, but the walk was cut
  // `d` alone now holds more than the bound, so the match is only found if the top level's entries
  // are looked at before the walk is cut inside `d`.
  EXPECT_EQ(capped->entries.size(), 1u);
}

// A link swapped between check and open must never let a listing or search read outside.
TEST(FileServiceRace, SwappedLinksNeverLeadOutside) {
  TempTree t;
  t.file("a/flip/ok.txt");
  t.file("outside/secret.txt");
  // Three names are raced: `flip` and `flip_link` trade places, and `swing` is a link that is
  // pointed in and out by turns.
  t.link("a/flip_link", (t.base() / "outside").string());
  t.link("a/swing", "flip");
  FileService files(t.project());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    auto flip = t.root() / "flip";
    auto flip_link = t.root() / "flip_link";
    auto swing = t.root() / "swing", swing_tmp = t.root() / "swing.tmp";
    // Chooses the next target of `swing`: false points it outside, true back to `flip`. The new
    // link is made under a temporary name and renamed over the old one, so `swing` itself is never
    // missing.
    bool out = false;
    while (!stop.load()) {
      // The directory and the link to the outside change places atomically.
      ::renameat2(AT_FDCWD, flip.c_str(), AT_FDCWD, flip_link.c_str(), RENAME_EXCHANGE);
      ::unlink(swing_tmp.c_str());
      ::symlink(out ? "flip" : (t.base() / "outside").c_str(), swing_tmp.c_str());
      ::rename(swing_tmp.c_str(), swing.c_str());
      out = !out;
    }
  });
  int listed_inside = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any of the three may be inside or outside at the moment of the call. A refusal is a valid
    // answer; an entry from outside is not.
    for (const char* dir : {"flip", "swing", "flip_link"}) {
      auto p = files.list(dir, 0, 100);
      if (!p) continue;  // refused or caught mid-swap
      for (const auto& e : p->entries) {
        EXPECT_NE(e.name, "secret.txt") << "listed outside through " << dir;
        if (e.name == "ok.txt") ++listed_inside;
      }
    }
    // No name inside the project contains "secret", so any result would have been read from
    // outside.
    auto s = files.search("secret", 100);
    if (s) {
      EXPECT_TRUE(s->entries.empty()) << s->entries[0].path;
    }
  }
  // The thread must be stopped and joined before the test returns, as destroying a joinable
  // std::thread ends the process. That is why the loop above uses only checks that do not return
  // early.
  stop = true;
  swapper.join();
  // Without this the test would also pass if every listing had been refused.
  EXPECT_GT(listed_inside, 0);  // the race really ran through the inside directory
}

TEST(FileOrders, ComparisonFunctions) {
  auto entry = [](std::string name, bool dir) {
    return DirectoryEntry{name, name, dir, 0, std::nullopt};
  };
  EXPECT_TRUE(files::directory_entry_order(entry("z", true), entry("a", false)));
  // The tie between equal lower-cased names is tried both ways round, since a strict order must
  // hold in one direction only.
  EXPECT_TRUE(files::directory_entry_order(entry("A", false), entry("a", false)));
  EXPECT_FALSE(files::directory_entry_order(entry("a", false), entry("A", false)));
  // Lower-cased, `a/b` precedes `a/c`; by bytes alone `A/c` would come first.
  EXPECT_TRUE(files::search_result_order(entry("a/B", false), entry("A/c", false)));
  EXPECT_TRUE(files::is_skipped_directory("node_modules"));
  EXPECT_FALSE(files::is_skipped_directory("Build"));
  // An empty directory adds no slash, and one that already ends in a slash gets no second.
  EXPECT_EQ(files::join_relative("", "n"), "n");
  EXPECT_EQ(files::join_relative("src/", "n"), "src/n");
  EXPECT_EQ(files::join_relative(".", "n"), "./n");
  // Full mapping: İ becomes two code points, a word-final Σ becomes ς.
  EXPECT_EQ(unicode_lower("\xC4\xB0stanbul \xCE\x91\xCE\xA3"), "i\xCC\x87stanbul \xCE\xB1\xCF\x82");
}

}  // namespace
}  // namespace velomink::workspace
