#include "relay/session/state.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/runtime/async.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;
using boost::system::error_code;

std::shared_ptr<SecureCells> make_secure_cells(const std::string& room_id,
                                               const crypto::SessionKeys& keys) {
  return std::make_shared<SecureCells>(room_id, keys);
}

PtyCells::PtyCells(PtyCellsInit init)
    : pty_writer(std::move(init.pty_writer)),
      pty_master(std::optional<pty::PtyMaster>(std::move(init.pty_master))),
      child_killer(std::move(init.child_killer)),
      session_kind(std::move(init.session_kind)),
      status_bar(std::move(init.chrome_output)),
      title_context(std::move(init.title_context)),
      pty_cols(init.cols),
      pty_rows(init.rows) {}

std::shared_ptr<PtyCells> make_pty_cells(PtyCellsInit init) {
  return std::make_shared<PtyCells>(std::move(init));
}

SessionChannels::SessionChannels(const asio::any_io_executor& executor,
                                 std::size_t workspace_answer_limit)
    : pty_events(executor, kPtyEventsCapacity),
      control_requests(executor, transport::kUnboundedQueue),
      reconnect_signals(executor, transport::kUnboundedQueue),
      writer_updates(executor, transport::kUnboundedQueue),
      workspace_responses(executor, transport::kUnboundedQueue),
      workspace_answers(workspace_answer_limit) {}

void SessionChannels::close() {
  pty_events.close();
  control_requests.close();
  reconnect_signals.close();
  writer_updates.close();
  workspace_responses.close();
  workspace_answers.close();
}

std::shared_ptr<SessionChannels> make_session_channels(const asio::any_io_executor& executor,
                                                       std::size_t workspace_answer_limit) {
  return std::make_shared<SessionChannels>(executor, workspace_answer_limit);
}

// Both sends first try to queue at once, which costs the sender no wait and no hand-off to
// another thread. That can fail although there is room (Asio 1.81 refuses try_send after a
// waiting receive was cancelled, until the next receive waits); the waiting send then keeps
// the item in order, as it does when the queue is full.
template <class T>
runtime::Task<bool> send_waiting(BoundedQueue<T>& queue, T item) {
  {
    std::shared_lock gate(queue.send_gate());
    if (!queue.is_open()) co_return false;
    if (queue.try_queue(error_code{}, item)) co_return true;
  }
  // The send starts under the gate (so close() cannot slip between the check and the wait);
  // the wait for room happens outside it.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto send = asio::async_initiate<decltype(token), void(error_code)>(
      [&queue, &item](auto handler) {
        std::shared_lock gate(queue.send_gate());
        queue.async_send(error_code{}, std::move(item), std::move(handler));
      },
      token);
  auto [ec] = co_await std::move(send);
  co_return !ec;
}

// How often a blocked send looks at its stop pipe.
constexpr std::chrono::milliseconds kStopRecheck{20};

// The end of one waiting send, as the blocked thread sees it.
struct BlockingSendDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  // The first end counts.
  void finish(error_code result) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    ec = result;
    cv.notify_all();
  }
};

template <class T>
bool send_blocking(BoundedQueue<T>& queue, T item, const base::StopPipe* stop) {
  auto state = std::make_shared<BlockingSendDone>();
  {
    std::shared_lock gate(queue.send_gate());
    if (!queue.is_open()) return false;
    if (queue.try_queue(error_code{}, item)) return true;
    // The send completes on the queue's own executor (the session's runtime) and only wakes
    // this thread. A handler without an executor of its own (asio::use_future, say) would be
    // completed on Asio's system executor, whose hidden pool starts two threads per CPU that
    // nobody names, owns or joins.
    // A handler the runtime drops uncalled (it was shut down) ends the wait as a failure: the
    // last copy of `abandoned` goes with it.
    std::shared_ptr<void> abandoned(
        nullptr, [state](void*) { state->finish(asio::error::operation_aborted); });
    queue.async_send(error_code{}, std::move(item),
                     asio::bind_executor(queue.get_executor(),
                                         [state, abandoned](error_code ec) { state->finish(ec); }));
  }
  std::unique_lock lock(state->mutex);
  for (;;) {
    // The send stays with the channel when the wait is given up.
    if (state->cv.wait_for(lock, kStopRecheck, [&] { return state->done; })) break;
    if (stop != nullptr && stop->stopped()) return false;
  }
  // Closed while waiting for room, or the runtime went away: the item is dropped.
  return !state->ec;
}

template runtime::Task<bool> send_waiting(BoundedQueue<PtyEvent>&, PtyEvent);
template runtime::Task<bool> send_waiting(BoundedQueue<protocol::CliStatus>&, protocol::CliStatus);
template bool send_blocking(BoundedQueue<PtyEvent>&, PtyEvent, const base::StopPipe*);
template bool send_blocking(BoundedQueue<protocol::CliStatus>&, protocol::CliStatus,
                            const base::StopPipe*);

// Asio 1.81 refuses try_send on a channel with room once a waiting receive was cancelled (as
// the receives of the output and input tasks are whenever another arm of their wait wins),
// until the next receive waits. A send started with async_send is kept instead, buffered or as
// a waiting send the next receive takes in order, so these never lose an item.
template <class Channel, class... Item>
bool queue_without_waiting(Channel& channel, Item&&... item) {
  if (!channel.is_open()) return false;
  channel.async_send(error_code{}, std::forward<Item>(item)..., asio::detached);
  return true;
}

bool send_control(ControlRequests& requests, TerminalV2Control request) {
  return queue_without_waiting(requests, std::move(request));
}

bool send_workspace_response(WorkspaceResponses& responses, PtyEvent::Plain answer) {
  return queue_without_waiting(responses, std::move(answer));
}

bool signal_reconnect(ReconnectSignals& signals) {
  return queue_without_waiting(signals);
}

bool forward_snapshot_request(std::atomic<bool>& snapshot_request_pending,
                              ControlRequests& requests, protocol::RequestSnapshotV2 request) {
  bool expected = false;
  if (!snapshot_request_pending.compare_exchange_strong(expected, true)) return false;
  if (send_control(requests, {TerminalV2Control::RequestSnapshot{std::move(request)}})) return true;
  snapshot_request_pending.store(false);
  return false;
}

}  // namespace velomink::relay::session
