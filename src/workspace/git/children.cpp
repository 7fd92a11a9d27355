#include "workspace/git/children.hpp"

#include <signal.h>
#include <unistd.h>

#include <vector>

namespace velomink::workspace::git {

namespace {

// After SIGKILL a run still has to read its pipes to the end and reap; this bounds how long
// the end waits for that (a descendant that left the group may hold a pipe for ever).
constexpr std::chrono::milliseconds kReapWait{1000};

}  // namespace

bool GitChildren::open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void GitChildren::started(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    // Started while the end ran: it has nothing to finish for anyone.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  running_.insert(pid);
}

void GitChildren::ending(pid_t pid) {
  {
    std::lock_guard lock(mutex_);
    running_.erase(pid);
  }
  changed_.notify_all();
}

void GitChildren::add_file(std::string path) {
  std::lock_guard lock(mutex_);
  files_.insert(std::move(path));
}

void GitChildren::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (files_.erase(path) != 0) ::unlink(path.c_str());
}

std::size_t GitChildren::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

// Called with the lock held: no run can reap its child meanwhile, so every id is still its own.
void GitChildren::signal_all(int sig) const {
  for (pid_t pid : running_) {
    ::kill(-pid, sig);
    ::kill(pid, sig);
  }
}

bool GitChildren::wait_idle(std::unique_lock<std::mutex>& lock,
                            std::chrono::steady_clock::time_point until) {
  return changed_.wait_until(lock, until, [this] { return running_.empty(); });
}

void GitChildren::end_all(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (!running_.empty()) {
    signal_all(SIGTERM);
    if (!wait_idle(lock, std::chrono::steady_clock::now() + grace)) {
      signal_all(SIGKILL);
      wait_idle(lock, std::chrono::steady_clock::now() + kReapWait);
    }
  }
  std::set<std::string> files;
  files.swap(files_);
  lock.unlock();
  for (const auto& f : files) ::unlink(f.c_str());
}

}  // namespace velomink::workspace::git
