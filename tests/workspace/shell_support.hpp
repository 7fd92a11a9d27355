#pragma once
// Helpers for tests that run real shells: draining until something shows up, and probes of
// what is left running.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workspace/shell/shell_manager.hpp"

namespace velomink::workspace::testing {

using Events = std::vector<ShellTransportEvent>;

// Everything one shell printed, in event order.
inline std::string output_of(const Events& events, const std::string& shell_id) {
  std::string out;
  for (const auto& e : events)
    if (const auto* o = std::get_if<ShellTransportEvent::Output>(&e.value);
        o && o->shell_id == shell_id)
      out.append(o->bytes.begin(), o->bytes.end());
  return out;
}

// Drains every 10 ms, collecting, until `done` holds for what was collected (or 10 s pass).
inline Events drain_until(ShellManager& shells, const std::function<bool(const Events&)>& done,
                          Events so_far = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done(so_far) && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : shells.drain_transport_events()) so_far.push_back(std::move(e));
    if (!done(so_far)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return so_far;
}

// Counts the rings of an event notifier. The notifier holds the count, so it may ring after
// this is gone (a shell's reader thread outliving the test's locals).
class Rings {
 public:
  std::function<void()> notifier() const {
    return [state = state_] {
      std::lock_guard lock(state->mutex);
      ++state->count;
      state->rung.notify_all();
    };
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard lock(state_->mutex);
    return state_->count;
  }
  // False when no ring beyond the first `seen` comes within 5 s.
  bool wait_beyond(std::size_t seen) const {
    std::unique_lock lock(state_->mutex);
    return state_->rung.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return state_->count > seen; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable rung;
    std::size_t count = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Drains once, then again only after a ring, until `done` holds for what was collected: a
// change the notifier does not report leaves this waiting until it gives up.
inline Events drain_on_rings(ShellManager& shells, const Rings& rings,
                             const std::function<bool(const Events&)>& done, Events so_far = {}) {
  for (;;) {
    const std::size_t seen = rings.count();
    for (auto& e : shells.drain_transport_events()) so_far.push_back(std::move(e));
    if (done(so_far) || !rings.wait_beyond(seen)) return so_far;
  }
}

inline Events drain_until_output(ShellManager& shells, const std::string& id,
                                 const std::string& needle, Events so_far = {}) {
  return drain_until(
      shells, [&](const Events& ev) { return output_of(ev, id).find(needle) != std::string::npos; },
      std::move(so_far));
}

// Processes of session `sid` that are still running (zombies count as ended).
inline std::vector<pid_t> live_session_members(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& ent : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(ent.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) !=
        4)
      continue;
    if (session == sid && state != 'Z' && state != 'X')
      out.push_back(static_cast<pid_t>(std::stol(ent.path().filename().string())));
  }
  return out;
}

// Threads of this process whose name marks them as a shell's reader.
inline int shell_reader_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& ent : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(ent.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("vm-shell", 0) == 0) ++n;
  }
  return n;
}

// Waits up to 10 s for `cond`.
inline bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velomink::workspace::testing
