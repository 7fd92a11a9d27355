/*
 * Checks that a project root accepts paths that lead inside it, refuses those that lead out, and
 * turns system errors into service errors with the right retry flag. The fixture builds a small
 * tree around the root, with links that stay inside, lead out or loop. Two tests run tables over
 * that tree: one compares the real path behind the name, the other the plain joined text. The
 * remaining tests need no files: they cover component-wise containment and the mapping from errno
 * values to errors.
 */
#include "workspace/project_root.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/os_error.hpp"
#include "fixture.hpp"

namespace velomink::workspace {
namespace {

using protocol::WorkspaceErrorCode;
using testing::TempTree;

const WorkspaceServiceError kOutside{WorkspaceErrorCode::PathOutsideProject,
                                     "path is outside the current project", false};
const WorkspaceServiceError kNotFound{WorkspaceErrorCode::NotFound, "path was not found", false};
// Same code and text as kIoFailed's counterpart below; the two differ in the last flag alone, so a
// comparison between them tests the retry decision.
const WorkspaceServiceError kIoFailed{WorkspaceErrorCode::Internal, "workspace I/O failed", true};
// The same again would fail the same way: not retryable.
const WorkspaceServiceError kIoRefused{WorkspaceErrorCode::Internal, "workspace I/O failed", false};

class ProjectRootTest : public ::testing::Test {
 protected:
  // Runs before each fixture test, so a test gets its own tree. The root is the directory a;
  // outside and ab lie beside it.
  void SetUp() override {
    t.file("a/notes.txt");
    t.file("a/sub/inner.txt");
    // The hex escape stops at n, which is no hex digit, so the name holds a single control byte.
    t.file("a/ctrl\x01name.txt");
    t.file("a/bad\xff.txt");
    // The sibling's name begins with the root's name, so a plain text prefix check would take ab/x
    // for a path inside a.
    t.file("ab/x");
    t.file("outside/secret.txt");
    t.link("a/link_in", "sub/inner.txt");
    t.link("a/link_in_dir", "sub");
    t.link("a/out_file_abs", (t.base() / "outside/secret.txt").string());
    t.link("a/out_file_rel", "../outside/secret.txt");
    t.link("a/out_dir_abs", (t.base() / "outside").string());
    t.link("a/out_dir_rel", "../outside");
    t.link("a/to_sibling", "../ab/x");
    // The two links name each other, so following either one ends in ELOOP rather than in a
    // missing file.
    t.link("a/loop1", "loop2");
    t.link("a/loop2", "loop1");
  }
  TempTree t;
};

TEST_F(ProjectRootTest, ResolveConfinesEveryPathToTheProject) {
  struct Case {
    std::string path;
    std::optional<std::string> inside;  // the real path relative to the root, when accepted
    std::optional<WorkspaceServiceError> error;
  };
  // Longer than the 255 bytes common file systems allow for one name, so the lookup fails with
  // ENAMETOOLONG and not ENOENT.
  const std::string long_name(300, 'n');
  // An empty string in the second column means the root itself, while {} means no accepted path.
  // The explicit length 10 keeps the NUL byte inside the string; without it the name would end at
  // "notes".
  const Case cases[] = {
      {"", "", {}},
      {".", "", {}},
      {"notes.txt", "notes.txt", {}},
      {"./notes.txt", "notes.txt", {}},
      {"sub//inner.txt", "sub/inner.txt", {}},
      {"sub/./inner.txt", "sub/inner.txt", {}},
      {"sub/", "sub", {}},
      {"ctrl\x01name.txt", "ctrl\x01name.txt", {}},
      {"bad\xff.txt", "bad\xff.txt", {}},
      {"link_in", "sub/inner.txt", {}},
      {"link_in_dir/inner.txt", "sub/inner.txt", {}},
      // `..` in every position, even where the result would stay inside.
      {"..", {}, kOutside},
      {"../a/notes.txt", {}, kOutside},
      {"sub/..", {}, kOutside},
      {"sub/../notes.txt", {}, kOutside},
      {"x/../y", {}, kOutside},
      {"/etc/passwd", {}, kOutside},
      {"/", {}, kOutside},
      {std::string("notes\0.txt", 10), {}, kOutside},
      {"out_file_abs", {}, kOutside},
      {"out_file_rel", {}, kOutside},
      {"out_dir_abs", {}, kOutside},
      {"out_dir_rel/secret.txt", {}, kOutside},
      {"to_sibling", {}, kOutside},  // the root /…/a and a target under /…/ab
      {"missing.txt", {}, kNotFound},
      {"loop1", {}, kIoRefused},
      {long_name, {}, kIoRefused},
  };
  ProjectRoot root = t.project();
  for (const Case& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    auto r = root.resolve(c.path);
    // The root is compared on its own because joining an empty path would append a separator, and
    // /x/ is not equal to /x as a path.
    if (c.inside) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.inside->empty() ? t.root() : t.root() / *c.inside);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// The result keeps dots, double slashes and missing names as given, yet `..`, absolute paths and
// NUL bytes are still refused.
TEST_F(ProjectRootTest, LexicalPathJoinsAsWrittenWithoutTouchingFiles) {
  ProjectRoot root = t.project();
  struct Case {
    std::string path;
    std::optional<std::string> joined;  // nothing: refused as outside
  };
  const std::string r = t.root().string();
  const Case cases[] = {
      {"", r + "/"},
      {"./a//b", r + "/./a//b"},
      {"missing/file", r + "/missing/file"},
      {"out_dir_abs/secret.txt", r + "/out_dir_abs/secret.txt"},  // a link is not followed
      {"a/../b", {}},
      {"..", {}},
      {"/x", {}},
      {std::string("a\0b", 3), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path: " + c.path);
    auto j = root.lexical_path(c.path);
    if (c.joined) {
      ASSERT_TRUE(j.has_value());
      // Compared as strings because path equality ignores repeated separators: a//b and a/b would
      // count as equal.
      EXPECT_EQ(j->string(), *c.joined);
    } else {
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error(), kOutside);
    }
  }
}

// /p/ab shares its first characters with /p/a, but its second component differs, so it is outside.
// The root counts as inside itself; its parent does not.
TEST(ProjectRootContains, ComparesWholeComponents) {
  ProjectRoot root("/p/a", "id");
  EXPECT_TRUE(root.contains("/p/a"));
  EXPECT_TRUE(root.contains("/p/a/x/y"));
  EXPECT_FALSE(root.contains("/p/ab"));
  EXPECT_FALSE(root.contains("/p/ab/x"));
  EXPECT_FALSE(root.contains("/p"));
  EXPECT_FALSE(root.contains("/q/a"));
}

TEST(WorkspaceServiceErrorIo, MapsTheErrorKind) {
  struct Case {
    int err;
    WorkspaceServiceError expected;
  };
  const WorkspaceServiceError denied{WorkspaceErrorCode::PermissionDenied, "permission denied",
                                     false};
  // Apart from the not-found and permission cases, the message is the same and the flag tells them
  // apart: EIO, EMFILE and EAGAIN may pass on a retry, while ENAMETOOLONG, ELOOP and ENOTDIR
  // depend on the path itself.
  const Case cases[] = {{ENOENT, kNotFound},        {EACCES, denied},    {EPERM, denied},
                        {ENAMETOOLONG, kIoRefused}, {EIO, kIoFailed},    {ELOOP, kIoRefused},
                        {ENOTDIR, kIoRefused},      {EMFILE, kIoFailed}, {EAGAIN, kIoFailed}};
  for (const Case& c : cases) EXPECT_EQ(WorkspaceServiceError::io(c.err), c.expected) << c.err;

  // Errors of the PTY layer carry their errno.
  EXPECT_EQ(WorkspaceServiceError::io_from(base::os_error(EACCES)), denied);
  // Adding context to an error must not lose its errno; an error without one falls back to the
  // retryable I/O failure.
  EXPECT_EQ(WorkspaceServiceError::io_from(base::os_error(ENOENT).context("write")), kNotFound);
  EXPECT_EQ(WorkspaceServiceError::io_from(base::Error("PTY writer already taken")), kIoFailed);

  // The errno decides, not the words: a reworded message keeps its kind, and a message that
  // merely reads like an os error carries none.
  EXPECT_EQ(
      WorkspaceServiceError::io_from(
          base::Error("the terminal refused the write").with_os_code(EACCES).context("write")),
      denied);
  EXPECT_EQ(WorkspaceServiceError::io_from(base::Error("quoted: Permission denied (os error 13)")),
            kIoFailed);
}

}  // namespace
}  // namespace velomink::workspace
