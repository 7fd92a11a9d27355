#pragma once
#include <chrono>
#include <functional>

#include "gui_bridge/socket.hpp"

namespace velomink::gui_bridge {

// How a link waits between connect attempts: returns true when stopped during the wait.
using RetryPause = std::function<bool(int stop_fd, std::chrono::milliseconds pause)>;

// The waits of the GUI links; tests shorten them.
struct LinkTiming {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds retry_pause{100};
  // Workspace-terminal link only.
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds receive_timeout{2000};
  // Empty: the stop pipe is watched for `retry_pause`. A test passes its own to see the pauses
  // the link asks for.
  RetryPause pause{};
};

// The pause between connect attempts as `timing` asks for it; true when stopped.
inline bool retry_pause(const LinkTiming& timing, int stop_fd) {
  return timing.pause ? timing.pause(stop_fd, timing.retry_pause)
                      : wait_for_stop(stop_fd, timing.retry_pause);
}

}  // namespace velomink::gui_bridge
