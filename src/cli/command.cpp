#include "cli/command.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/os_error.hpp"
#include "base/program_path.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/try.hpp"

namespace velomink::cli {

ShellProgram default_shell() {
  if (const char* shell = std::getenv("SHELL"); shell && base::is_valid_utf8(shell)) {
    auto trimmed = base::trim_unicode_whitespace(shell);
    if (!trimmed.empty()) return {std::string(trimmed), {}};
  }
  const char* path = std::getenv("PATH");
  if (base::resolve_program("zsh", path ? path : "")) return {"zsh", {}};
  return {"sh", {}};
}

base::Status validate_session_kind(std::string_view kind) {
  if (kind.empty()) return base::fail("session kind cannot be empty");
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A non-ASCII first character fails here as well: its first byte is neither.
  if (!lower_or_digit(kind.front()))
    return base::fail("session kind must start with a lowercase letter or digit");
  if (kind.size() > 32) return base::fail("session kind must be at most 32 bytes");
  for (char c : kind.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_')
      return base::fail("session kind contains unsupported characters");
  }
  return {};
}

base::Result<std::filesystem::path> current_directory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(base::os_error(ec.value()));
  return dir;
}

namespace {

base::Result<std::filesystem::path> settle_project(std::optional<std::filesystem::path> project) {
  if (project) return std::move(*project);
  return current_directory();
}

}  // namespace

base::Result<TargetCommand> TargetCommand::for_kind(std::string_view kind,
                                                    std::optional<std::filesystem::path> project,
                                                    std::optional<std::string> relay) {
  auto dir = CLI_TRY(settle_project(std::move(project)));
  TargetCommand t;
  if (kind == "shell") {
    auto shell = default_shell();
    t.program = std::move(shell.program);
    t.args = std::move(shell.args);
  } else if (kind == "codex") {
    t.program = "codex";
    t.args = {"--no-alt-screen"};
  } else if (kind == "claude" || kind == "opencode" || kind == "gemini" || kind == "aider") {
    t.program = std::string(kind);
  } else {
    return base::fail("unknown tool kind `" + std::string(kind) +
                      "`; use shell, claude, codex, opencode, gemini or aider");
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
  if (auto ok = validate_session_kind(name); !ok)
    return std::unexpected(
        std::move(ok).error().context("invalid session kind `" + std::string(name) + "`"));
  return TargetCommand{std::move(program), std::move(args), std::string(name), std::move(dir),
                       std::move(relay)};
}

base::Result<TargetCommand> TargetCommand::from_command(const args::Command& command) {
  using args::CommandKind;
  switch (command.kind) {
    case CommandKind::Shell: {
      const auto& a = command.get<args::ShellArgs>();
      auto dir = CLI_TRY(settle_project(a.project));
      ShellProgram shell = a.cmd ? ShellProgram{*a.cmd, {}} : default_shell();
      return TargetCommand{std::move(shell.program), std::move(shell.args), "shell",
                           std::move(dir), a.relay};
    }
    case CommandKind::Claude:
    case CommandKind::Codex:
    case CommandKind::OpenCode:
    case CommandKind::Gemini:
    case CommandKind::Aider: {
      const auto& a = command.get<args::AgentArgs>();
      return for_kind(args::command_name(command.kind), a.project, a.relay);
    }
    case CommandKind::Tool: {
      const auto& a = command.get<args::ToolArgs>();
      return for_custom(a.name, a.cmd, a.args, a.project, a.relay);
    }
    default:
      return base::fail("recent commands do not map directly to a target command");
  }
}

}  // namespace velomink::cli
