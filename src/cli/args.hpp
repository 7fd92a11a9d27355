#pragma once
// The command line: the records a parsed command line is delivered in, the table of built-in
// commands, the localised command tree made from it, and the parser itself.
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
#include "cli/session_kind.hpp"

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

// --- the built-in commands ---

enum class ArgAction : std::uint8_t { Set, SetTrue, Append, Help, Version };
enum class ValueType : std::uint8_t { Text, Path };

// A text in both languages.
struct Text {
  std::string_view en = {};
  std::string_view zh = {};
  [[nodiscard]] constexpr std::string_view in(i18n::CliLanguage lang) const {
    return lang == i18n::CliLanguage::Chinese ? zh : en;
  }
};

// One argument of a built-in command, as declared; the command tree is made from these.
struct ArgSpec {
  std::string_view id = {};
  std::string_view long_name = {};  // without "--"; empty for a positional argument
  std::string_view value_name = {};
  ArgAction action = ArgAction::Set;
  ValueType value_type = ValueType::Text;
  bool required = false;
  bool last = false;  // positional that takes every argument after "--"
  std::optional<std::string_view> default_value = std::nullopt;
  Text help = {};
};

// Which record a command line is delivered in, and so how the program runs it.
enum class CommandShape : std::uint8_t {
  Shell,
  Agent,
  Tool,
  Tui,
  Qr,
  Recent,
  Run,
  Forget,
  Config,
  Update,
};

struct BuiltinCommand {
  std::string_view name = {};
  Text about = {};
  CommandShape shape = CommandShape::Tui;
  std::span<const ArgSpec> args = {};
  // Agents: the program started (the command's name when empty) and its arguments.
  std::string_view program = {};
  std::span<const std::string_view> program_args = {};
  // Offered in the launcher's tool list under this label when there is one, in the order of
  // `launcher_place`.
  std::string_view launcher_label = {};
  std::uint8_t launcher_place = 0;
  // What the session it starts does differently (shell and agents only).
  SessionKindRules rules = {};

  // Shell and the agents start a session whose kind is the command's name; `tool` starts one
  // whose kind is the tool's own name; the other commands start none of their own.
  [[nodiscard]] constexpr bool has_session_kind() const {
    return shape == CommandShape::Shell || shape == CommandShape::Agent;
  }
  [[nodiscard]] constexpr std::string_view session_kind() const {
    return has_session_kind() ? name : std::string_view{};
  }
  [[nodiscard]] constexpr bool is_agent() const { return shape == CommandShape::Agent; }
};

inline constexpr Text kProjectHelp = {"Working directory for the child process.",
                                      "子进程的项目目录。"};
inline constexpr Text kRelayHelp = {"Relay websocket URL for secure app pairing.",
                                    "用于安全 app 配对的中继 WebSocket URL。"};
inline constexpr Text kSelectorHelp = {"Recent session number or id.", "最近会话编号或 ID。"};

inline constexpr ArgSpec kProjectArg = {.id = "project",
                                        .long_name = "project",
                                        .value_name = "PROJECT",
                                        .value_type = ValueType::Path,
                                        .help = kProjectHelp};
inline constexpr ArgSpec kRelayArg = {
    .id = "relay", .long_name = "relay", .value_name = "RELAY", .help = kRelayHelp};

inline constexpr ArgSpec kShellArgs[] = {
    {.id = "cmd",
     .long_name = "cmd",
     .value_name = "CMD",
     .help =
         {"Shell program to run. Defaults to PowerShell on Windows, or $SHELL/zsh/sh elsewhere.",
          "要运行的 shell 程序。Windows 默认 PowerShell，其他平台默认 $SHELL/zsh/sh。"}},
    kProjectArg,
    kRelayArg,
};
inline constexpr ArgSpec kAgentArgs[] = {kProjectArg, kRelayArg};
inline constexpr ArgSpec kToolArgs[] = {
    {.id = "name",
     .value_name = "NAME",
     .required = true,
     .help = {"Stable tool id shown in the app and recent list, for tools without a built-in "
              "subcommand.",
              "显示在 app 和最近列表中的稳定工具 ID，用于没有内置子命令的工具。"}},
    {.id = "cmd",
     .long_name = "cmd",
     .value_name = "CMD",
     .required = true,
     .help = {"Program to run for this tool session.", "这个工具会话要运行的程序。"}},
    kProjectArg,
    kRelayArg,
    {.id = "args",
     .value_name = "ARGS",
     .action = ArgAction::Append,
     .last = true,
     .help = {"Arguments passed to the tool program after `--`.", "`--` 后传递给工具程序的参数。"}},
};
inline constexpr ArgSpec kQrArgs[] = {
    {.id = "project",
     .long_name = "project",
     .value_name = "PROJECT",
     .value_type = ValueType::Path,
     .help = {"Project directory whose pairing session should be shown. Defaults to the current "
              "directory.",
              "要显示配对会话的项目目录。默认使用当前目录。"}},
    {.id = "kind",
     .long_name = "kind",
     .value_name = "KIND",
     .default_value = "shell",
     .help = {"Session kind to show, for example codex, claude, opencode, gemini, aider or shell.",
              "要显示的会话类型，例如 codex、claude、opencode、gemini、aider 或 shell。"}},
    {.id = "png",
     .long_name = "png",
     .action = ArgAction::SetTrue,
     .help = {"Also write the QR to a room-scoped PNG under `.velomink/pairing/`.",
              "同时把二维码写入 `.velomink/pairing/` 下按房间区分的 PNG。"}},
};
inline constexpr ArgSpec kSelectorArgs[] = {
    {.id = "selector", .value_name = "SELECTOR", .required = true, .help = kSelectorHelp},
};
inline constexpr ArgSpec kConfigArgs[] = {
    {.id = "path",
     .long_name = "path",
     .action = ArgAction::SetTrue,
     .help = {"Print only the config file path (useful for scripting/editing).",
              "只打印配置文件路径（便于脚本或编辑）。"}},
};
inline constexpr ArgSpec kUpdateArgs[] = {
    {.id = "manifest_url",
     .long_name = "manifest-url",
     .value_name = "MANIFEST_URL",
     .default_value = kDefaultUpdateManifestUrl,
     .help = {"CLI update manifest URL.", "CLI 升级清单 URL。"}},
    {.id = "download_only",
     .long_name = "download-only",
     .action = ArgAction::SetTrue,
     .help = {"Download and verify the update without replacing the current executable.",
              "只下载并校验升级文件，不替换当前可执行文件。"}},
};

// Codex draws inline, so that the local terminal keeps its scrollback.
inline constexpr std::string_view kCodexProgramArgs[] = {"--no-alt-screen"};

// The built-in commands in the order of the help listing. A new agent is one row here.
inline constexpr BuiltinCommand kBuiltinCommands[] = {
    {.name = "shell",
     .about = {"Start a local shell in a PTY.", "在 PTY 中启动本地 shell。"},
     .shape = CommandShape::Shell,
     .args = kShellArgs,
     .launcher_label = "Shell",
     .launcher_place = 0,
     .rules = {.clear_on_clamp = false}},
    {.name = "claude",
     .about = {"Start Claude Code in a PTY.", "在 PTY 中启动 Claude Code。"},
     .shape = CommandShape::Agent,
     .args = kAgentArgs,
     .launcher_label = "Claude Code",
     .launcher_place = 2,
     .rules = {.ctrl_c = CtrlCRule::FirstPress}},
    {.name = "codex",
     .about = {"Start Codex in a PTY.", "在 PTY 中启动 Codex。"},
     .shape = CommandShape::Agent,
     .args = kAgentArgs,
     .program_args = kCodexProgramArgs,
     .launcher_label = "Codex",
     .launcher_place = 1,
     .rules = {.min_remote_cols = 53,
               .light_palette = true,
               .startup_resize_kick = false,
               .codex_like = true,
               .normalise_welcome_card = true}},
    {.name = "opencode",
     .about = {"Start OpenCode in a PTY.", "在 PTY 中启动 OpenCode。"},
     .shape = CommandShape::Agent,
     .args = kAgentArgs,
     .launcher_label = "OpenCode",
     .launcher_place = 3,
     .rules = {.wheel_rewrite = true, .codex_like = true}},
    {.name = "gemini",
     .about = {"Start Gemini CLI in a PTY.", "在 PTY 中启动 Gemini CLI。"},
     .shape = CommandShape::Agent,
     .args = kAgentArgs,
     .launcher_label = "Gemini CLI",
     .launcher_place = 4},
    {.name = "aider",
     .about = {"Start Aider in a PTY.", "在 PTY 中启动 Aider。"},
     .shape = CommandShape::Agent,
     .args = kAgentArgs,
     .launcher_label = "Aider",
     .launcher_place = 5},
    {.name = "tool",
     .about = {"Start any command as a named tool session in a PTY.",
               "启动任意命令作为具名工具会话。"},
     .shape = CommandShape::Tool,
     .args = kToolArgs},
    {.name = "tui",
     .about = {"Launch the interactive TUI to pick and start a tool.",
               "启动交互式 TUI，用于选择并启动工具。"},
     .shape = CommandShape::Tui},
    {.name = "qr",
     .about = {"Re-display the pairing QR/URL for an existing session.",
               "重新显示已有会话的配对二维码/URL。"},
     .shape = CommandShape::Qr,
     .args = kQrArgs},
    {.name = "recent",
     .about = {"List previously used relay sessions.", "列出之前使用过的 relay 会话。"},
     .shape = CommandShape::Recent},
    {.name = "run",
     .about = {"Run a previously used relay session by number or id.",
               "按编号或 ID 运行之前使用过的 relay 会话。"},
     .shape = CommandShape::Run,
     .args = kSelectorArgs},
    {.name = "forget",
     .about = {"Remove a previously used relay session by number or id.",
               "按编号或 ID 删除之前使用过的 relay 会话。"},
     .shape = CommandShape::Forget,
     .args = kSelectorArgs},
    {.name = "config",
     .about = {"Show the launcher config file path and its current contents.",
               "显示启动器配置文件路径及当前内容。"},
     .shape = CommandShape::Config,
     .args = kConfigArgs},
    {.name = "update",
     .about = {"Check for a Velomink CLI update and download it.",
               "检查并下载 Velomink CLI 升级。"},
     .shape = CommandShape::Update,
     .args = kUpdateArgs},
};

consteval std::uint8_t command_index(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kBuiltinCommands); ++i)
    if (kBuiltinCommands[i].name == name) return static_cast<std::uint8_t>(i);
  throw "no built-in command has this name";  // a compile error where it is reached
}

// A built-in command: the index of its row. These names are for the code that handles one
// command by name; a row needs none.
enum class CommandKind : std::uint8_t {
  Shell = command_index("shell"),
  Claude = command_index("claude"),
  Codex = command_index("codex"),
  OpenCode = command_index("opencode"),
  Gemini = command_index("gemini"),
  Aider = command_index("aider"),
  Tool = command_index("tool"),
  Tui = command_index("tui"),
  Qr = command_index("qr"),
  Recent = command_index("recent"),
  Run = command_index("run"),
  Forget = command_index("forget"),
  Config = command_index("config"),
  Update = command_index("update"),
};

constexpr const BuiltinCommand& builtin_command(CommandKind kind) {
  return kBuiltinCommands[static_cast<std::size_t>(kind)];
}
std::string_view command_name(CommandKind kind);
// The shell or agent row whose session kind is `kind` (byte for byte), or nothing.
const BuiltinCommand* find_builtin_kind(std::string_view kind);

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

  ArgDef& arg(std::string_view id);               // the argument must exist
  CommandDef& subcommand(std::string_view name);  // the subcommand must exist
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
