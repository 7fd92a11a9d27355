/*
 * Turns raw program arguments into a Cli record, or into a ParseExit that says what to print and
 * with which status. The compile-time table of built-in commands is first copied into a CommandDef
 * tree, which then gets its texts, headings and the help and version options in the chosen
 * language. Parser walks the arguments once against that tree, switching from the root to a
 * subcommand when it meets one, and collects values and flags by argument id. After a check for
 * missing required arguments, those collections are converted into the record that the command's
 * shape calls for. Help pages and the usage line in errors are rendered from the same tree, so a
 * change to the table shows up in parsing and help alike.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <set>

#include "base/utf8.hpp"
#include "cli/text.hpp"

namespace velomink::cli::args {

using i18n::CliLanguage;

namespace {

// The count includes the row itself, so exactly 1 means unique. Lookups by name, such as
// find_subcommand and the row search in Parser::convert, stop at the first match, so a second row
// with the same name could never be reached.
static_assert(std::ranges::all_of(kBuiltinCommands,
                                  [](const BuiltinCommand& row) {
                                    return std::ranges::count(kBuiltinCommands, row.name,
                                                              &BuiltinCommand::name) == 1;
                                  }),
              "two built-in commands share a name");
static_assert(std::ranges::none_of(kBuiltinCommands,
                                   [](const BuiltinCommand& row) {
                                     return !row.launcher_label.empty() && !row.has_session_kind();
                                   }),
              "the launcher offers only commands that start a session of their kind");

// --- building the tree ---

ArgDef arg_def(const ArgSpec& spec) {
  // The owning strings are copies of the table's views. The help text and heading stay empty here,
  // because they depend on the language and are filled in by command_for_language.
  ArgDef a;
  a.id = std::string(spec.id);
  a.long_name = std::string(spec.long_name);
  a.value_name = std::string(spec.value_name);
  a.action = spec.action;
  a.value_type = spec.value_type;
  a.required = spec.required;
  a.last = spec.last;
  if (spec.default_value) a.default_value = std::string(*spec.default_value);
  return a;
}

// The structure of the command line, before any text is localised.
CommandDef command_tree() {
  CommandDef root;
  root.name = "velomink";
  root.version = std::string(kVersion);
  // Subcommands keep the order of the table, which is also the order in which render_all_args
  // lists them.
  for (const BuiltinCommand& row : kBuiltinCommands) {
    CommandDef c;
    c.name = std::string(row.name);
    for (const ArgSpec& spec : row.args) c.args.push_back(arg_def(spec));
    root.subcommands.push_back(std::move(c));
  }
  return root;
}

// --- localised texts ---

constexpr std::string_view kChineseTemplate =
    "{before-help}{name} {version}\n{about}\n\n用法: {usage}\n\n{all-args}{after-help}";
// Used by render_help when a command has no help_template of its own, which is how English is
// selected: only Chinese sets one. The Chinese layout spells out its usage label itself and so
// does without the usage-heading placeholder.
constexpr std::string_view kEnglishTemplate =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}";

constexpr std::string_view kRootAboutEn =
    "Remote controller for AI coding agents: mirror a terminal to your phone, end-to-end "
    "encrypted.";
constexpr std::string_view kRootAboutZh = "AI 编程助手的远程控制器：把终端端到端加密地镜像到手机。";

#define VM_RELAY_LAN "ws://192.168.1.20:8787"
#define VM_RELAY_LOOPBACK "ws://127.0.0.1:8787"
#define VM_RELAY_SECURE "wss://relay.example.com"
// A macro rather than a string_view, because the two help texts below join it to their own
// literals at compile time, and only adjacent literals can be joined that way.
#define VM_EXAMPLE_LINES                                                  \
  "  velomink shell --relay " VM_RELAY_LAN                                \
  "\n"                                                                    \
  "  velomink codex --relay " VM_RELAY_LAN                                \
  "\n"                                                                    \
  "  velomink claude --project /path/to/project --relay " VM_RELAY_SECURE \
  "\n"                                                                    \
  "  velomink opencode --relay " VM_RELAY_LOOPBACK                        \
  "\n"                                                                    \
  "  velomink gemini --relay " VM_RELAY_LOOPBACK                          \
  "\n"                                                                    \
  "  velomink aider --project /path/to/project --relay " VM_RELAY_SECURE  \
  "\n"                                                                    \
  "  velomink tool my-agent --cmd my-agent --relay " VM_RELAY_SECURE      \
  " -- --model flash\n"                                                   \
  "  velomink qr --project /path/to/project --kind codex\n"               \
  "  velomink update\n"                                                   \
  "\n"                                                                    \
  "Relay:\n"

constexpr std::string_view kAfterHelpEn =
    "Examples:\n" VM_EXAMPLE_LINES
    "  --relay starts relay mode and prints a pairing QR/code for the app.\n"
    "  Run `velomink <command> --help` for command-specific options.\n";
constexpr std::string_view kAfterHelpZh =
    "示例:\n" VM_EXAMPLE_LINES
    "  --relay 会启动 relay 模式，并为 app 打印配对二维码/链接。\n"
    "  运行 `velomink <command> --help` 查看具体命令选项。\n";

constexpr Text kOptionsHeading = {"Options", "选项"};
constexpr Text kArgumentsHeading = {"Arguments", "参数"};
constexpr Text kCommandsHeading = {"Commands", "命令"};

}  // namespace

std::string_view command_name(CommandKind kind) {
  return builtin_command(kind).name;
}

// Rows that start no session of their own kind are passed over, so "codex" finds its row while
// "tool" or "qr" gives nullptr, as does an unknown name. The result points into the constant table
// and stays valid for the whole run.
const BuiltinCommand* find_builtin_kind(std::string_view kind) {
  for (const BuiltinCommand& row : kBuiltinCommands)
    if (row.has_session_kind() && row.name == kind) return &row;
  return nullptr;
}

// The id must be one the command declares, spelled as in its ArgSpec ("manifest_url", not
// "manifest-url"). Only the assert checks this, and builds with NDEBUG leave it out. The reference
// points into args, so adding an argument afterwards may invalidate it.
ArgDef& CommandDef::arg(std::string_view id) {
  auto it = std::find_if(args.begin(), args.end(), [&](const ArgDef& a) { return a.id == id; });
  assert(it != args.end() && "the command tree lacks an argument it declares");
  return *it;
}

CommandDef& CommandDef::subcommand(std::string_view sub_name) {
  auto it = std::find_if(subcommands.begin(), subcommands.end(),
                         [&](const CommandDef& c) { return c.name == sub_name; });
  assert(it != subcommands.end() && "the command tree lacks a subcommand it declares");
  return *it;
}

// Unlike subcommand(), this takes names typed by the user, so a miss is an ordinary result and
// gives nullptr.
const CommandDef* CommandDef::find_subcommand(std::string_view sub_name) const {
  for (const auto& c : subcommands)
    if (c.name == sub_name) return &c;
  return nullptr;
}

void localized_help_template(CommandDef& cmd, CliLanguage lang) {
  const std::string heading(kOptionsHeading.in(lang));
  // This overwrites the heading of every argument present at the time, positional ones included.
  // Callers that want another heading must set it after this call, and arguments added later must
  // bring their own.
  for (auto& a : cmd.args) a.heading = heading;
  ArgDef help;
  help.id = "help";
  help.long_name = "help";
  help.short_name = 'h';
  help.action = ArgAction::Help;
  help.help = std::string(i18n::pick(lang, "Print help", "打印帮助"));
  help.heading = heading;
  // May reallocate args, so references obtained from arg() before this call must not be used after
  // it.
  cmd.args.push_back(std::move(help));
  if (lang == CliLanguage::Chinese) cmd.help_template = std::string(kChineseTemplate);
}

// The command must declare both "project" and "relay", since each is looked up through arg().
// Other arguments of an agent would get a heading here but no help text, so giving an agent row a
// new argument means extending this function too.
void localize_agent_command(CommandDef& cmd, CliLanguage lang, std::string_view english,
                            std::string_view chinese) {
  localized_help_template(cmd, lang);
  cmd.about = std::string(i18n::pick(lang, english, chinese));
  cmd.arg("project").help = std::string(kProjectHelp.in(lang));
  cmd.arg("relay").help = std::string(kRelayHelp.in(lang));
}

// Builds a fresh tree on each call and returns it by value, so trees for different languages share
// nothing. The steps are ordered: structure first, then the root's texts, then those of each
// subcommand.
CommandDef Cli::command_for_language(CliLanguage lang) {
  CommandDef root = command_tree();
  localized_help_template(root, lang);

  ArgDef version;
  version.id = "version";
  version.long_name = "version";
  version.short_name = 'V';
  version.action = ArgAction::Version;
  version.help = std::string(i18n::pick(lang, "Print version", "打印版本"));
  version.heading = std::string(kOptionsHeading.in(lang));
  // Added to the root alone, so `velomink -V` works while `velomink shell -V` is refused as an
  // unexpected argument. It comes after the call that sets headings, hence its own heading above.
  root.args.push_back(std::move(version));

  if (lang == CliLanguage::Chinese) root.help_template = std::string(kChineseTemplate);
  root.about = std::string(i18n::pick(lang, kRootAboutEn, kRootAboutZh));
  root.after_help = std::string(i18n::pick(lang, kAfterHelpEn, kAfterHelpZh));
  root.subcommand_heading = std::string(kCommandsHeading.in(lang));

  for (const BuiltinCommand& row : kBuiltinCommands) {
    // The reference stays valid through the loop body because no subcommand is added to the root
    // any more; only the command's own args grow.
    CommandDef& cmd = root.subcommand(row.name);
    if (row.is_agent()) {
      localize_agent_command(cmd, lang, row.about.en, row.about.zh);
      continue;
    }
    // Must run before the loop below: it puts all arguments under the options heading, and the
    // loop then moves the positional ones to the arguments heading.
    localized_help_template(cmd, lang);
    cmd.about = std::string(row.about.in(lang));
    for (const ArgSpec& spec : row.args) {
      ArgDef& a = cmd.arg(spec.id);
      a.help = std::string(spec.help.in(lang));
      if (a.positional()) a.heading = std::string(kArgumentsHeading.in(lang));
    }
  }
  return root;
}

// --- help and usage ---

namespace {

bool is_help_or_version(const ArgDef& a) {
  return a.action == ArgAction::Help || a.action == ArgAction::Version;
}

// How an argument is named in usage lines and error messages.
std::string arg_usage(const ArgDef& a) {
  // Gives "<NAME>" for a required positional, "[NAME]" for an optional one and "[ARGS]..." for the
  // one that takes the rest. Options give "--relay <RELAY>", and flags just "--png".
  if (a.positional()) {
    if (a.last) return "[" + a.value_name + "]...";
    return (a.required ? "<" : "[") + a.value_name + (a.required ? ">" : "]");
  }
  std::string s = "--" + a.long_name;
  if (a.action == ArgAction::Set) s += " <" + a.value_name + ">";
  return s;
}

// The left column of an argument in help.
std::string arg_column(const ArgDef& a) {
  if (a.positional()) return arg_usage(a);
  // The four spaces are as wide as "-h, ", so the long names line up whether or not an argument
  // has a short form.
  std::string prefix = a.short_name ? std::string("-") + a.short_name + ", " : "    ";
  return prefix + arg_usage(a);
}

std::string render_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  // The first pass finds the widest left column, which the second pass needs before it can pad a
  // row.
  for (const auto& r : rows) width = std::max(width, text::char_count(r.first));
  std::string out;
  for (const auto& [left, right] : rows) {
    if (!out.empty()) out += '\n';
    out += "  ";
    // A row without a description is left unpadded, so it does not end in blanks.
    if (right.empty()) {
      out += left;
    } else {
      out += text::pad_right(left, width) + "  " + right;
    }
  }
  return out;
}

std::string render_all_args(const CommandDef& cmd) {
  std::vector<std::string> sections;
  if (!cmd.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : cmd.subcommands) rows.emplace_back(s.name, s.about);
    sections.push_back(cmd.subcommand_heading + ":\n" + render_rows(rows));
  }
  // Headings are collected in order of first appearance, and that decides the order of the
  // sections. For `tool` the first argument is NAME, so the arguments section comes before the
  // options, and ARGS joins it although it is declared after them.
  std::vector<std::string> headings;
  for (const auto& a : cmd.args)
    if (std::find(headings.begin(), headings.end(), a.heading) == headings.end())
      headings.push_back(a.heading);
  for (const auto& heading : headings) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& a : cmd.args) {
      if (a.heading != heading) continue;
      std::string help = a.help;
      // For example, the row of `qr --kind` ends in " [default: shell]". The default is added
      // here, so the help texts in the table need not repeat it.
      if (a.default_value) help += " [default: " + *a.default_value + "]";
      rows.emplace_back(arg_column(a), help);
    }
    sections.push_back(heading + ":\n" + render_rows(rows));
  }
  std::string out;
  for (const auto& s : sections) {
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return out;
}

}  // namespace

// Joins the path, [OPTIONS], required options, positional arguments and [COMMAND], in that order.
// For `tool` this gives "velomink tool [OPTIONS] --cmd <CMD> <NAME> [-- <ARGS>...]".
std::string render_usage(const CommandDef& cmd, std::string_view bin_path) {
  std::string s(bin_path);
  // Help and version do not count as options here, so `run`, which has nothing else optional,
  // shows "velomink run <SELECTOR>" without [OPTIONS]. Required options do not count either, as
  // they are spelled out by name.
  bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgDef& a) {
    return !a.positional() && !a.required && !is_help_or_version(a);
  });
  if (optional_options) s += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (!a.positional() && a.required) s += " " + arg_usage(a);
  for (const auto& a : cmd.args) {
    if (!a.positional()) continue;
    s += a.last ? " [-- <" + a.value_name + ">...]" : " " + arg_usage(a);
  }
  if (!cmd.subcommands.empty()) s += " [COMMAND]";
  return s;
}

std::string render_help(const CommandDef& cmd, std::string_view bin_path) {
  // Placeholders are filled in one pass over the template, so a text that itself holds a
  // brace is never expanded again.
  const std::string tmpl = cmd.help_template.value_or(std::string(kEnglishTemplate));
  const std::pair<std::string_view, std::string> fills[] = {
      {"{before-help}", ""},
      {"{about-with-newline}", cmd.about.empty() ? "" : cmd.about + "\n"},
      {"{about}", cmd.about},
      {"{name}", std::string(bin_path)},
      {"{version}", cmd.version},
      {"{usage-heading}", "Usage:"},
      {"{usage}", render_usage(cmd, bin_path)},
      {"{all-args}", render_all_args(cmd)},
      {"{after-help}", cmd.after_help.empty() ? "" : "\n\n" + cmd.after_help},
  };
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    bool filled = false;
    for (const auto& [key, value] : fills) {
      // Each key includes its closing brace, so "{usage}" cannot match at "{usage-heading}" and
      // the order of the table does not matter.
      if (tmpl.compare(i, key.size(), key) == 0) {
        out += value;
        i += key.size();
        filled = true;
        break;
      }
    }
    // Anything that is not a known placeholder, a stray brace included, is copied through one byte
    // at a time, which also guarantees that the loop advances.
    if (!filled) out += tmpl[i++];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // With trailing newlines and spaces stripped above, the page ends in exactly one newline,
  // whether or not there is an after-help text.
  return out + "\n";
}

// --- parsing ---

namespace {

// Holds the state of a single pass, so an object is good for one run(). It refers to the tree and
// the arguments without copying them, and cmd_ points into the tree, so both must outlive it.
class Parser {
 public:
  Parser(const CommandDef& root, std::span<const std::string> argv) : root_(root), argv_(argv) {
    // The usage line names the program as it was called, without its directories: "/opt/bin/vm"
    // gives "vm". An empty argv, a name that is not UTF-8 or one ending in a slash keeps the
    // default "velomink".
    if (!argv.empty() && base::is_valid_utf8(argv[0])) {
      auto slash = argv[0].rfind('/');
      std::string base = slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
      if (!base.empty()) bin_ = base;
    }
    path_ = bin_;
  }

  std::expected<Cli, ParseExit> run() {
    // Arguments are handled strictly left to right and the first stop wins. `tool --help`
    // therefore prints help although NAME and --cmd are missing, while `--bogus --help` reports
    // the unknown option.
    for (std::size_t i = 1; i < argv_.size(); ++i) {
      const std::string& a = argv_[i];
      std::optional<ParseExit> stop;
      // Tested before the "--" prefix, which this argument also has. Once trailing_ is set, all
      // that follows goes to positional(), a second "--" included.
      if (!trailing_ && a == "--") {
        trailing_ = true;
      } else if (!trailing_ && a.starts_with("--")) {
        // The index is passed by reference because an option may consume the next argument as its
        // value.
        stop = long_option(a, i);
      } else if (!trailing_ && a.size() > 1 && a[0] == '-') {
        // A lone "-" does not come here: the size test sends it to positional() as an ordinary
        // word.
        stop = short_options(a);
      } else {
        stop = positional(a);
      }
      if (stop) return std::unexpected(std::move(*stop));
    }
    if (auto missing = missing_required()) return std::unexpected(std::move(*missing));
    return convert();
  }

 private:
  // Usage is rendered for the command reached so far, so a mistake after `shell` shows the usage
  // of `velomink shell` and one before it shows the root's.
  ParseExit error(const std::string& message) const {
    return ParseExit{2, "",
                     "error: " + message + "\n\nUsage: " + render_usage(*cmd_, path_) +
                         "\n\nFor more information, try '--help'.\n"};
  }

  ParseExit invalid_utf8() const {
    return error("invalid UTF-8 was detected in one or more arguments");
  }

  // Only the current command's options are searched, so an option placed before its subcommand is
  // not found. Positional arguments must be skipped because their long name is empty and would
  // otherwise match "--=x".
  const ArgDef* find_long(std::string_view name) const {
    for (const auto& a : cmd_->args)
      if (!a.positional() && a.long_name == name) return &a;
    return nullptr;
  }

  const ArgDef* find_short(char c) const {
    for (const auto& a : cmd_->args)
      if (a.short_name == c) return &a;
    return nullptr;
  }

  std::optional<ParseExit> long_option(const std::string& a, std::size_t& i) {
    // Splits at the first '=', so "--cmd=a=b" gives the name "cmd" and the value "a=b". "--kind="
    // gives a present but empty value, which is stored as such and does not fall back to the
    // default.
    auto eq = a.find('=');
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = a.substr(eq + 1);
    const ArgDef* def = find_long(name);
    if (!def) return error("unexpected argument '--" + base::utf8_lossy(name) + "' found");
    switch (def->action) {
      case ArgAction::Help:
      case ArgAction::Version:
      case ArgAction::SetTrue:
        // A flag refuses an attached value even when it is empty, as in "--png=", because the
        // optional is set whenever there is a '='.
        if (inline_value)
          return error("unexpected value '" + base::utf8_lossy(*inline_value) + "' for '" +
                       arg_usage(*def) + "' found; no more were expected");
        return flag_seen(*def);
      case ArgAction::Set:
      case ArgAction::Append:
        break;
    }
    if (values_.contains(def->id))
      return error("the argument '" + arg_usage(*def) + "' cannot be used multiple times");
    std::string value;
    if (inline_value) {
      // A following argument that starts with '-' and is longer than that is not taken as the
      // value, so `--cmd --relay` reports a missing value instead of swallowing the next option.
      // Such a value can be given as "--cmd=-x"; a lone "-" or an empty argument is accepted as it
      // is.
      value = *inline_value;
    } else if (i + 1 < argv_.size() && !(argv_[i + 1].size() > 1 && argv_[i + 1][0] == '-')) {
      value = argv_[++i];
    } else {
      return error("a value is required for '" + arg_usage(*def) + "' but none was supplied");
    }
    // Path values skip this check and keep their bytes as given.
    if (def->value_type == ValueType::Text && !base::is_valid_utf8(value)) return invalid_utf8();
    values_[def->id].push_back(std::move(value));
    return std::nullopt;
  }

  std::optional<ParseExit> short_options(const std::string& a) {
    for (std::size_t k = 1; k < a.size(); ++k) {
      const ArgDef* def = find_short(a[k]);
      if (!def) {
        std::size_t j = k;
        std::string shown = "-" + base::utf8_lossy(std::string(1, a[k]));
        // A byte of 0x80 or above belongs to a multi-byte character, so the span up to j is shown
        // rather than a single byte that could not be displayed on its own.
        if (static_cast<unsigned char>(a[k]) >= 0x80) {
          base::decode_utf8_next(a, j);
          shown = "-" + base::utf8_lossy(a.substr(k, j - k));
        }
        return error("unexpected argument '" + shown + "' found");
      }
      if (auto stop = flag_seen(*def)) return stop;
    }
    return std::nullopt;
  }

  // Help and version end the parse through a ParseExit with status 0, so a returned value here
  // does not always mean an error. Other flags are recorded by id, and the failed insert is what
  // detects a repeat.
  std::optional<ParseExit> flag_seen(const ArgDef& def) {
    if (def.action == ArgAction::Help) return ParseExit{0, render_help(*cmd_, path_), ""};
    if (def.action == ArgAction::Version)
      return ParseExit{0, root_.name + " " + root_.version + "\n", ""};
    if (!flags_.insert(def.id).second)
      return error("the argument '" + arg_usage(def) + "' cannot be used multiple times");
    return std::nullopt;
  }

  std::optional<ParseExit> positional(const std::string& a) {
    // The first plain word at the root selects the subcommand, and from then on options and
    // positional arguments are looked up there. After "--" no subcommand is selected, so `velomink
    // -- shell` is refused as an unexpected argument.
    if (cmd_ == &root_ && !trailing_) {
      const CommandDef* sub = root_.find_subcommand(a);
      if (!sub) return error("unrecognized subcommand '" + base::utf8_lossy(a) + "'");
      cmd_ = sub;
      path_ = bin_ + " " + sub->name;
      return std::nullopt;
    }
    const ArgDef* target = nullptr;
    if (trailing_) {
      for (const auto& d : cmd_->args)
        if (d.positional() && d.last) target = &d;
    }
    // Reached before "--", and also after it when the command has no argument that takes the rest.
    // That is how `run -- -5` passes "-5" as its selector. For `tool`, words after "--" all go to
    // ARGS, so NAME cannot be given there.
    if (!target) {
      std::size_t index = 0;
      for (const auto& d : cmd_->args) {
        if (!d.positional() || d.last) continue;
        // Picks the positional whose place equals the number already filled. In `tool a b`, "a"
        // takes place 0, NAME; "b" looks for place 1, finds none and is refused.
        if (index++ == next_positional_) {
          target = &d;
          break;
        }
      }
      if (target) ++next_positional_;
    }
    if (!target) return error("unexpected argument '" + base::utf8_lossy(a) + "' found");
    if (target->value_type == ValueType::Text && !base::is_valid_utf8(a)) return invalid_utf8();
    values_[target->id].push_back(a);
    return std::nullopt;
  }

  // Collects all missing arguments into one message instead of stopping at the first: a bare
  // `tool` lists "--cmd <CMD>" and then "<NAME>".
  std::optional<ParseExit> missing_required() const {
    std::string list;
    // Options first, then positional arguments: the order of the usage line.
    for (bool want_positional : {false, true}) {
      for (const auto& a : cmd_->args) {
        if (a.positional() != want_positional || !a.required || values_.contains(a.id)) continue;
        list += "\n  " + (a.positional() ? "<" + a.value_name + ">" : arg_usage(a));
      }
    }
    if (list.empty()) return std::nullopt;
    return error("the following required arguments were not provided:" + list);
  }

  // --- conversion into the records ---

  std::optional<std::string> text_of(std::string_view id) const {
    auto it = values_.find(std::string(id));
    if (it == values_.end() || it->second.empty()) {
      for (const auto& a : cmd_->args)
        if (a.id == id && a.default_value) return a.default_value;
      return std::nullopt;
    }
    return it->second.front();
  }

  std::optional<std::filesystem::path> path_of(std::string_view id) const {
    auto t = text_of(id);
    if (!t) return std::nullopt;
    return std::filesystem::path(*t);
  }

  bool flag_of(std::string_view id) const { return flags_.contains(std::string(id)); }

  // run() has already refused command lines that lack a required argument, so the error here is
  // reached only if the table does not mark this id as required.
  std::expected<std::string, ParseExit> required_text(std::string_view id) const {
    auto t = text_of(id);
    if (!t)
      return std::unexpected(
          error("the following required argument was not provided: " + std::string(id)));
    return *t;
  }

  std::expected<Cli, ParseExit> convert() const {
    // No subcommand was given, so the record stays without a command, which stands for the
    // launcher.
    if (cmd_ == &root_) return Cli{};
    const std::string& name = cmd_->name;
    const auto* row = std::find_if(std::begin(kBuiltinCommands), std::end(kBuiltinCommands),
                                   [&](const BuiltinCommand& r) { return r.name == name; });
    if (row == std::end(kBuiltinCommands))
      return std::unexpected(error("the subcommand '" + name + "' wasn't recognized"));
    Command c;
    // CommandKind values are row indexes in the table, so the distance from its start is the kind:
    // "tool" is row 6, which equals CommandKind::Tool.
    c.kind = static_cast<CommandKind>(row - std::begin(kBuiltinCommands));
    // The shape decides which record the variant holds, and Command::get<T>() throws
    // std::bad_variant_access for any other type. A new shape needs its record, a case here and
    // ids that match its ArgSpec rows.
    switch (row->shape) {
      case CommandShape::Shell:
        c.args = ShellArgs{text_of("cmd"), path_of("project"), text_of("relay")};
        break;
      case CommandShape::Agent:
        c.args = AgentArgs{path_of("project"), text_of("relay")};
        break;
      case CommandShape::Tool: {
        auto tool_name = required_text("name");
        if (!tool_name) return std::unexpected(tool_name.error());
        auto cmd = required_text("cmd");
        if (!cmd) return std::unexpected(cmd.error());
        ToolArgs t{*tool_name, *cmd, path_of("project"), text_of("relay"), {}};
        // Without words after "--" there is no entry, and the program's argument list stays empty.
        if (auto it = values_.find("args"); it != values_.end()) t.args = it->second;
        c.args = std::move(t);
        break;
      }
      case CommandShape::Tui:
        c.args = TuiArgs{};
        break;
      case CommandShape::Qr:
        c.args = QrArgs{path_of("project"), text_of("kind").value_or("shell"), flag_of("png")};
        break;
      case CommandShape::Recent:
        c.args = RecentArgs{};
        break;
      case CommandShape::Run:
      case CommandShape::Forget: {
        auto selector = required_text("selector");
        if (!selector) return std::unexpected(selector.error());
        if (row->shape == CommandShape::Run) {
          c.args = RunArgs{*selector};
        } else {
          c.args = ForgetArgs{*selector};
        }
        break;
      }
      case CommandShape::Config:
        c.args = ConfigArgs{flag_of("path")};
        break;
      case CommandShape::Update:
        c.args =
            UpdateArgs{text_of("manifest_url").value_or(std::string(kDefaultUpdateManifestUrl)),
                       flag_of("download_only")};
        break;
    }
    return Cli{std::move(c)};
  }

  const CommandDef& root_;
  std::span<const std::string> argv_;
  std::string bin_ = "velomink";
  std::string path_;
  // The initialiser reads root_, so it relies on root_ being declared, and thus bound, before this
  // member.
  const CommandDef* cmd_ = &root_;
  bool trailing_ = false;
  // Number of ordinary positional arguments filled so far; the one that takes the rest is not
  // counted.
  std::size_t next_positional_ = 0;
  // Raw values by argument id, not by long name. An option holds one value at most, while the
  // positional that takes the rest collects its words here in order.
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> flags_;
};

}  // namespace

std::expected<Cli, ParseExit> Cli::parse_for_language(CliLanguage lang,
                                                      std::span<const std::string> argv) {
  // The tree must live until run() returns, because the parser only refers to it. The result owns
  // its strings, so nothing in it points back into the tree or argv.
  const CommandDef root = command_for_language(lang);
  return Parser(root, argv).run();
}

}  // namespace velomink::cli::args
