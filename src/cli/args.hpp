#pragma once
// The command line: the records a parsed command line is delivered in, the localised command
// tree they are parsed with, and the parser itself.
//
// The parser is table-driven: a CommandDef tree holds every subcommand and argument with its
// help texts (English or Chinese); one generic pass parses against it and renders help and
// errors from it. Rules: subcommand names match exactly; each option at most once, with its
// value as the next argument or after '='; flags take no value; `tool` takes its program's
// arguments after `--`; text values must be UTF-8, path values may be any bytes; help and
// version print and end with status 0, every other refusal ends with status 2.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/version.hpp"
#include "cli/i18n.hpp"

namespace velomink::cli::args {

inline constexpr std::string_view kVersion = base::kVersion;
inline constexpr std::string_view kDefaultUpdateManifestUrl =
    "https://updates.velomink.dev/update/cli.json";

struct ShellArgs {
  std::optional<std::string> cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const ShellArgs&) const = default;
};

struct AgentArgs {
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  bool operator==(const AgentArgs&) const = default;
};

struct ToolArgs {
  std::string name;
  std::string cmd;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> relay;
  std::vector<std::string> args;
  bool operator==(const ToolArgs&) const = default;
};

struct TuiArgs {
  bool operator==(const TuiArgs&) const = default;
};

struct QrArgs {
  std::optional<std::filesystem::path> project;
  std::string kind = "shell";
  bool png = false;
  bool operator==(const QrArgs&) const = default;
};

struct RecentArgs {
  bool operator==(const RecentArgs&) const = default;
};

struct RunArgs {
  std::string selector;
  bool operator==(const RunArgs&) const = default;
};

struct ForgetArgs {
  std::string selector;
  bool operator==(const ForgetArgs&) const = default;
};

struct ConfigArgs {
  bool path = false;
  bool operator==(const ConfigArgs&) const = default;
};

struct UpdateArgs {
  std::string manifest_url = std::string(kDefaultUpdateManifestUrl);
  bool download_only = false;
  bool operator==(const UpdateArgs&) const = default;
};

// The subcommands in the order of the help listing.
enum class CommandKind : std::uint8_t {
  Shell, Claude, Codex, OpenCode, Gemini, Aider, Tool, Tui, Qr, Recent, Run, Forget, Config, Update,
};
std::string_view command_name(CommandKind kind);

struct Command {
  using Args = std::variant<ShellArgs, AgentArgs, ToolArgs, TuiArgs, QrArgs, RecentArgs, RunArgs,
                            ForgetArgs, ConfigArgs, UpdateArgs>;
  CommandKind kind = CommandKind::Tui;
  Args args = TuiArgs{};

  template <class T>
  [[nodiscard]] const T& get() const {
    return std::get<T>(args);
  }
  bool operator==(const Command&) const = default;
};

// How the process ends instead of running a command: help or version (status 0, text for
// standard output) or a refused command line (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
  bool operator==(const ParseExit&) const = default;
};

// --- the command tree ---

enum class ArgAction : std::uint8_t { Set, SetTrue, Append, Help, Version };
enum class ValueType : std::uint8_t { Text, Path };

struct ArgDef {
  std::string id;
  std::string long_name;  // without "--"; empty for a positional argument
  char short_name = 0;
  std::string value_name;
  ArgAction action = ArgAction::Set;
  ValueType value_type = ValueType::Text;
  bool required = false;
  bool last = false;  // positional that takes every argument after "--"
  std::optional<std::string> default_value;
  std::string help;
  std::string heading;

  [[nodiscard]] bool positional() const { return long_name.empty(); }
};

struct CommandDef {
  std::string name;
  std::string version;  // root only
  std::string about;
  std::string after_help;
  std::optional<std::string> help_template;  // the parser's standard layout when absent
  std::string subcommand_heading;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;

  ArgDef& arg(std::string_view id);                // the argument must exist
  CommandDef& subcommand(std::string_view name);   // the subcommand must exist
  [[nodiscard]] const CommandDef* find_subcommand(std::string_view name) const;
};

// Per-command help settings: every argument under the options heading, then `--help`.
void localized_help_template(CommandDef& cmd, i18n::CliLanguage lang);
void localize_agent_command(CommandDef& cmd, i18n::CliLanguage lang, std::string_view english,
                            std::string_view chinese);

// The help page of `cmd`; `bin_path` is how usage names it ("velomink", "velomink shell").
std::string render_help(const CommandDef& cmd, std::string_view bin_path);
std::string render_usage(const CommandDef& cmd, std::string_view bin_path);

struct Cli {
  std::optional<Command> command;  // absent: the launcher
  bool operator==(const Cli&) const = default;

  static CommandDef command_for_language(i18n::CliLanguage lang);
  // Parses `argv` (argv[0] names the program; the others are raw bytes).
  static std::expected<Cli, ParseExit> parse_for_language(i18n::CliLanguage lang,
                                                          std::span<const std::string> argv);
};

}  // namespace velomink::cli::args
