#pragma once
// Finding the executable a program name stands for on a PATH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velomink::base {

// The executable a program name stands for: a name holding '/' is itself; otherwise the first
// executable regular file named so in an absolute directory of `path_env` (colon-separated).
// Empty and relative entries are skipped, so a program is never picked up from whatever the
// current directory happens to be.
Result<std::filesystem::path> resolve_program(std::string_view program, std::string_view path_env);

// The shell a session starts when none is named: `shell_env` (the SHELL variable) trimmed of
// white space when it is valid UTF-8 and not blank; otherwise zsh when `path_env` finds it, else
// sh. The main child and the workspace shell both follow this one rule.
std::string default_shell_program(std::optional<std::string_view> shell_env,
                                  std::string_view path_env);

}  // namespace velomink::base
