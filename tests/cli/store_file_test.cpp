#include "cli/store_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "cli/config.hpp"
#include "cli/recent_store.hpp"
#include "test_support.hpp"

namespace velomink::cli::store_file {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file system refuses the write half way through (the file-size limit is reached): the
// old file stays as it was and no temporary file is left behind.
TEST(AtomicWrite, FailureHalfWayLeavesTheOldFile) {
  TempDir dir;
  auto path = dir / "recent.json";
  write_file(path, "old contents\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file_atomically(path, std::string(100000, 'x'));
    _exit(!r && r.error().message().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail as arranged";
  EXPECT_EQ(read_file(path), "old contents\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recent.json"});
}

TEST(AtomicWrite, ReplacesTheFileWithTheGivenModeAndNeverFollowsALink) {
  TempDir dir;
  auto path = dir / "session.json";
  write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(path, "secret", 0600));
  EXPECT_EQ(read_file(path), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link at the target is replaced; what it pointed at is untouched.
  auto elsewhere = dir / "elsewhere";
  write_file(elsewhere, "keep");
  auto link = dir / "config.json";
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(write_file_atomically(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(read_file(elsewhere), "keep");

  auto missing_dir = write_file_atomically(dir / "no/such/file", "x");
  EXPECT_FALSE(missing_dir);
}

// Both stores are read only as regular files of at most 16 MiB: a FIFO without a writer, a
// link to an endless device and a file one MiB too large are read failures, found before the
// first byte is read; a file of exactly 16 MiB is read.
TEST(StoreReads, OnlyRegularFilesOfAtMostSixteenMebibytes) {
  TempDir dir;
  using Loader = std::function<base::Error(const fs::path&)>;
  const std::vector<std::pair<std::string, Loader>> loaders = {
      {"config", [](const fs::path& p) { return config::Config::load(p).error(); }},
      {"recent", [](const fs::path& p) { return recent_store::RecentStore::load(p).error(); }},
  };
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"17 MiB",
       [](const fs::path& p) {
         write_file(p, "");
         fs::resize_file(p, std::size_t{17} << 20);
       }},
  };
  for (const auto& [store, load] : loaders) {
    for (const auto& [kind, make] : kinds) {
      const fs::path path = dir / (store + ".json");
      fs::remove(path);
      make(path);
      const base::Error e = load(path);
      EXPECT_EQ(e.message(), "failed to read " + path.string()) << store << " as " << kind;
    }
  }
  const fs::path path = dir / "largest.json";
  write_file(path, "");
  fs::resize_file(path, kMaxStoreFileBytes);
  auto largest = read_text_file(path);
  ASSERT_TRUE(largest) << largest.error().debug_string();
  EXPECT_EQ((*largest)->size(), kMaxStoreFileBytes);
}

TEST(StrictJson, DuplicatesDepthAndTrailingText) {
  EXPECT_TRUE(parse_strict_json(R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 1}, {"k": 2}]})"));
  EXPECT_EQ(parse_strict_json(R"([{"k": 1, "k": 2}])").error().message(), "duplicate field `k`");
  EXPECT_EQ(parse_strict_json(R"({"a": {"x": 1}, "a": 2})").error().message(),
            "duplicate field `a`");
  EXPECT_TRUE(parse_strict_json(std::string(128, '[') + std::string(128, ']')));
  EXPECT_EQ(parse_strict_json(std::string(129, '[') + std::string(129, ']')).error().message(),
            "recursion limit exceeded");
  EXPECT_FALSE(parse_strict_json("{} {}"));
  EXPECT_FALSE(parse_strict_json("{\"a\": \"\\ud800\"}"));  // a lone surrogate
  EXPECT_TRUE(parse_strict_json(" {\"a\": 1}\n\t "));
}

TEST(StrictJson, FaultDescriptionsWithoutTheReadersTag) {
  struct Case {
    std::string text;
    std::string starts;  // the description's start
  } cases[] = {
      {"{} x", "line 1, column 4: syntax error"},
      {"[1,\n\n  ]", "line 3, column 3: syntax error"},
      {"", "line 1, column 1: syntax error"},
      {"[1e999]", "number overflow parsing '1e999'"},  // no position to tell
      {R"({"k": 1, "k": 2})", "duplicate field `k`"},  // our own messages stay as they are
      {std::string(129, '['), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict_json(c.text);
    ASSERT_FALSE(r) << c.text;
    const std::string d = json_fault_description(r.error().message());
    EXPECT_TRUE(d.starts_with(c.starts)) << c.text << ": " << d;
    EXPECT_EQ(d.find("json.exception"), std::string::npos) << d;
  }
}

}  // namespace
}  // namespace velomink::cli::store_file
