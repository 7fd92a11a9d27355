#pragma once
// Starting `git` and reading what it printed, and turning a failed run into a workspace error.
//
// `git` is looked up on the absolute entries of PATH only, runs in a session of its own with
// the project root as working directory, GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=Never and
// LC_ALL=C, and standard input /dev/null (or a pipe fed with the caller's bytes). Standard
// input, output and error are pumped together, so a child that writes much while it still
// reads cannot deadlock against us.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/git/children.hpp"
#include "workspace/service_error.hpp"

namespace velomink::workspace::git {

struct GitRun {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // raw bytes
  std::string err;      // raw bytes

  [[nodiscard]] bool success() const;
  // The exit code, or nullopt when the child was ended by a signal.
  [[nodiscard]] std::optional<int> exit_code() const;
};

// Runs git with `args` in `root`. A start failure is an error; a non-zero exit is not. With
// `children`, the child is known there while it runs, and none starts once they were ended
// (the start then fails as "workspace I/O failed").
WsResult<GitRun> run_git(const std::filesystem::path& root, const std::vector<std::string>& args,
                         GitChildren* children = nullptr);
// As run_git, with `input` written to the child's standard input. A write that fails (git
// stopped reading) is the error WorkspaceServiceError::io maps, after the child was reaped.
WsResult<GitRun> run_git_with_input(const std::filesystem::path& root,
                                    const std::vector<std::string>& args, std::string_view input,
                                    GitChildren* children = nullptr);

// The error of a failed start, by the errno value.
WorkspaceServiceError spawn_error(int err);
// Nothing for a run that succeeded, else git's cleaned standard error (code conflict).
std::optional<WorkspaceServiceError> git_failure_error(const GitRun& run);
// The cleaned, trimmed, redacted and bounded message of a failed run's standard error.
std::string failure_message(std::string_view stderr_bytes);
// "scheme://user:pass@host" becomes "scheme://[redacted]@host".
std::string redact_url_credentials(std::string_view text);

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace velomink::workspace::git
