#include "base/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/random.hpp"

namespace velomink::base {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> restores;
};

Registry& registry() {
  // Never destroyed: a fatal stop may come while static destructors run.
  static auto* r = new Registry;
  return *r;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

FatalRestore::FatalRestore(std::function<void()> restore) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.restores.emplace_back(id_, std::move(restore));
}

FatalRestore::~FatalRestore() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.restores, [this](const auto& entry) { return entry.first == id_; });
}

void stop_on_fatal_error(const Error& error) {
  Registry& r = registry();
  // Held until the process ends: registrations and a second stop wait.
  r.mutex.lock();
  for (auto it = r.restores.rbegin(); it != r.restores.rend(); ++it) it->second();
  write_all(STDERR_FILENO, error.report());
  // Not exit(): the static destructors would run under the feet of the threads still going.
  std::_Exit(1);
}

void fill_random_or_stop(std::span<std::uint8_t> out) {
  if (auto ok = fill_random(out); !ok) stop_on_fatal_error(ok.error());
}

}  // namespace velomink::base
