/*
 * Collects a child's argument list, environment and working directory, and finds the executable
 * they lead to. The setters change the builder in place and return it, so calls chain and later
 * ones see the effect of earlier ones. Lookup reads the finished builder: its own PATH and
 * directory decide the result, not those of this process.
 */
#include "pty/command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.hpp"
#include "base/program_path.hpp"

extern char** environ;

namespace velomink::pty {

CommandBuilder::CommandBuilder(std::string program) {
  argv_.push_back(std::move(program));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Skips entries with no '=' or with an empty name.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = entry.substr(0, eq);
    if (std::find(kPrivateVariables.begin(), kPrivateVariables.end(), key) !=
        kPrivateVariables.end())
      continue;
    // Splits at the first '=' only: "A=b=c" gives key "A" and value "b=c".
    env_.emplace_back(std::string(key), std::string(entry.substr(eq + 1)));
  }
}

CommandBuilder& CommandBuilder::arg(std::string a) {
  argv_.push_back(std::move(a));
  return *this;
}

CommandBuilder& CommandBuilder::args(const std::vector<std::string>& as) {
  argv_.insert(argv_.end(), as.begin(), as.end());
  return *this;
}

CommandBuilder& CommandBuilder::env(std::string_view key, std::string_view value) {
  auto it = std::find_if(env_.begin(), env_.end(), [&](const auto& kv) { return kv.first == key; });
  if (it != env_.end()) {
    it->second = std::string(value);
  } else {
    env_.emplace_back(std::string(key), std::string(value));
  }
  return *this;
}

CommandBuilder& CommandBuilder::env_remove(std::string_view key) {
  // Erases every match, whereas env and get_env stop at the first.
  std::erase_if(env_, [&](const auto& kv) { return kv.first == key; });
  return *this;
}

CommandBuilder& CommandBuilder::env_clear() {
  env_.clear();
  return *this;
}

CommandBuilder& CommandBuilder::cwd(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

std::optional<std::string> CommandBuilder::get_env(std::string_view key) const {
  for (const auto& [k, v] : env_)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<std::string> CommandBuilder::environment() const {
  std::vector<std::string> out;
  out.reserve(env_.size());
  for (const auto& [k, v] : env_) out.push_back(k + "=" + v);
  return out;
}

base::Result<std::filesystem::path> find_program(const CommandBuilder& cmd) {
  const std::string& program = cmd.program();
  if (program.find('/') == std::string::npos) {
    const auto path_env = cmd.get_env("PATH");
    // A PATH that is set but empty is passed on as it is; only an absent one, as after env_clear,
    // brings the default.
    return base::resolve_program(program, path_env ? *path_env : "/usr/local/bin:/usr/bin:/bin");
  }
  std::filesystem::path where(program);
  if (where.is_relative() && cmd.cwd()) where = *cmd.cwd() / where;
  struct stat st {};
  int err = 0;
  if (::stat(where.c_str(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode) || ::access(where.c_str(), X_OK) != 0)
    err = EACCES;
  if (err != 0) return std::unexpected(base::os_error(err).context("failed to execute " + program));
  // The joined path serves only the check. With cwd "/srv", "bin/tool" is tested as
  // "/srv/bin/tool" but returned as "bin/tool", still relative to the child's directory.
  return std::filesystem::path(program);
}

}  // namespace velomink::pty
