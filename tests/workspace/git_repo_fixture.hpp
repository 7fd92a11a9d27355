/*
 * Builds throwaway git repositories by running shell commands and hands out services that work on
 * them. A Repo creates its directory, pins the environment before its first git command, and sends
 * its git calls through `sh`, which turns an unexpected non-zero exit into a test failure. A
 * TempDir owns a directory and removes it at the end, while a Repo removes nothing, so it normally
 * lives inside a TempDir that outlasts it. Arguments pass through a shell, so callers quote
 * variable values with `q`.
 */
#pragma once
// Test repositories made with the real `git` in temporary directories. The process
// environment is pinned once (no global or system config, fixed identities and dates), so the
// service's own git runs see the same settings as the fixture's.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/file_tree.hpp"
#include "workspace/git/git_service.hpp"

namespace velomink::protocol {
// GoogleTest finds `PrintTo` by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints.
inline void PrintTo(const GitChange& c, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(c.path) << ", "
      << (c.old_path ? ::testing::PrintToString(*c.old_path) : std::string("none")) << ", "
      << c.status << ", " << (c.staged ? "staged" : "unstaged") << "}";
}
}  // namespace velomink::protocol

namespace velomink::workspace {
inline void PrintTo(const WorkspaceServiceError& e, std::ostream* os) {
  *os << "{code " << static_cast<int>(e.code) << ", " << ::testing::PrintToString(e.message)
      << (e.retryable ? ", retryable}" : "}");
}
}  // namespace velomink::workspace

namespace velomink::workspace::git::testing {

namespace fs = std::filesystem;

inline void pin_git_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static, so the exit handler can use it without a capture. It is constructed before the
    // handler is registered, so the handler runs before the string is destroyed.
    static std::string home = [] {
      std::string t = (fs::temp_directory_path() / "velomink-git-home-XXXXXX").string();
      return std::string(::mkdtemp(t.data()));
    }();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(home, ec);
    });
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "ada@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Ada Tester", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "ada@example.test", 1);
    ::setenv("GIT_AUTHOR_DATE", "1700000000 +0000", 1);
    ::setenv("GIT_COMMITTER_DATE", "1700000000 +0000", 1);
    ::setenv("GIT_EDITOR", "true", 1);
    ::unsetenv("GIT_DIR");
    ::unsetenv("GIT_WORK_TREE");
  });
}

// Shell-quotes one argument.
inline std::string q(const std::string& s) {
  // Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command; returns its standard output. Fails the test on a non-zero exit unless
// `allow_fail`.
inline std::string sh(const std::string& cmd, bool allow_fail = false) {
  std::string out;
  // The redirection is appended to the text, so in a compound command such as "cd x && y" it
  // covers just the last part.
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // Also waits for the shell and reaps it. The value is a wait status, not the exit code: exit 1
  // shows as 256 on Linux.
  int rc = ::pclose(p);
  if (rc != 0 && !allow_fail) ADD_FAILURE() << "command failed (" << rc << "): " << cmd;
  return out;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velomink-git-XXXXXX").string();
    char* made = ::mkdtemp(t.data());
    // Resolves symbolic links in the temporary path. If `mkdtemp` fails, `canonical` throws for
    // the path that does not exist.
    path_ = fs::canonical(made != nullptr ? made : "/nonexistent");
  }
  ~TempDir() {
    // With an error code `remove_all` reports failure instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using test_support::Tree;
using test_support::tree_changes;
using test_support::tree_of;

// A repository (or a plain directory) with helpers to shape it.
class Repo {
 public:
  // Pass `init` = false for a plain directory or a clone target. The directory is created first
  // because `git -C` fails on a missing one.
  explicit Repo(const fs::path& dir, bool init = true) : dir_(dir) {
    pin_git_environment();
    fs::create_directories(dir_);
    if (init) git("init -q -b main");
  }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

  std::string git(const std::string& args, bool allow_fail = false) const {
    return sh("git -C " + q(dir_.string()) + " " + args, allow_fail);
  }
  void write(const std::string& rel, const std::string& content) const {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void commit_all(const std::string& message) const {
    git("add -A");
    git("commit -q --allow-empty -m " + q(message));
  }
  // The full hash; tests cut it to 7 characters to match summary lines.
  std::string head() const { return trimmed(git("rev-parse HEAD")); }

  GitService service(EventSink sink = {}) const { return service_at(dir_, std::move(sink)); }
  // `canonical` throws if `dir` does not exist, so create the directory first.
  static GitService service_at(const fs::path& dir, EventSink sink = {}) {
    return GitService(ProjectRoot(fs::canonical(dir), "test-project"), std::move(sink));
  }

 private:
  fs::path dir_;
};

}  // namespace velomink::workspace::git::testing
