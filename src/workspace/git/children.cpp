#include "workspace/git/children.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace velomink::workspace::git {

namespace {

// After SIGKILL a run still has to read its pipes to the end and reap; this bounds how long
// the end waits for that (a descendant that left the group may hold a pipe for ever).
constexpr std::chrono::milliseconds kReapWait{1000};

// Reads away what `fd` holds now (a bounded amount); closes it once nobody writes to it.
void read_away(base::UniqueFd& fd) {
  std::array<char, 65536> buf{};
  for (int i = 0; fd && i < 16; ++i) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return;
    const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fd.reset();
  }
}

}  // namespace

GitChildren::~GitChildren() {
  end_all();
}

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
  } else {
    sweep();
  }
  running_.insert(pid);
}

bool GitChildren::lingering(pid_t pid, base::UniqueFd& out, base::UniqueFd& err) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // The end has begun: the job goes with its group, and its run reaps git.
      ::kill(-pid, SIGKILL);
      return false;
    }
    running_.erase(pid);
    kept_.emplace(pid, Kept{std::move(out), std::move(err)});
  }
  changed_.notify_all();
  return true;
}

bool GitChildren::let_go(Kept& kept) {
  read_away(kept.out);
  read_away(kept.err);
  return !kept.out && !kept.err;
}

void GitChildren::sweep() {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (!let_go(it->second)) {
      ++it;
      continue;
    }
    int status = 0;
    ::waitpid(it->first, &status, WNOHANG);
    it = kept_.erase(it);
  }
}

bool GitChildren::wait_kept(std::chrono::steady_clock::time_point until) {
  for (;;) {
    std::vector<pollfd> open;
    for (auto& [pid, kept] : kept_) {
      if (let_go(kept)) continue;
      for (const auto* fd : {&kept.out, &kept.err})
        if (*fd) open.push_back({fd->get(), POLLIN, 0});
    }
    if (open.empty()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ::poll(open.data(), open.size(), static_cast<int>(std::min<long long>(left.count(), 50)));
  }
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
  for (const auto& [pid, kept] : kept_) ::kill(-pid, sig);
}

bool GitChildren::wait_idle(std::unique_lock<std::mutex>& lock,
                            std::chrono::steady_clock::time_point until) {
  return changed_.wait_until(lock, until, [this] { return running_.empty(); });
}

void GitChildren::end_all(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  if (!running_.empty() || !kept_.empty()) {
    signal_all(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    bool ended = wait_idle(lock, until);
    if (ended) {
      // Once closed, nothing but this end touches the kept ones: the runs need not wait.
      lock.unlock();
      ended = wait_kept(until);
      lock.lock();
    }
    if (!ended) {
      signal_all(SIGKILL);
      wait_idle(lock, std::chrono::steady_clock::now() + kReapWait);
    }
  }
  // A job that left its group may hold a pipe for ever: it is not waited for.
  for (auto& [pid, kept] : kept_) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  kept_.clear();
  std::set<std::string> files;
  files.swap(files_);
  lock.unlock();
  for (const auto& f : files) ::unlink(f.c_str());
}

}  // namespace velomink::workspace::git
