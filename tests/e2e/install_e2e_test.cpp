// The install rule: `cmake --install` puts a program under the prefix that runs on its own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/velomink_in_pty.hpp"

namespace velomink::e2e {
namespace {

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

// Runs a shell command and returns its standard output, with its exit status.
std::pair<int, std::string> capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Install, PutsARunningProgramIntoThePrefixsBin) {
  TempDir prefix;
  auto [code, log] = capture(quoted(VELOMINK_CMAKE) + " --install " + quoted(VELOMINK_BUILD_DIR) +
                             " --prefix " + quoted(prefix.path().string()) + " 2>&1");
  ASSERT_EQ(code, 0) << log;

  auto installed = prefix.path() / "bin" / "velomink";
  struct stat st {};
  ASSERT_EQ(::lstat(installed.c_str(), &st), 0) << log;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a copy, not a link into the build tree";
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  // The installed copy answers as the built program does.
  auto [built_code, built] = capture(quoted(VELOMINK_BIN) + " --version");
  auto [ran_code, ran] = capture(quoted(installed.string()) + " --version");
  ASSERT_EQ(built_code, 0);
  EXPECT_EQ(ran_code, 0);
  EXPECT_TRUE(ran.starts_with("velomink ")) << ran;
  EXPECT_EQ(ran, built);
}

}  // namespace
}  // namespace velomink::e2e
