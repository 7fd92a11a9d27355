#pragma once
// What to start in a pseudo-terminal: the program, its arguments, the environment (the
// process's own at construction, with variables set or removed) and the working directory.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace velomink::pty {

// The addresses and tokens of the GUI host's links: they are this process's own, and a
// program it starts (git and the hooks it runs, a helper, the child, a shell) never gets them.
inline constexpr std::array<std::string_view, 4> kPrivateVariables{
    "VELOMINK_GUI_STATE_ADDR", "VELOMINK_GUI_STATE_TOKEN", "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR",
    "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"};

class CommandBuilder {
 public:
  // `program` is the child's argument 0 and, when it holds no '/', is looked up on the PATH of
  // the child's environment. The environment starts as a copy of this process's, less
  // kPrivateVariables.
  explicit CommandBuilder(std::string program);

  CommandBuilder& arg(std::string a);
  CommandBuilder& args(const std::vector<std::string>& as);
  // Sets a variable, replacing an earlier value in place.
  CommandBuilder& env(std::string_view key, std::string_view value);
  CommandBuilder& env_remove(std::string_view key);
  CommandBuilder& env_clear();
  CommandBuilder& cwd(std::filesystem::path dir);

  [[nodiscard]] const std::string& program() const { return argv_.front(); }
  [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }
  [[nodiscard]] std::optional<std::string> get_env(std::string_view key) const;
  // "KEY=VALUE" entries in order.
  [[nodiscard]] std::vector<std::string> environment() const;
  [[nodiscard]] const std::optional<std::filesystem::path>& cwd() const { return cwd_; }

 private:
  std::vector<std::string> argv_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::filesystem::path> cwd_;
};

// The executable `cmd` starts, looked up as the spawn looks it up: a name without '/' on the
// PATH of the command's environment ("/usr/local/bin:/usr/bin:/bin" when it has none), failing
// with "`<name>` was not found on PATH"; a name holding '/' is itself, and must be an executable
// file where the child will look for it (relative to the working directory the command sets),
// else "failed to execute <name>" caused by the system's error. The spawn calls this, and so
// does every caller that has to know before it starts anything that the program is there.
base::Result<std::filesystem::path> find_program(const CommandBuilder& cmd);

}  // namespace velomink::pty
