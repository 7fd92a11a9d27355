#pragma once
#include <chrono>

namespace velomink::gui_bridge {

// The waits of the GUI links; tests shorten them.
struct LinkTiming {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds retry_pause{100};
  // Workspace-terminal link only.
  std::chrono::milliseconds heartbeat_interval{1000};
  std::chrono::milliseconds receive_timeout{2000};
};

}  // namespace velomink::gui_bridge
