#include "cli/stdio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace velomink::cli::stdio {

std::timed_mutex& stdout_mutex() {
  static std::timed_mutex m;
  return m;
}

namespace {

// How often a writer waiting for the lock looks at its stop pipe.
constexpr std::chrono::milliseconds kLockRecheck{20};

// Standard output's own non-blocking description, for the file that standard output named
// when it was opened; under the lock.
struct OwnDescription {
  bool tried = false;
  dev_t dev = 0;
  ino_t ino = 0;
  base::UniqueFd fd;
};

int own_stdout_locked() {
  static OwnDescription own;
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return STDOUT_FILENO;
  if (!own.tried || own.dev != st.st_dev || own.ino != st.st_ino) {
    own.tried = true;
    own.dev = st.st_dev;
    own.ino = st.st_ino;
    own.fd = base::reopen_nonblocking(STDOUT_FILENO);
  }
  return own.fd ? own.fd.get() : STDOUT_FILENO;
}

// The lock, unless `stop` fires first.
std::unique_lock<std::timed_mutex> lock_unless_stopped(const base::StopPipe& stop) {
  std::unique_lock lock(stdout_mutex(), std::defer_lock);
  while (!lock.try_lock_for(kLockRecheck))
    if (stop.stopped()) break;
  return lock;
}

}  // namespace

base::Status print_out_locked(std::string_view text) {
  return base::write_all(STDOUT_FILENO, text);
}

base::Status print_out(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  return print_out_locked(text);
}

base::Status print_out(std::string_view text, const base::StopPipe& stop) {
  const auto lock = lock_unless_stopped(stop);
  if (!lock.owns_lock()) return base::fail("write stopped");
  return base::write_all_stoppable(own_stdout_locked(), base::as_bytes(text), stop);
}

base::Status print_out_made(const std::function<std::string()>& make, const base::StopPipe& stop) {
  const auto lock = lock_unless_stopped(stop);
  if (!lock.owns_lock()) return base::fail("write stopped");
  const std::string text = make();
  return base::write_all_stoppable(own_stdout_locked(), base::as_bytes(text), stop);
}

base::Status print_err(std::string_view text) {
  return base::write_all(STDERR_FILENO, text);
}

}  // namespace velomink::cli::stdio
