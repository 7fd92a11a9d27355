#pragma once
// The cells and channels the tasks and threads of one relay session share.
//
// Two makers, two structs, each shared by std::shared_ptr (every holder keeps its own
// reference): SecureCells (made first when the live session starts: the two sealed-session
// states, the keys and the app's state as the session sees it) and PtyCells (made by the same
// start once the child's PTY is open: the PTY's handles, the work mode, the status bar, the
// size). SessionChannels holds the four queues.
//
// A Guarded<T> cell is read and changed only inside with(), which holds its mutex for that one
// operation (one seal, one open, one write into the PTY). A re-join takes `secure_keys`, then
// `secure_output`, then `secure_input`, each released before the next is taken. Atomic cells
// change only as their comments say, so no reader needs a consistent view of two of them.
//
// Relay coroutine code only: this header brings in Asio.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/fd.hpp"
#include "cli/command.hpp"
#include "crypto/crypto.hpp"
#include "protocol/session.hpp"
#include "pty/pty.hpp"
#include "relay/local/chrome.hpp"
#include "relay/local/mouse_wheel.hpp"
#include "relay/local/work_mode.hpp"
#include "relay/runtime/task.hpp"
#include "relay/secure/secure_session.hpp"
#include "relay/session/answer_budget.hpp"
#include "relay/session/events.hpp"
#include "relay/session/local_paint.hpp"
#include "relay/transport/connection.hpp"

namespace velomink::relay::session {

// A value under its own mutex.
template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) with the mutex held and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // A copy of the value (for small values).
  [[nodiscard]] T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// Whether the app has resumed the terminal stream since it (re)joined. While not, only
// session-control messages leave the output task.
struct AppResumeGate {
  bool resumed = false;
  bool operator==(const AppResumeGate&) const = default;
};

// The secure state of a session, made first when the live session starts.
struct SecureCells {
  SecureCells(const std::string& room_id, const crypto::SessionKeys& keys)
      : secure_output(room_id, keys), secure_input(room_id, keys), secure_keys(keys) {}

  // Sealing (output task); compression switched on by the input task on the app's hello.
  Guarded<secure::SecureSession> secure_output;
  // Opening (input task).
  Guarded<secure::SecureSession> secure_input;
  // The keys in use, replaced on a re-join with keys new to this run.
  Guarded<secure::SessionKeyRing> secure_keys;
  // The app is believed reachable over the relay.
  std::atomic<bool> app_present{true};
  Guarded<AppResumeGate> resume_gate;
  // From the app's last hello_v2 capability list; cleared on a re-join with new keys.
  std::atomic<bool> incremental_attrs_enabled{false};
  std::atomic<bool> terminal_streams_enabled{false};
  // One higher on each re-join with new keys.
  std::atomic<std::uint64_t> key_generation{1};
};

std::shared_ptr<SecureCells> make_secure_cells(const std::string& room_id,
                                               const crypto::SessionKeys& keys);

// What the live session's start puts into PtyCells: the PTY handles and the session's fixed
// facts.
struct PtyCellsInit {
  pty::PtyWriter pty_writer;
  pty::PtyMaster pty_master;
  pty::ChildKiller child_killer;
  cli::SessionKind session_kind;
  local::chrome::TerminalChromeTitleContext title_context;
  std::uint16_t cols = 80;  // the clamped initial size
  std::uint16_t rows = 24;
  local::chrome::ChromeOutput chrome_output = local::chrome::ChromeOutput::system();
};

// The PTY side of a session, made once the child's PTY is open.
struct PtyCells {
  explicit PtyCells(PtyCellsInit init);

  // At most one snapshot request outstanding: the input task sets it false -> true before it
  // forwards one; the output task clears it once it has built the answer.
  std::atomic<bool> snapshot_request_pending{false};
  // Everything written into the child's input goes through here, one write at a time.
  Guarded<pty::PtyWriter> pty_writer;
  // Taken out (and released) by the driver after the child's exit, or by the keyboard thread
  // when its Ctrl-C policy kills the child; resizes find it gone afterwards.
  Guarded<std::optional<pty::PtyMaster>> pty_master;
  Guarded<pty::ChildKiller> child_killer;
  local::work_mode::WorkModeCell work_mode;
  // The terminal modes the child's output switched on and left on (every kind): read for the
  // wheel rewriting, and switched off on the local terminal at the end.
  Guarded<local::mouse_wheel::MouseReportModes> mouse_modes;
  const cli::SessionKind session_kind;
  local::chrome::TerminalStatusBar status_bar;
  const local::chrome::TerminalChromeTitleContext title_context;
  // The order of the child's output and a paint of the mirror on the local terminal.
  LocalOutputOrder local_order;
  // The size last applied to the PTY (app size or work-mode switch).
  std::atomic<std::uint16_t> pty_cols;
  std::atomic<std::uint16_t> pty_rows;
};

std::shared_ptr<PtyCells> make_pty_cells(PtyCellsInit init);

// ---- channels ----------------------------------------------------------------------------
//
// Each item type has one channel; a send after the receiver closed it fails and the item is
// dropped. Sends never block the runtime: tasks await room (send_pty_event), threads wait on a
// condition variable that the runtime's own executor signals (send_pty_event_blocking), the
// unbounded queues never wait.

inline constexpr std::size_t kPtyEventsCapacity = 256;
inline constexpr std::size_t kCliStatusCapacity = 1;

// A bounded queue whose senders may wait for room. Asio's own close() would leave a sender
// that waits for room waiting for ever (and a later cancel() would then take it for a
// receiver), so close() here first releases every waiting sender with a failure, then closes,
// with no sender able to start waiting in between. Send with send_waiting() (tasks),
// send_blocking() (plain threads) or try_send() so that the gate is respected.
template <class T>
class BoundedQueue
    : public boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  BoundedQueue(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : Channel(executor, capacity) {}
  void close() {
    {
      std::unique_lock gate(send_gate_);
      Channel::cancel();  // waiting senders fail; queued items stay
      Channel::close();
    }
  }
  // Queues the item if there is room at once; false when full or closed (the item is dropped).
  bool try_send(boost::system::error_code ec, T item) { return try_queue(ec, item); }
  // The same, leaving `item` as it was when it is not queued, so that a waiting send can
  // still take it.
  bool try_queue(boost::system::error_code ec, T& item) {
    return Channel::try_send(ec, std::move(item));
  }
  // Held shared by a sender while it starts a send, exclusively by close().
  std::shared_mutex& send_gate() { return send_gate_; }

 private:
  std::shared_mutex send_gate_;
};

// One item, waiting for room; true when it was queued, false when the queue is closed (the
// item is dropped).
template <class T>
runtime::Task<bool> send_waiting(BoundedQueue<T>& queue, T item);
// The same from a plain thread: blocks the calling thread, never a runtime worker, and the send
// completes on the queue's executor (no thread of Asio's own is started for it). Must not be
// called on a runtime thread. With `stop`, the wait for room ends when it fires (false; the
// item may still be queued later, once there is room).
template <class T>
bool send_blocking(BoundedQueue<T>& queue, T item, const base::StopPipe* stop = nullptr);

using PtyEvents = BoundedQueue<PtyEvent>;
// Samples of the CLI status poller to the output task (capacity 1).
using CliStatusChannel = BoundedQueue<protocol::CliStatus>;
// Unbounded: no sender ever waits.
using ControlRequests = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, TerminalV2Control)>;
using transport::ReconnectSignals;
using transport::WriterUpdates;
// Finished workspace answers to the output task. Unbounded: what they hold is bounded by the
// answer budget, and an answer never waits behind the child's output queued in pty_events.
using WorkspaceResponses =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PtyEvent::Plain)>;

// The queues of one session (pty_events bounded at 256, the rest unbounded), and the memory the
// finished workspace answers on their way to the output task may hold.
struct SessionChannels {
  explicit SessionChannels(const boost::asio::any_io_executor& executor,
                           std::size_t workspace_answer_limit = kMaxUnsentWorkspaceAnswerBytes);

  PtyEvents pty_events;
  ControlRequests control_requests;
  ReconnectSignals reconnect_signals;
  WriterUpdates writer_updates;
  WorkspaceResponses workspace_responses;
  WorkspaceAnswerBudget workspace_answers;

  // Closes all five (senders fail from then on; a receive sees the end at once, and what is
  // still queued is dropped, so this comes only once their receivers have taken what matters or
  // are gone) and the answer budget (no request waits for its turn any more).
  void close();
};

std::shared_ptr<SessionChannels> make_session_channels(
    const boost::asio::any_io_executor& executor,
    std::size_t workspace_answer_limit = kMaxUnsentWorkspaceAnswerBytes);

// One event on `pty_events`, waiting for room; true when it was queued, false when the channel
// is closed (the event is dropped).
inline runtime::Task<bool> send_pty_event(PtyEvents& events, PtyEvent event) {
  return send_waiting(events, std::move(event));
}
// The same from a plain thread (the PTY reader, the keyboard thread).
inline bool send_pty_event_blocking(PtyEvents& events, PtyEvent event,
                                    const base::StopPipe* stop = nullptr) {
  return send_blocking(events, std::move(event), stop);
}

// One request on the unbounded `control_requests`, never waiting; false when the output task
// has gone. Use this rather than try_send, which Asio may refuse although there is room.
bool send_control(ControlRequests& requests, TerminalV2Control request);

// One finished workspace answer, never waiting; false when the output task has gone.
bool send_workspace_response(WorkspaceResponses& responses, PtyEvent::Plain answer);

// One reconnect request; false when the input task has gone.
bool signal_reconnect(ReconnectSignals& signals);

// The app's snapshot request, forwarded unless one is still unanswered: sets
// `snapshot_request_pending` from false to true first, and back to false when the output task
// has gone. True when it was forwarded.
bool forward_snapshot_request(std::atomic<bool>& snapshot_request_pending,
                              ControlRequests& requests, protocol::RequestSnapshotV2 request);

}  // namespace velomink::relay::session
