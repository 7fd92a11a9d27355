#include "cli/stdio.hpp"

#include <unistd.h>

#include "base/fd.hpp"

namespace velomink::cli::stdio {

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

base::Status print_out_locked(std::string_view text) {
  return base::write_all(STDOUT_FILENO, text);
}

base::Status print_out(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  return print_out_locked(text);
}

base::Status print_err(std::string_view text) {
  return base::write_all(STDERR_FILENO, text);
}

}  // namespace velomink::cli::stdio
