/*
 * Chooses the shell program and edits a command's environment, so that programs in the shell see a
 * terminal of known type and a UTF-8 locale. It must run before the command is spawned.
 */
#include "workspace/shell/shell_env.hpp"

#include <array>
#include <span>

#include "base/program_path.hpp"
#include "protocol/msgpack/utf8.hpp"
#include "pty/terminal_modes.hpp"

namespace velomink::workspace::shell {

namespace {

bool valid_utf8(std::string_view s) {
  // The validator's result is false for valid text, hence the negation.
  return !protocol::msgpack::validate_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

bool names_utf8(const std::optional<std::string>& v) {
  return v && valid_utf8(*v) && is_utf8_locale(*v);
}

constexpr std::array<std::string_view, 4> kGuiVariables{
    "VELOMINK_GUI_STATE_ADDR", "VELOMINK_GUI_STATE_TOKEN", "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR",
    "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"};

}  // namespace

bool is_utf8_locale(std::string_view value) {
  return pty::locale_name_is_utf8(value);
}

std::string shell_program(const std::optional<std::string>& shell_env, std::string_view path_env) {
  return base::default_shell_program(
      shell_env ? std::optional<std::string_view>(*shell_env) : std::nullopt, path_env);
}

void configure_shell_terminal_env(pty::CommandBuilder& cmd) {
  cmd.env("TERM", "xterm-256color");
  cmd.env("COLORTERM", "truecolor");
  cmd.env_remove("COLUMNS");
  cmd.env_remove("LINES");
  bool lc_all_utf8 = names_utf8(cmd.get_env("LC_ALL"));
  std::string locale = "en_US.UTF-8";
  // The keys are tried in the order the C library ranks them. With LC_ALL=C and
  // LC_CTYPE=de_DE.UTF-8, locale becomes de_DE.UTF-8.
  for (std::string_view key : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = cmd.get_env(key);
    if (names_utf8(v)) {
      locale = *v;
      break;
    }
  }
  // LC_ALL overrides the two variables set below, so a value without UTF-8 would defeat them.
  if (!lc_all_utf8) cmd.env_remove("LC_ALL");
  cmd.env("LANG", locale);
  cmd.env("LC_CTYPE", locale);
  for (std::string_view key : kGuiVariables) cmd.env_remove(key);
}

}  // namespace velomink::workspace::shell
