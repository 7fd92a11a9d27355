/*
 * Turns a request from the command line into a TargetCommand. from_command picks a path by the
 * shape of the built-in command: a shell is built in place, an agent goes through for_kind and a
 * tool through for_custom. On each path an absent project becomes the current directory, but the
 * directory is not checked there; resolve_project_directory is a separate call that does this.
 * Failures come back as base::Result errors, and the first one ends the work.
 */
#include "cli/command.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "base/os_error.hpp"
#include "base/program_path.hpp"
#include "cli/store_file.hpp"
#include "cli/try.hpp"

namespace velomink::cli {

ShellProgram default_shell() {
  const char* shell = std::getenv("SHELL");
  const char* path = std::getenv("PATH");
  // An unset SHELL is passed on as nullopt and an unset PATH as empty text, because building a
  // string_view from a null pointer is undefined.
  return {base::default_shell_program(shell ? std::optional<std::string_view>(shell) : std::nullopt,
                                      path ? path : ""),
          {}};
}

base::Status validate_session_kind(std::string_view kind) {
  // This check has to come first: front() on an empty view is undefined.
  if (kind.empty()) return base::fail("session kind cannot be empty");
  // Explicit ranges keep the answer independent of the locale, and they stay defined for negative
  // char values, unlike islower and isdigit.
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A non-ASCII first character fails here as well: its first byte is neither.
  if (!lower_or_digit(kind.front()))
    return base::fail("session kind must start with a lowercase letter or digit");
  if (kind.size() > 32) return base::fail("session kind must be at most 32 bytes");
  // The first character has passed the stricter test already, so "a-" is accepted while "-a" was
  // refused above.
  for (char c : kind.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_')
      return base::fail("session kind contains unsupported characters");
  }
  return {};
}

base::Result<std::filesystem::path> current_directory() {
  // The error_code overload reports a failure, such as a current directory that has been deleted,
  // as a value instead of an exception.
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(base::os_error(ec.value()));
  return dir;
}

base::Result<std::filesystem::path> resolve_project_directory(
    const std::filesystem::path& project) {
  // An empty path stands for the current directory; stat on "" would fail with ENOENT and report
  // the project as missing.
  const std::filesystem::path given = project.empty() ? std::filesystem::path(".") : project;
  const std::string shown = store_file::display(given);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) {
    // errno is copied at once, since building the messages below allocates and may change it.
    const int err = errno;
    // ENOTDIR means that a component before the last is not a directory, as in "notes.txt/src", so
    // the project cannot exist either. Other errors, such as a lack of permission, keep the
    // system's own text.
    if (err == ENOENT || err == ENOTDIR)
      return base::fail("project directory does not exist: " + shown);
    return std::unexpected(
        base::os_error(err).context("failed to read project directory " + shown));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("project path is not a directory: " + shown);
  // realpath requires a buffer of at least PATH_MAX bytes when the caller supplies one.
  char resolved[PATH_MAX];
  // This can fail even after the stat above succeeded, for example when the directory is removed
  // in between.
  if (::realpath(given.c_str(), resolved) == nullptr)
    return std::unexpected(
        base::os_error(errno).context("failed to resolve project directory " + shown));
  return std::filesystem::path(resolved);
}

namespace {

// "shell, claude, codex, opencode, gemini or aider": the kinds `for_kind` knows.
std::string builtin_kind_list() {
  std::vector<std::string_view> kinds;
  for (const args::BuiltinCommand& row : args::kBuiltinCommands)
    if (row.has_session_kind()) kinds.push_back(row.name);
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The last separator differs: three kinds a, b and c give "a, b or c", since i + 1 equals 3 at
    // c. A single kind gets no separator.
    if (i > 0) out += i + 1 == kinds.size() ? " or " : ", ";
    out += kinds[i];
  }
  return out;
}

base::Result<std::filesystem::path> settle_project(std::optional<std::filesystem::path> project) {
  // Only an absent project falls back; a path that was given, even an empty one, is passed on
  // unchanged.
  if (project) return std::move(*project);
  return current_directory();
}

}  // namespace

base::Result<TargetCommand> TargetCommand::for_kind(std::string_view kind,
                                                    std::optional<std::filesystem::path> project,
                                                    std::optional<std::string> relay) {
  auto dir = CLI_TRY(settle_project(std::move(project)));
  const args::BuiltinCommand* row = args::find_builtin_kind(kind);
  if (!row)
    return base::fail("unknown tool kind `" + std::string(kind) + "`; use " + builtin_kind_list());
  TargetCommand t;
  if (row->shape == args::CommandShape::Shell) {
    auto shell = default_shell();
    t.program = std::move(shell.program);
    t.args = std::move(shell.args);
  } else {
    // A row without a program of its own runs the program that has the same name as the command.
    t.program = std::string(row->program.empty() ? row->name : row->program);
    t.args.assign(row->program_args.begin(), row->program_args.end());
  }
  t.kind = std::string(kind);
  t.project = std::move(dir);
  t.relay = std::move(relay);
  return t;
}

base::Result<TargetCommand> TargetCommand::for_custom(std::string_view name, std::string program,
                                                      std::vector<std::string> args,
                                                      std::optional<std::filesystem::path> project,
                                                      std::optional<std::string> relay) {
  auto dir = CLI_TRY(settle_project(std::move(project)));
  // A custom name comes from outside the built-in table, so it must pass the kind rule here before
  // it becomes the session kind.
  if (auto ok = validate_session_kind(name); !ok)
    return std::unexpected(
        std::move(ok).error().context("invalid session kind `" + std::string(name) + "`"));
  return TargetCommand{std::move(program), std::move(args), std::string(name), std::move(dir),
                       std::move(relay)};
}

base::Result<TargetCommand> TargetCommand::from_command(const args::Command& command) {
  switch (args::builtin_command(command.kind).shape) {
    case args::CommandShape::Shell: {
      const auto& a = command.get<args::ShellArgs>();
      auto dir = CLI_TRY(settle_project(a.project));
      // A given command replaces the default shell and is one program name without arguments:
      // "bash -l" stays a single string and is not split at the space.
      ShellProgram shell = a.cmd ? ShellProgram{*a.cmd, {}} : default_shell();
      return TargetCommand{std::move(shell.program), std::move(shell.args),
                           std::string(args::command_name(command.kind)), std::move(dir), a.relay};
    }
    case args::CommandShape::Agent: {
      const auto& a = command.get<args::AgentArgs>();
      return for_kind(args::command_name(command.kind), a.project, a.relay);
    }
    case args::CommandShape::Tool: {
      const auto& a = command.get<args::ToolArgs>();
      return for_custom(a.name, a.cmd, a.args, a.project, a.relay);
    }
    default:
      return base::fail("recent commands do not map directly to a target command");
  }
}

}  // namespace velomink::cli
