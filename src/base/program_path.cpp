#include "base/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace velomink::base {

Result<std::filesystem::path> resolve_program(std::string_view program, std::string_view path_env) {
  if (program.empty()) return fail("empty program name");
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  std::size_t start = 0;
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    auto dir = path_env.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return fail("`" + std::string(program) + "` was not found on PATH");
}

}  // namespace velomink::base
