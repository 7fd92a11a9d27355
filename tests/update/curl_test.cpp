// The curl invocation and the fetch of a text body.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.hpp"
#include "update/curl.hpp"

namespace velomink::update {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The arguments are compared in order and in full. Of these, --fail turns an HTTP error status
// into a failing exit, while --silent with --show-error drops the progress meter but keeps the
// error text that the failure messages quote.
TEST(Curl, CommandLine) {
  EXPECT_EQ(curl_command("https://h/cli.json", 30),
            (ProcessCommand{"curl",
                            {"--fail", "--location", "--silent", "--show-error", "--max-time", "30",
                             "https://h/cli.json"}}));
  // A "URL" that looks like an option is passed as a URL.
  EXPECT_EQ(curl_command("-o/tmp/x", 2).args,
            (std::vector<std::string>{"--fail", "--location", "--silent", "--show-error",
                                      "--max-time", "2", "--url", "-o/tmp/x"}));
}

// A pipe holds 64 KiB by default on Linux, and a child writing to a full one blocks. A parent that
// waited for the exit before reading, or read stderr to its end first, would hang here, so both
// streams have to be drained while the child runs.
TEST(Curl, CapturesBothStreamsInFull) {
  // More than a pipe holds on each stream at once.
  auto r = run_captured(
      {"sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 3"}});
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 200000u);
  // A failing exit is still a successful capture: the result holds a value, and the caller has to
  // look at the exit itself.
  EXPECT_EQ(r->exit.code, 3);
  EXPECT_FALSE(r->exit.success());

  // The shell kills itself, so there is no exit code to go by. The signal is recorded in a field
  // of its own, and success() must take it into account.
  auto killed = run_captured({"sh", {"-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit.signal, 9);
  EXPECT_FALSE(killed->exit.success());
}

TEST(Curl, FetchesBodiesAndReportsFailures) {
  testing::TempDir dir;
  testing::write_file(dir / "ok.json", "{\"a\": 1}\n");
  // The body comes back byte for byte, including its final newline.
  EXPECT_EQ(fetch_url_to_string_with_timeout(testing::file_url(dir / "ok.json"), 5),
            "{\"a\": 1}\n");

  const std::string missing = testing::file_url(dir / "missing.json");
  auto r = fetch_url_to_string_with_timeout(missing, 5);
  ASSERT_FALSE(r);
  // 37 is curl's exit code for a file it could not read. The text after the URL is what curl wrote
  // to stderr.
  EXPECT_THAT(r.error().message(), StartsWith("curl failed for " + missing + ": curl: (37)"));
  // curl ends its error line with a newline, which must be trimmed before the text goes into a
  // message.
  EXPECT_FALSE(r.error().message().ends_with("\n"));
}

// The body is read up to 1 MiB: one byte more, or a body of many megabytes, ends the transfer.
TEST(Curl, ManifestBodyIsReadUpToOneMebibyte) {
  testing::TempDir dir;
  testing::write_file(dir / "full.json", std::string(1u << 20, ' '));
  EXPECT_EQ(fetch_url_to_string_with_timeout(testing::file_url(dir / "full.json"), 5)->size(),
            1u << 20);
  // One byte past the limit, 1,048,577, and then 67,108,864 bytes. The first catches a bound that
  // is off by one, the second a body far larger than the limit.
  for (const std::size_t size : {(1u << 20) + 1, 64u << 20}) {
    testing::write_file(dir / "big.json", std::string(size, ' '));
    auto r = fetch_url_to_string_with_timeout(testing::file_url(dir / "big.json"), 30);
    ASSERT_FALSE(r) << size;
    // The transfer is ended early, but the message names the size and not a curl failure.
    EXPECT_EQ(r.error().message(), "update manifest is too large") << size;
  }
}

TEST(Curl, MissingCurlCannotBeStarted) {
  const char* old = std::getenv("PATH");
  // Copied, because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  // No assertion stands between the two setenv calls: a fatal one would return at once and leave
  // the changed PATH to the tests that follow.
  auto r = fetch_url_to_string_with_timeout("https://h/cli.json", 2);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  // Worded differently from "curl failed for", which is kept for a curl that ran and reported an
  // error. The system's reason follows as the second message.
  EXPECT_EQ(r.error().message(), "failed to run curl for https://h/cli.json");
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_THAT(r.error().chain()[1], HasSubstr("No such file"));
}

}  // namespace
}  // namespace velomink::update
