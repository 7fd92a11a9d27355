/*
 * Checks how a program name is looked up in a search path, using a scratch directory with one
 * executable and one plain file.
 */
#include "base/program_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velomink::base {
namespace {

namespace fs = std::filesystem;

TEST(ResolveProgram, SkipsRelativeEntries) {
  auto dir = fs::temp_directory_path() / ("vm-base-path-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto tool = dir / "vm-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::ofstream(dir / "vm-plain") << "not executable\n";
  // The missing directory and the empty entry before the match do not end the search.
  EXPECT_EQ(resolve_program("vm-tool", "/nonexistent::" + dir.string()).value(), tool);
  EXPECT_FALSE(resolve_program("vm-plain", dir.string()));
  // A name with a slash comes back as given, although no such file was made.
  EXPECT_EQ(resolve_program("./rel/x", "").value(), fs::path("./rel/x"));
  // The working directory must hold the tool, or the refusal would prove nothing. It belongs to
  // the whole process, so it is restored before the directory is removed.
  auto cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_FALSE(resolve_program("vm-tool", ".:"));  // relative and empty entries are skipped
  fs::current_path(cwd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velomink::base
