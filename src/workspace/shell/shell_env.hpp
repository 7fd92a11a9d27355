#pragma once
// The program and terminal environment of a workspace shell.

#include <optional>
#include <string>
#include <string_view>

#include "pty/command.hpp"

namespace velomink::workspace::shell {

// TERM and COLORTERM set, COLUMNS and LINES removed, a UTF-8 locale in LANG and LC_CTYPE (LC_ALL
// kept only when it names UTF-8), and the GUI host's addresses and tokens removed: the app and
// the GUI host drive this shell, so programs in it get no way to reach them.
void configure_shell_terminal_env(pty::CommandBuilder& cmd);

// Whether a locale value names UTF-8 ("utf-8" or "utf8" anywhere, ASCII case ignored).
bool is_utf8_locale(std::string_view value);

// The shell to start, by the rule the session's own shell follows: the SHELL value trimmed,
// when it is valid UTF-8 and not blank, else "zsh" when it is on `path_env`, else "sh".
std::string shell_program(const std::optional<std::string>& shell_env, std::string_view path_env);

}  // namespace velomink::workspace::shell
