#pragma once
// The threads of a process as the system lists them (/proc/<pid>/task): their ids and names,
// for tests that a part leaves no thread behind and that every thread is named.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velomink::test_support {

struct ThreadEntry {
  pid_t tid = 0;
  std::string name;
};

inline std::vector<ThreadEntry> threads_of(pid_t pid = ::getpid()) {
  std::vector<ThreadEntry> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadEntry t{static_cast<pid_t>(std::atoi(e->d_name)), {}};
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::getline(comm, t.name);
    out.push_back(std::move(t));
  }
  ::closedir(d);
  return out;
}

// How many threads this process has, once that number has come down to `at_most` or `limit`
// has passed: a joined thread leaves the list at once, but one that merely returned from its
// function may still be listed for a moment (longer on a loaded machine; the limit only bounds
// the wait for a thread that is really left).
inline std::size_t thread_count_settled(
    std::size_t at_most, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t n = threads_of().size();
    if (n <= at_most || std::chrono::steady_clock::now() >= deadline) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velomink::test_support
