#pragma once
// The program's writes to its standard output and error. Everything written to the local
// terminal goes through the standard-output lock, so pieces from different threads never
// interleave.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::cli::stdio {

std::timed_mutex& stdout_mutex();

// Writes all of `text` to standard output under the lock.
base::Status print_out(std::string_view text);
// The same for a thread that must stay able to end: the wait for the lock and for room on a
// terminal (or pipe) that reads nothing last only until `stop` fires ("write stopped"). The
// bytes go through a non-blocking description of standard output's file of its own, kept
// while standard output names that file, so standard output's own mode is never changed.
base::Status print_out(std::string_view text, const base::StopPipe& stop);
// The same for bytes that `make` gives under the lock: what they show can be a cut of everything
// written before them, with nothing written after them ahead of them.
base::Status print_out_made(const std::function<std::string()>& make, const base::StopPipe& stop);
// The same, for a caller that already holds the lock.
base::Status print_out_locked(std::string_view text);
// Writes all of `text` to standard error.
base::Status print_err(std::string_view text);

}  // namespace velomink::cli::stdio
