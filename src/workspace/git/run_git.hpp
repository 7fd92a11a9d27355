#pragma once
// Starting `git` and reading what it printed, and turning a failed run into a workspace error.
//
// `git` is looked up on the absolute entries of PATH only, runs in a session of its own with
// the project root as working directory, GIT_TERMINAL_PROMPT=0, GCM_INTERACTIVE=Never and
// LC_ALL=C, without the variables that would pick another repository (those `git rev-parse
// --local-env-vars` lists), and standard input /dev/null (or a pipe fed with the caller's
// bytes). Standard input, output and error are pumped together, so a child that writes much
// while it still reads cannot deadlock against us. A run is over once git has exited and what
// it wrote is read, whatever its hooks left running.
//
// A run that only reads starts no program that the repository's own configuration names: a
// project may come from anyone's archive, and opening its Git tab must not run their code.
// Changing runs keep git's behaviour (their hooks and filters are part of what they do).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workspace/git/children.hpp"
#include "workspace/service_error.hpp"

namespace velomink::workspace::git {

// Whether a run only reads the repository or changes it.
enum class GitAccess : std::uint8_t { Read, Change };

// What a git child is started with beyond the fixed environment above.
struct GitInvocation {
  std::vector<std::string> args;
  // Configuration given to the child through GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n> and
  // GIT_CONFIG_VALUE_<n> (keys pass as they are: a subsection may hold any character but a
  // line break).
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::pair<std::string, std::string>> env;
};

// What a read must switch off beyond the fixed switches, from the repository's configuration.
struct ReadOnlyConfig {
  // The filter drivers that the project's repository-local configuration and the own
  // configuration of its submodules define.
  std::vector<std::string> filter_drivers;
  // The configuration asks for submodule changes as diffs of their own (diff.submodule=diff).
  bool short_submodule_diffs = false;
};

// The invocation of a run that only reads: GIT_OPTIONAL_LOCKS=0 (no index refresh, so no
// index hook), core.fsmonitor=false, no hooks, no signature check, no external diff and no
// textconv for the commands that show diffs, and every filter driver of `config` switched off.
// These reach the git children that work in submodules too. A submodule's changes are shown
// as its commits when the configuration asks for diffs of their own (a child in the submodule
// would make those, with the submodule's drivers). The user's global and system configuration
// still apply otherwise.
GitInvocation read_only_invocation(const std::vector<std::string>& args,
                                   const ReadOnlyConfig& config);
// The filter driver names that `git config --list --show-scope -z` printed for the local and
// worktree scopes, each once.
std::vector<std::string> local_filter_drivers(std::string_view config_listing);
// The paths of the gitlinks (submodules) that `git ls-files -z --stage` printed.
std::vector<std::string_view> gitlink_paths(std::string_view listing);

// Which bytes of a run's standard output are kept: those from `skip` on, `keep` of them and
// at most one read more. Once more than `keep` have come, git is stopped (its group killed).
struct OutputWindow {
  std::uint64_t skip = 0;
  std::size_t keep = 0;
};

struct GitRun {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // raw bytes (with a window, only the window's)
  std::string err;      // raw bytes
  // The window was full and git was stopped: more output followed, and the wait status is
  // that of the kill, not git's own.
  bool out_cut = false;

  [[nodiscard]] bool success() const;
  // The exit code, or nullopt when the child was ended by a signal.
  [[nodiscard]] std::optional<int> exit_code() const;
};

// Runs git with `args` in `root`, read-only as read_only_invocation says for GitAccess::Read,
// with the drivers of the project's repository and of its submodules (found recursively) as
// git itself lists their configuration.
// A start failure is an error; a non-zero exit is not. With `children`, the child is known
// there while it runs, and none starts once they were ended (the start then fails as
// "workspace I/O failed").
WsResult<GitRun> run_git(const std::filesystem::path& root, const std::vector<std::string>& args,
                         GitAccess access, GitChildren* children = nullptr);
// As run_git, with `input` written to the child's standard input. A write that fails (git
// stopped reading) is the error WorkspaceServiceError::io maps, after the child was reaped.
WsResult<GitRun> run_git_with_input(const std::filesystem::path& root,
                                    const std::vector<std::string>& args, std::string_view input,
                                    GitAccess access, GitChildren* children = nullptr);

// As run_git, keeping only `window` of standard output.
WsResult<GitRun> run_git_window(const std::filesystem::path& root,
                                const std::vector<std::string>& args, OutputWindow window,
                                GitAccess access, GitChildren* children = nullptr);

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
