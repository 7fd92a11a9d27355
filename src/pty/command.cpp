#include "pty/command.hpp"

#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace velomink::pty {

CommandBuilder::CommandBuilder(std::string program) {
  argv_.push_back(std::move(program));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view key = entry.substr(0, eq);
    if (std::find(kPrivateVariables.begin(), kPrivateVariables.end(), key) !=
        kPrivateVariables.end())
      continue;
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

}  // namespace velomink::pty
