#include "relay/session/input_resize_kick.hpp"

#include <signal.h>

#include <limits>
#include <thread>
#include <utility>

#include "relay/log/log.hpp"

namespace velomink::relay::session {

using namespace std::chrono_literals;

namespace {

// The kick never holds the channels: their last owner is the session, whose end they must
// not outlive on a thread of their own; once the session has let them go it gives up.
void run_startup_resize_kick(std::int32_t child_pid,
                             const std::weak_ptr<SessionChannels>& weak_channels,
                             const ResizeKickEnv& env, const base::StopPipe* stop = nullptr) {
  // False once the kick is to end (its owner stopped it).
  const auto sleep = [&](std::chrono::milliseconds d) {
    if (env.sleep) {
      env.sleep(d);
    } else if (stop) {
      [[maybe_unused]] auto r = base::wait_fd(stop->wait_fd(), false, nullptr, d);
    } else {
      std::this_thread::sleep_for(d);
    }
    return !(stop && stop->stopped());
  };
  const auto send = [&](TerminalV2Control request) {
    const auto channels = weak_channels.lock();
    return channels && send_control(channels->control_requests, std::move(request));
  };
  for (const auto pause : {1200ms, 1800ms}) {
    if (!sleep(pause)) return;
    if (!send(TerminalV2Control{TerminalV2Control::EndOutputBurst{}})) return;
    const std::string_view line =
        "size: startup resize kick; re-sent SIGWINCH to child process group";
    if (env.log)
      env.log("INFO", line);
    else
      logging::log_info(line);
    if (env.signal_group)
      env.signal_group(child_pid, SIGWINCH);
    else
      ::kill(-child_pid, SIGWINCH);
    if (!send(TerminalV2Control{TerminalV2Control::BeginOutputBurst{}})) return;
  }
}

}  // namespace

void startup_resize_kick_thread(std::int32_t child_pid, std::shared_ptr<SessionChannels> channels,
                                const ResizeKickEnv& env) {
  run_startup_resize_kick(child_pid, channels, env);
}

void StartupResizeKicks::schedule(std::optional<std::uint32_t> child_pid,
                                  std::shared_ptr<SessionChannels> channels) {
  if (!child_pid || *child_pid == 0 ||
      *child_pid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return;
  std::lock_guard lock(mutex_);
  std::erase_if(threads_, [](const pty::StoppableThread& t) { return t.finished(); });
  auto started = pty::StoppableThread::start(
      "vm-resize-kick",
      [pid = static_cast<std::int32_t>(*child_pid),
       weak = std::weak_ptr<SessionChannels>(channels)](const base::StopPipe& stop) {
        run_startup_resize_kick(pid, weak, ResizeKickEnv{}, &stop);
      });
  // No thread: the child is not kicked, as when the resize came too late for one.
  if (started) threads_.push_back(std::move(*started));
}

}  // namespace velomink::relay::session
