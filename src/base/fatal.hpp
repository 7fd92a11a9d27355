#pragma once
// A fault the program cannot go on from, met in code that has no error to hand back: randomness
// that cannot be read (no key, token, salt or run id may be made without it). The program stops
// at once, and ends the way main ends on any other error: the local terminal put back, the
// report ("Error: " and the error) on standard error, exit status 1. Destructors do not run (the
// session's threads are still going), so whatever changes the terminal registers here how to
// put it back for as long as the change lasts.

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.hpp"

namespace velomink::base {

// While it lives, `restore` runs when the program stops on a fatal error; the newest
// registration runs first. `restore` must not throw.
class FatalRestore {
 public:
  explicit FatalRestore(std::function<void()> restore);
  ~FatalRestore();
  FatalRestore(FatalRestore&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  FatalRestore& operator=(FatalRestore&&) = delete;
  FatalRestore(const FatalRestore&) = delete;
  FatalRestore& operator=(const FatalRestore&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Runs the registered restores, writes error.report() to standard error and ends the process
// with status 1. A second thread that stops meanwhile waits for the first to end the process.
[[noreturn]] void stop_on_fatal_error(const Error& error);

// fill_random, or stop_on_fatal_error with its error.
void fill_random_or_stop(std::span<std::uint8_t> out);

}  // namespace velomink::base
