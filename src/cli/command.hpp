#pragma once
// What one session runs and where: the target command, its session kind and the rule every
// kind from the user or a file must pass (it keeps kinds safe inside file names).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/args.hpp"

namespace velomink::cli {

// The name of a built-in command that starts a session (shell or an agent) or a custom tool's
// name. Compared byte for byte; what it changes is `session_kind_rules`.
using SessionKind = std::string;

struct ShellProgram {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ShellProgram&) const = default;
};

// The shell for kind "shell": $SHELL trimmed when that is valid UTF-8 and not blank, else
// "zsh" when it is on PATH, else "sh". Never fails.
ShellProgram default_shell();

// Non-empty, at most 32 bytes, starting with 'a'-'z' or '0'-'9', then only 'a'-'z', '0'-'9',
// '-', '.' and '_'.
base::Status validate_session_kind(std::string_view kind);

struct TargetCommand {
  std::string program;  // never split into words
  std::vector<std::string> args;
  SessionKind kind;
  std::filesystem::path project;     // as given, or the current directory
  std::optional<std::string> relay;  // absent: a local-only run

  bool operator==(const TargetCommand&) const = default;

  static base::Result<TargetCommand> for_kind(std::string_view kind,
                                              std::optional<std::filesystem::path> project,
                                              std::optional<std::string> relay);
  static base::Result<TargetCommand> for_custom(std::string_view name, std::string program,
                                                std::vector<std::string> args,
                                                std::optional<std::filesystem::path> project,
                                                std::optional<std::string> relay);
  static base::Result<TargetCommand> from_command(const args::Command& command);
};

// The process's current directory, or the system's error.
base::Result<std::filesystem::path> current_directory();

// The directory a session runs in, as its real absolute path (symbolic links and "." and ".."
// resolved), so that it names the same directory from wherever it is used later. A project
// that does not exist is refused ("project directory does not exist: <path>") rather than
// created: a typing mistake must not leave files in a new, empty directory. A path that is
// there but is not a directory gives "project path is not a directory: <path>".
base::Result<std::filesystem::path> resolve_project_directory(const std::filesystem::path& project);

}  // namespace velomink::cli
