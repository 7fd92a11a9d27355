#pragma once
// After an app size is applied early in a session, the child is signalled twice more (1.2 s
// and 3.0 s later) so that a program that drew before the size settled draws again. Each
// signal is fenced by an end-of-burst and a begin-of-burst request to the output task, so the
// redraw's scrolled rows stay out of the transcript.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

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

// Starts the kick on a detached thread when the child's process id is known (and fits a
// process id); otherwise nothing.
void schedule_startup_resize_kick(std::optional<std::uint32_t> child_pid,
                                  std::shared_ptr<SessionChannels> channels);

}  // namespace velomink::relay::session
