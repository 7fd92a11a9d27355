/*
 * Turns a bare program name into a path by walking a directory list, and picks a shell name with
 * the help of that walk. The shell choice uses the search only as a yes or no test and returns the
 * bare name, not the path found. Nothing is cached, so each search asks the file system again.
 */
#include "base/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velomink::base {

Result<std::filesystem::path> resolve_program(std::string_view program, std::string_view path_env) {
  if (program.empty()) return fail("empty program name");
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  std::size_t start = 0;
  // An entry ending at the end of the list puts `start` one past it: "/a:/b" gives 0, 3, then 6 >
  // 5.
  while (start <= path_env.size()) {
    auto end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    auto dir = path_env.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    struct stat st {};
    // The regular file test matters because directories can pass X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return fail("`" + std::string(program) + "` was not found on PATH");
}

std::string default_shell_program(std::optional<std::string_view> shell_env,
                                  std::string_view path_env) {
  if (shell_env && is_valid_utf8(*shell_env)) {
    const std::string_view trimmed = trim_unicode_whitespace(*shell_env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (resolve_program("zsh", path_env)) return "zsh";
  return "sh";
}

}  // namespace velomink::base
