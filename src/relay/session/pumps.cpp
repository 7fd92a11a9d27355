#include "relay/session/pumps.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui_bridge/workspace_terminal_link.hpp"
#include "workspace/service/workspace_service.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;

namespace {

// A pump's sleep until its source rings. The pump parks on a timer of its own executor (so the
// driver's abort cancels a plain timer wait); a ring, from any thread, posts a cancel of that
// timer to the same executor. `rung` keeps a ring that comes while the pump is not parked (it
// drains or waits for room) for the next wait, which then returns at once; only the first ring
// after a wait posts, the ones behind it find `rung` already set.
//
// The notifier holds the shared part weakly, and the part forgets the executor and the timer
// when the pump ends, so a ring after that neither posts to a runtime that may be gone nor
// keeps anything of it alive.
class Wake {
 public:
  explicit Wake(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()),
        shared_(std::make_shared<Shared>()) {
    shared_->executor = executor;
    shared_->timer = &timer_;
  }
  ~Wake() {
    std::lock_guard lock(shared_->mutex);
    shared_->executor.reset();
    shared_->timer = nullptr;
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  [[nodiscard]] std::function<void()> notifier() const {
    return [weak = std::weak_ptr<Shared>(shared_)] { ring(weak); };
  }

  // True once a ring has come since the last wait returned (at once if one already has); false
  // when the pump was cancelled.
  runtime::Task<bool> wait() {
    for (;;) {
      if (shared_->rung.exchange(false)) co_return true;
      const bool stop = co_await runtime::cancelled();
      if (stop) co_return false;
      // Ends when a ring cancels the timer or the driver's abort cancels the wait.
      auto parked = timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(parked);
      const bool aborted = co_await runtime::cancelled();
      if (aborted) co_return false;
    }
  }

 private:
  struct Shared {
    std::atomic<bool> rung{false};
    std::mutex mutex;
    // Both none once the pump has ended.
    std::optional<asio::any_io_executor> executor;
    asio::steady_timer* timer = nullptr;
  };

  static void ring(const std::weak_ptr<Shared>& weak) {
    auto shared = weak.lock();
    if (!shared) return;
    if (shared->rung.exchange(true)) return;
    std::lock_guard lock(shared->mutex);
    if (!shared->executor) return;
    asio::post(*shared->executor, [weak] {
      auto parked = weak.lock();
      if (!parked) return;
      std::lock_guard parked_lock(parked->mutex);
      // A ring the pump has already taken (it drains after taking it) needs no wake-up.
      if (parked->timer != nullptr && parked->rung.load()) parked->timer->cancel();
    });
  }

  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

WorkspaceEventSource workspace_service_event_source(
    std::shared_ptr<workspace::WorkspaceService> service) {
  WorkspaceEventSource source;
  source.drain_shell_events = [service] { return service->shells().drain_transport_events(); };
  source.drain_workspace_events = [service] { return service->drain_events(); };
  source.set_notifier = [service](std::function<void()> notify) {
    service->set_event_notifier(notify);
  };
  return source;
}

GuiCommandSource gui_bridge_command_source() {
  return {[] { return gui_bridge::try_recv_gui_workspace_terminal_command(); },
          [](std::function<void()> notify) {
            gui_bridge::set_gui_workspace_terminal_command_notifier(std::move(notify));
          }};
}

runtime::Task<void> workspace_event_pump(WorkspaceEventSource source,
                                         std::shared_ptr<SessionChannels> channels) {
  // An abort must end the pump through its waits' values, not as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  Wake wake(co_await asio::this_coro::executor);
  // Installed before the first drain: whatever is queued after that drain rings.
  source.set_notifier(wake.notifier());
  for (;;) {
    // The shells' events go first: a workspace event drained in the same wake is younger.
    for (auto& event : source.drain_shell_events()) {
      auto send = send_pty_event(channels->pty_events, PtyEvent{PtyEvent::Shell{std::move(event)}});
      const bool queued = co_await std::move(send);
      if (!queued) co_return;
    }
    for (auto& envelope : source.drain_workspace_events()) {
      auto send = send_pty_event(
          channels->pty_events, PtyEvent{PtyEvent::Plain{protocol::PlainMsg{std::move(envelope)}}});
      const bool queued = co_await std::move(send);
      if (!queued) co_return;
    }
    auto wait = wake.wait();
    const bool woke = co_await std::move(wait);
    if (!woke) co_return;
  }
}

runtime::Task<void> workspace_event_pump(std::shared_ptr<workspace::WorkspaceService> service,
                                         std::shared_ptr<SessionChannels> channels) {
  auto pump =
      workspace_event_pump(workspace_service_event_source(std::move(service)), std::move(channels));
  co_await std::move(pump);
}

runtime::Task<void> gui_workspace_command_pump(std::shared_ptr<SessionChannels> channels,
                                               GuiCommandSource source) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Wake wake(co_await asio::this_coro::executor);
  source.set_notifier(wake.notifier());
  for (;;) {
    while (auto command = source.take()) {
      TerminalV2Control request{TerminalV2Control::GuiWorkspaceCommand{std::move(*command)}};
      if (!send_control(channels->control_requests, std::move(request))) co_return;
    }
    auto wait = wake.wait();
    const bool woke = co_await std::move(wait);
    if (!woke) co_return;
  }
}

}  // namespace velomink::relay::session
