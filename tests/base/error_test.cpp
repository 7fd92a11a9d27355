/*
 * Checks how an Error collects context, how it prints, and what it carries besides text. Each call
 * to context puts a new outermost message in front of the earlier ones; chain returns them
 * outermost first, while report and one_line format them for people. Result functions pass
 * failures up through the same wrapping. The OS code and the kind travel with the error and are
 * not read back from its message.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace velomink::base {
namespace {

TEST(ErrorReport, FormatsChainsOfEveryLength) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string report;
  } cases[] = {
      {{"boom"}, "Error: boom\n"},
      {{"outer", "inner"}, "Error: outer\n\nCaused by:\n    inner\n"},
      {{"a", "b", "c"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
      {{"a", "two\nlines"}, "Error: a\n\nCaused by:\n    two\n    lines\n"},
      {{"a", "b", "x\ny"}, "Error: a\n\nCaused by:\n    0: b\n    1: x\n       y\n"},
      // What a message quotes from outside cannot drive the terminal it is printed on.
      {{"failed to decode relay frame",
        "unknown variant `\x1b]0;T\x07\xc2\x9b"
        "2J`"},
       "Error: failed to decode relay frame\n\nCaused by:\n    unknown variant `]0;T2J`\n"},
      {{"at pr\x1b]2;E\x07oj\r", "x\n\ty"}, "Error: at pr]2;Eoj\n\nCaused by:\n    x\n    y\n"},
  };
  for (const auto& c : cases) {
    // Errors grow from the inside out, so the innermost message is built first and the rest are
    // added in reverse. For a, b, c that is Error("c"), then context("b"), then context("a").
    Error e(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = std::move(e).context(*it);
    EXPECT_EQ(e.report(), c.report);
    // The chain keeps the messages as they were given, escape bytes included; control characters
    // are removed only when the text is formatted.
    EXPECT_EQ(e.chain(), c.chain);
  }
  const Error quoted =
      Error("unknown variant `\x1b[31mRED\xc2\x9b`").context("failed to decode relay frame");
  EXPECT_EQ(quoted.one_line(), "failed to decode relay frame: unknown variant `[31mRED`");
}

TEST(ErrorReport, ElevenCausesAlignNumbers) {
  Error e("c10");
  // Counting down makes c0 the cause nearest to the top, so each cause's number in the report
  // equals the number in its name.
  for (int i = 9; i >= 0; --i) e = e.context("c" + std::to_string(i));
  e = e.context("top");
  auto r = e.report();
  // Numbers are right-aligned in five columns: four spaces before 0, three before 10.
  EXPECT_NE(r.find("\n    0: c0\n"), std::string::npos);
  EXPECT_NE(r.find("\n   10: c10\n"), std::string::npos);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure VM_TRY leaves the function with the wrapped error, so x exists only for a positive
  // v.
  int x = VM_TRY(context(parse_positive(v), "while doubling"));
  return x * 2;
}

TEST(ResultContext, WrapsOnlyFailures) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "while doubling");
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"not positive"});
  EXPECT_EQ(r.error().one_line(), "while doubling: not positive");
}

// What callers branch on survives every way of wrapping; the text stays as people read it.
TEST(ErrorValues, SurviveContext) {
  const Error os = os_error(ENOENT);
  EXPECT_EQ(os.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.os_code(), ENOENT);
  // context is called on a const object here and on a temporary below; the code must survive both.
  EXPECT_EQ(os.context("open").os_code(), ENOENT);
  EXPECT_EQ(Error(os).context("open").context("load").os_code(), ENOENT);

  const Error unsendable = Error("too big").with_kind(ErrorKind::Unsendable);
  EXPECT_EQ(unsendable.context("seal").kind(), ErrorKind::Unsendable);
  EXPECT_EQ(Error(unsendable).context("seal").kind(), ErrorKind::Unsendable);

  // The same words typed by hand carry no OS code, so the two errors differ although their
  // messages match.
  const Error plain("No such file or directory (os error 2)");
  EXPECT_EQ(plain.os_code(), 0);
  EXPECT_EQ(plain.kind(), ErrorKind::Unspecified);
  EXPECT_NE(plain, os);
}

}  // namespace
}  // namespace velomink::base
