#pragma once
// A link's pause port that records each pause between connect attempts and then waits it in
// full, so that a test sees which pauses a link asked for instead of timing them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "gui_bridge/link_timing.hpp"
#include "gui_bridge/socket.hpp"

namespace velomink::gui_bridge::test {

using namespace std::chrono_literals;

// Bounds only a hang: what a test waits for comes long before it on any machine.
inline constexpr std::chrono::milliseconds kHang = 30s;

class RecordedPauses {
 public:
  // Must outlive the link it is given to.
  RetryPause port() {
    return [this](int stop_fd, std::chrono::milliseconds pause) {
      {
        std::lock_guard lock(mutex_);
        asked_.push_back(pause);
      }
      asked_more_.notify_all();
      return wait_for_stop(stop_fd, pause);
    };
  }
  // True once at least `n` pauses have been asked for.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    return asked_more_.wait_for(lock, kHang, [&] { return asked_.size() >= n; });
  }
  std::vector<std::chrono::milliseconds> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_more_;
  std::vector<std::chrono::milliseconds> asked_;
};

}  // namespace velomink::gui_bridge::test
