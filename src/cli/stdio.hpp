#pragma once
// The program's writes to its standard output and error. Everything written to the local
// terminal goes through the standard-output lock, so pieces from different threads never
// interleave.

#include <mutex>
#include <string_view>

#include "base/error.hpp"

namespace velomink::cli::stdio {

std::mutex& stdout_mutex();

// Writes all of `text` to standard output under the lock.
base::Status print_out(std::string_view text);
// The same, for a caller that already holds the lock.
base::Status print_out_locked(std::string_view text);
// Writes all of `text` to standard error.
base::Status print_err(std::string_view text);

}  // namespace velomink::cli::stdio
