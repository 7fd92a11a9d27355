#pragma once
// After an app size is applied early in a session, the child is signalled twice more (1.2 s
// and 3.0 s later) so that a program that drew before the size settled draws again. Each
// signal is fenced by an end-of-burst and a begin-of-burst request to the output task, so the
// redraw's scrolled rows stay out of the transcript.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pty/thread.hpp"
#include "relay/session/input_log.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {

struct ResizeKickEnv {
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps for real
  std::function<void(std::int32_t pgid, int sig)> signal_group;  // empty: kill(-pgid, sig)
  SessionLogFn log;                                              // empty: the session log
};

// The kick's body: two rounds of end-of-burst, SIGWINCH to the child's process group,
// begin-of-burst; a closed control channel ends it early.
void startup_resize_kick_thread(std::int32_t child_pid, std::shared_ptr<SessionChannels> channels,
                                const ResizeKickEnv& env = {});

// The kicks of one session, each on a thread of its own. Destroying it ends their waits and
// joins them (a kick never blocks anywhere else: its sends to the output task do not wait).
class StartupResizeKicks {
 public:
  // Starts a kick when the child's process id is known (and fits a process id); otherwise
  // nothing.
  void schedule(std::optional<std::uint32_t> child_pid, std::shared_ptr<SessionChannels> channels);

 private:
  std::mutex mutex_;
  std::vector<pty::StoppableThread> threads_;  // destroyed first: each is stopped and joined
};

}  // namespace velomink::relay::session
