#include "relay/session/output_task.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fatal.hpp"
#include "relay/log/log.hpp"
#include "relay/runtime/async.hpp"
#include "relay/runtime/inbox.hpp"
#include "relay/session/status_poller.hpp"
#include "relay/transport/pacer.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;
using protocol::PlainMsg;
using runtime::Task;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

class SteadyOutputClock final : public OutputClock {
 public:
  OutputTime now() const override { return std::chrono::steady_clock::now(); }
  SteadyTime real_instant(OutputTime t) const override { return t; }
};

class FastOutputClock final : public OutputClock {
 public:
  explicit FastOutputClock(unsigned speed)
      : speed_(speed == 0 ? 1 : speed), origin_(std::chrono::steady_clock::now()) {}
  OutputTime now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) * speed_;
  }
  SteadyTime real_instant(OutputTime t) const override { return origin_ + (t - origin_) / speed_; }

 private:
  unsigned speed_;
  SteadyTime origin_;
};

// The loop's lanes, in the order it takes them: a new writer first, then every control request,
// then a status sample, and PTY events last (due timers come between those two).
enum Lane : std::size_t { kWriters, kControls, kStatus, kEvents, kLanes };
using OutputEvent =
    std::variant<transport::RelayWriter, TerminalV2Control, protocol::CliStatus, PtyEvent>;
using OutputInbox = runtime::Inbox<OutputEvent, kLanes>;

// At most this many PTY events wait in the loop's lane; the rest wait in `pty_events`, whose
// senders then wait for room as the bounded queue has them.
constexpr std::size_t kEventsInHand = 64;
// How long the feeder of pty_events lets output gather while output only joins an open batch.
constexpr std::chrono::milliseconds kLazyRound{4};

template <class T>
T take_as(OutputInbox& inbox, Lane lane) {
  return std::get<T>(std::move(*inbox.take(lane)));
}

// A piece of output joins the open batch's pending bytes at once, but only below the batch's
// size limit: below it, joining costs no feed, no batch and cannot fail.
bool joins_pending(const OutputTaskCore& core, const OutputEvent* event) {
  const auto* pty_event = event != nullptr ? std::get_if<PtyEvent>(event) : nullptr;
  const auto* output =
      pty_event != nullptr ? std::get_if<PtyEvent::Output>(&pty_event->value) : nullptr;
  return output != nullptr &&
         core.batching().pending_size() + output->bytes.size() < kOutputFlushBytes;
}

// A finished workspace answer: it may be large, and the pacer takes its time over it.
bool is_workspace_answer(const OutputEvent* event) {
  const auto* pty_event = event != nullptr ? std::get_if<PtyEvent>(event) : nullptr;
  const auto* plain =
      pty_event != nullptr ? std::get_if<PtyEvent::Plain>(&pty_event->value) : nullptr;
  return plain != nullptr && plain->msg.kind() == protocol::PlainMsgKind::WorkspaceResponse;
}

struct Loop {
  OutputTaskContext ctx;
  OutputTaskCore core;
  std::shared_ptr<OutputInbox> inbox;
  std::shared_ptr<CliStatusChannel> status_channel;
  transport::RelayOutboundBytePacer pacer;
  asio::steady_timer pace;
  // Admitted messages not sent yet, in order. They go one at a time, each paced, and the loop
  // looks at its lanes between them: a control request waits behind at most the message in
  // flight, never behind the rest of a long batch.
  std::deque<PlainMsg> outbox;
  // Finished workspace answers taken out of the events' lane, in the order they came, not yet
  // admitted; each keeps its share of the answers' budget until it is.
  std::deque<PtyEvent::Plain> answers;
  bool exit_queued = false;     // the batch with process_exit is in the outbox: the last one
  bool served_control = false;  // since the feeders last had their turn
  bool answer_turn = false;     // the last turn went to an event: a waiting answer goes next
  std::uint64_t shell_events_dropped = 0;

  void close_inputs() {
    inbox->stop();
    ctx.channels->pty_events.close();
    ctx.channels->control_requests.close();
    ctx.channels->writer_updates.close();
    status_channel->close();
  }
};

// A channel member of the shared queues, kept alive by the queues' own reference.
template <class Channel>
std::shared_ptr<Channel> share(const std::shared_ptr<SessionChannels>& channels, Channel& member) {
  return std::shared_ptr<Channel>(channels, &member);
}

void start_feeders(const std::shared_ptr<Loop>& loop) {
  auto& inbox = *loop->inbox;
  auto& channels = loop->ctx.channels;
  auto as_event = [](auto&& item) { return OutputEvent{std::move(item)}; };
  inbox.feed(share(channels, channels->writer_updates), kWriters, as_event);
  inbox.feed(share(channels, channels->control_requests), kControls, as_event);
  runtime::FeedOptions one_sample;
  one_sample.cap = kCliStatusCapacity;
  inbox.feed(loop->status_channel, kStatus, as_event, std::move(one_sample));
  // While a batch is open and no settle window is, output only has to be in the mirror by the
  // batch's deadline, which the loop's wait already has: the feeder takes it in rounds rather
  // than in a receive that every piece would complete, each waking a runtime thread.
  std::weak_ptr<Loop> weak = loop;
  runtime::FeedOptions events;
  events.cap = kEventsInHand;
  events.nap_while = [weak] {
    auto l = weak.lock();
    return l && l->core.batching().flush_deadline().has_value() && !l->core.settle_armed();
  };
  events.nap = kLazyRound;
  inbox.feed(share(channels, channels->pty_events), kEvents, as_event, std::move(events));
}

std::unexpected<base::Error> cancelled_end() {
  return std::unexpected(base::Error("relay output task cancelled"));
}

// Seals, paces and sends one admitted message. An error ends the task.
Task<base::Status> send_one(Loop& loop, PlainMsg msg) {
  auto sealed = loop.core.seal(msg);
  if (!sealed && is_unsendable_message_error(sealed.error())) {
    // One message the app cannot be sent (an acknowledgement echoing an oversized stream id,
    // say) costs that message, never the mirroring.
    logging::log_warn(fmt::format("dropping outbound {} message: {}", msg.kind_name(),
                                  sealed.error().one_line()));
    co_return base::Status{};
  }
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  if (!loop.core.writer()) co_return base::Status{};
  const std::uint64_t len = sealed->size();
  for (;;) {
    const auto delay = loop.pacer.delay_for(len, loop.ctx.clock->now());
    if (!delay) break;
    loop.pace.expires_at(loop.ctx.clock->real_instant(loop.ctx.clock->now() + *delay));
    auto wait = loop.pace.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    auto cancelled = runtime::cancelled();
    const bool stop = co_await std::move(cancelled);
    if (stop) co_return cancelled_end();
  }
  const transport::RelayWriter writer = *loop.core.writer();
  auto send = loop.ctx.transport->send(writer, std::move(*sealed));
  auto sent = co_await std::move(send);
  if (sent) {
    loop.core.on_sent(msg);
    co_return base::Status{};
  }
  // The session's end stopped the task in the middle of a send: the link was closed on
  // purpose, which is no loss to report or repair.
  auto cancelled = runtime::cancelled();
  const bool stop = co_await std::move(cancelled);
  if (stop) co_return cancelled_end();
  // A writer handed over meanwhile is taken by the loop first once it is in its lane: let a
  // hand-over that has already completed reach it before deciding.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  if (!loop.inbox->empty(kWriters)) {
    // The connection this send used has been replaced: the loss was seen and mended already.
    loop.core.on_send_failed_on_replaced_writer(msg, sent.error());
  } else if (loop.core.on_send_failed(msg, sent.error())) {
    signal_reconnect(loop.ctx.channels->reconnect_signals);
  }
  co_return base::Status{};
}

// A snapshot, or a resume's answer, brings the app's main terminal to the state the mirror had
// when it was built: the main terminal's patches (and older snapshots) waiting before it in the
// outbox are covered by it and need not go first. A cache-resetting snapshot keeps its place,
// so the app drops its cache as it was told.
bool brings_main_terminal_up_to_date(const PlainMsg& m) {
  return m.kind() == protocol::PlainMsgKind::TerminalSnapshotV2 ||
         m.kind() == protocol::PlainMsgKind::ResumeAcceptedV2;
}

bool covered_by_later_snapshot(const PlainMsg& m) {
  return m.kind() == protocol::PlainMsgKind::TerminalPatchV2 ||
         (m.kind() == protocol::PlainMsgKind::TerminalSnapshotV2 && !is_reset_snapshot(m));
}

// Appends an admitted batch; whatever of the main terminal waits before its last snapshot (or
// resume answer) goes.
void queue_batch(std::deque<PlainMsg>& outbox, std::vector<PlainMsg> batch) {
  const auto last = std::find_if(batch.rbegin(), batch.rend(), brings_main_terminal_up_to_date);
  const bool covering = last != batch.rend();
  // The outbox's index of that last snapshot once the batch is in.
  const std::size_t covered =
      covering ? outbox.size() + static_cast<std::size_t>(batch.rend() - last) - 1 : 0;
  for (PlainMsg& m : batch) outbox.push_back(std::move(m));
  if (!covering) return;
  const auto end = outbox.begin() + static_cast<std::ptrdiff_t>(covered);
  outbox.erase(std::remove_if(outbox.begin(), end, covered_by_later_snapshot), end);
}

// Once the child's side of the PTY is gone (the driver released the master after the child's
// exit, or the Ctrl-C rule killed it), the session is ending: the workspace shell is closed
// next, and its output must not hold up the child's last output and process_exit behind it.
bool child_side_gone(const PtyCells& pty) {
  return pty.pty_master.with([](const std::optional<pty::PtyMaster>& m) { return !m.has_value(); });
}

// How often the end looks whether the last messages have left the program.
constexpr std::chrono::milliseconds kSentPoll{20};

// Once the exit batch has been written: waits until the relay has all of it. Closing the socket
// with bytes still on their way (or with the app's messages unread, which resets the link) would
// drop them, and with a busy link those are the exit batch itself. The input task still reads
// meanwhile; the session's end bounds the wait (it cancels the task).
Task<void> wait_until_received(Loop& loop) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer poll(executor);
  for (;;) {
    const auto writer = loop.core.writer();
    if (!writer || loop.ctx.transport->unsent_bytes(*writer) == 0) co_return;
    poll.expires_after(kSentPoll);
    auto wait = poll.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
    auto cancelled = runtime::cancelled();
    const bool stop = co_await std::move(cancelled);
    if (stop) co_return;
  }
}

// Closes the task's queues on every way out, an exception or the frame's destruction included.
struct CloseOnExit {
  Loop* loop;
  ~CloseOnExit() { loop->close_inputs(); }
};

// ---- the loop's steps ---------------------------------------------------------------------

// A new writer is taken before anything else. What was admitted for the old connection goes
// with it, as a send on it would have: the app on the new one resumes and is brought up to date
// then. The child's exit is still told.
bool take_writer_update(Loop& loop) {
  if (loop.inbox->empty(kWriters)) return false;
  loop.core.on_writer_update(take_as<transport::RelayWriter>(*loop.inbox, kWriters));
  std::erase_if(loop.outbox,
                [](const PlainMsg& m) { return m.kind() != protocol::PlainMsgKind::ProcessExit; });
  return true;
}

// The events' lane is sorted from its front before the loop looks at it: output joins the open
// batch (below its size limit) in the order it was read, and a finished workspace answer steps
// aside into the answers' queue. The child's output and the acknowledgements behind an answer
// thus never wait for the answers before them, which the pacer may take seconds to send.
void sort_queued_events(Loop& loop, OutputTime now) {
  OutputInbox& inbox = *loop.inbox;
  for (;;) {
    const OutputEvent* front = inbox.front(kEvents);
    if (is_workspace_answer(front)) {
      PtyEvent event = take_as<PtyEvent>(inbox, kEvents);
      loop.answers.push_back(std::get<PtyEvent::Plain>(std::move(event.value)));
    } else if (joins_pending(loop.core, front)) {
      [[maybe_unused]] auto joined = loop.core.on_pty_event(take_as<PtyEvent>(inbox, kEvents), now);
    } else {
      return;
    }
  }
}

// Answers wait once the session is ending: the exit batch goes ahead of them.
bool answer_may_go(const Loop& loop) {
  return !loop.answers.empty() && !(loop.ctx.pty && child_side_gone(*loop.ctx.pty));
}

bool inputs_finished(const Loop& loop) {
  const OutputInbox& inbox = *loop.inbox;
  const bool polled = static_cast<bool>(loop.ctx.start_status_poller);
  return inbox.finished(kWriters) && inbox.finished(kControls) &&
         (!polled || inbox.finished(kStatus)) && inbox.finished(kEvents) && !answer_may_go(loop);
}

// What the loop does next. The lanes in their fixed order; every control request queued goes
// before any output, and after serving them the loop lets requests already handed to the
// feeder reach their lane before it looks past them. No further output is taken while admitted
// messages wait, so the mirror stays at most one batch ahead of what the app was sent. The main
// terminal goes ahead of the workspace answers, which share the pacer with it: an answer goes
// when nothing of the terminal is ready, or after a terminal event when both wait, so that
// neither starves the other.
enum class Turn {
  Control,
  LetFeedersIn,
  Status,
  SendNext,
  Flush,
  Settle,
  Event,
  Answer,
  Wait,
  End
};

Turn next_turn(const Loop& loop, OutputTime now) {
  const OutputInbox& inbox = *loop.inbox;
  const OutputTaskCore& core = loop.core;
  if (!inbox.empty(kControls)) return Turn::Control;
  if (loop.served_control) return Turn::LetFeedersIn;
  if (!inbox.empty(kStatus)) return Turn::Status;
  if (!loop.outbox.empty()) return Turn::SendNext;
  if (core.flush_due(now)) return Turn::Flush;
  if (core.settle_armed() && *core.batching().burst_deadline() <= now) return Turn::Settle;
  const bool answer_waits = answer_may_go(loop);
  if (!inbox.empty(kEvents) && !(answer_waits && loop.answer_turn)) return Turn::Event;
  if (answer_waits) return Turn::Answer;
  if (!core.next_deadline() && inputs_finished(loop)) return Turn::End;
  return Turn::Wait;
}

OutputTaskCore::Step take_event(Loop& loop, OutputTime now) {
  PtyEvent event = take_as<PtyEvent>(*loop.inbox, kEvents);
  loop.answer_turn = true;
  if (std::holds_alternative<PtyEvent::Shell>(event.value) && loop.ctx.pty &&
      child_side_gone(*loop.ctx.pty)) {
    if (loop.shell_events_dropped++ == 0)
      logging::log_info("workspace shell output after the child's exit is not mirrored");
    return std::optional<OutputTaskCore::Batch>{};
  }
  return loop.core.on_pty_event(std::move(event), now);
}

// The oldest answer, as a batch of its own; its share of the budget goes as it is admitted.
OutputTaskCore::Batch take_answer(Loop& loop) {
  PtyEvent::Plain answer = std::move(loop.answers.front());
  loop.answers.pop_front();
  loop.answer_turn = false;
  OutputTaskCore::Batch batch;
  batch.push_back(std::move(answer.msg));
  return batch;
}

OutputTaskCore::Step take_turn(Loop& loop, Turn turn, OutputTime now) {
  OutputTaskCore& core = loop.core;
  switch (turn) {
    case Turn::Control:
      return core.on_control(take_as<TerminalV2Control>(*loop.inbox, kControls), now);
    case Turn::Status:
      return std::optional<OutputTaskCore::Batch>{
          core.on_cli_status(take_as<protocol::CliStatus>(*loop.inbox, kStatus))};
    case Turn::Flush:
      return core.on_flush_timer();
    case Turn::Settle:
      return core.on_settle_timer(now);
    case Turn::Event:
      return take_event(loop, now);
    case Turn::Answer:
      return std::optional<OutputTaskCore::Batch>{take_answer(loop)};
    case Turn::LetFeedersIn:
    case Turn::SendNext:
    case Turn::Wait:
    case Turn::End:
      break;
  }
  return std::optional<OutputTaskCore::Batch>{};
}

// The exit batch goes ahead of every answer still waiting, which is dropped: the session is
// over for the app, and the end's time is for the exit, not for answers nobody will read.
void drop_waiting_answers(Loop& loop) {
  if (loop.answers.empty()) return;
  logging::log_info(
      fmt::format("session end: {} workspace answers were not sent", loop.answers.size()));
  loop.answers.clear();
}

void admit_batch(Loop& loop, OutputTaskCore::Batch batch) {
  GateOutcome outcome = loop.core.admit(std::move(batch));
  queue_batch(loop.outbox, std::move(outcome.passing));
  loop.exit_queued = outcome.exit_case;
  if (loop.exit_queued) drop_waiting_answers(loop);
}

Task<base::Status> send_next(Loop& loop) {
  auto send = send_one(loop, std::move(loop.outbox.front()));
  loop.outbox.pop_front();
  auto sent = co_await std::move(send);
  if (!sent) co_return sent;
  auto cancelled = runtime::cancelled();
  const bool stop = co_await std::move(cancelled);
  if (stop) co_return cancelled_end();
  co_return base::Status{};
}

// The exit batch is the last: only what is queued before it still goes out; once all of it has
// reached the relay the task ends (a value). Nothing while messages are left to send.
Task<std::optional<base::Status>> send_last(Loop& loop) {
  if (loop.outbox.empty()) {
    auto received = wait_until_received(loop);
    co_await std::move(received);
    co_return base::Status{};
  }
  auto sent = send_next(loop);
  base::Status status = co_await std::move(sent);
  if (!status) co_return status;
  co_return std::nullopt;
}

Task<base::Status> wait_for_work(Loop& loop) {
  // A cancellation that came while a batch was sent is seen here, before the wait.
  auto before = runtime::cancelled();
  const bool cancelled_before = co_await std::move(before);
  if (cancelled_before) co_return cancelled_end();
  const auto deadline = loop.core.next_deadline();
  auto wait =
      loop.inbox->wait(deadline ? loop.ctx.clock->real_instant(*deadline) : SteadyTime::max());
  co_await std::move(wait);
  auto after = runtime::cancelled();
  const bool cancelled_after = co_await std::move(after);
  if (cancelled_after) co_return cancelled_end();
  co_return base::Status{};
}

Task<base::Status> output_loop(std::shared_ptr<Loop> loop) {
  // A cancelled task is told by cancelled() after its wait, not by an exception from the next
  // operation, so that it ends through its own path.
  co_await asio::this_coro::throw_if_cancelled(false);
  const CloseOnExit close_on_exit{loop.get()};
  auto executor = co_await asio::this_coro::executor;
  start_feeders(loop);
  if (loop->ctx.start_status_poller) loop->ctx.start_status_poller(loop->status_channel);
  if (loop->ctx.injected_error) co_return base::fail(*loop->ctx.injected_error);

  for (;;) {
    if (take_writer_update(*loop)) continue;
    if (loop->exit_queued) {
      auto last = send_last(*loop);
      std::optional<base::Status> ended = co_await std::move(last);
      if (ended) co_return std::move(*ended);
      continue;
    }
    const OutputTime now = loop->ctx.clock->now();
    sort_queued_events(*loop, now);
    const Turn turn = next_turn(*loop, now);
    loop->served_control = turn == Turn::Control;
    if (turn == Turn::End) co_return base::Status{};
    if (turn == Turn::LetFeedersIn) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    if (turn == Turn::SendNext || turn == Turn::Wait) {
      auto step = turn == Turn::SendNext ? send_next(*loop) : wait_for_work(*loop);
      base::Status status = co_await std::move(step);
      if (!status) co_return status;
      continue;
    }
    OutputTaskCore::Step step = take_turn(*loop, turn, now);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step) admit_batch(*loop, std::move(**step));
  }
}

}  // namespace

std::shared_ptr<const OutputClock> steady_output_clock() {
  return std::make_shared<SteadyOutputClock>();
}

std::shared_ptr<const OutputClock> fast_output_clock(unsigned speed) {
  return std::make_shared<FastOutputClock>(speed);
}

StartStatusPoller session_status_poller(std::string program, std::optional<std::uint32_t> child_pid,
                                        asio::thread_pool& blocking) {
  return [program = std::move(program), child_pid,
          &blocking](std::shared_ptr<CliStatusChannel> samples) {
    auto executor = samples->get_executor();
    asio::co_spawn(executor, cli_status_poll_task(program, child_pid, std::move(samples), blocking),
                   asio::detached);
  };
}

std::string random_terminal_run_id() {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::array<unsigned char, 4> bytes{};
  // Without randomness the session cannot tell its runs apart: an unrecoverable fault.
  base::fill_random_or_stop(bytes);
  std::string id;
  for (unsigned char b : bytes) id.push_back(kAlphabet[b % kAlphabet.size()]);
  return id;
}

Task<base::Status> relay_output_task(OutputTaskContext context) {
  if (context.core.terminal_run_id.empty()) context.core.terminal_run_id = random_terminal_run_id();
  if (!context.transport) context.transport = relay_output_transport();
  if (!context.clock) context.clock = steady_output_clock();
  // The loop and its queue pumps run on the caller's executor, a strand like every top-level
  // task's, so they never run at the same time.
  auto executor = co_await asio::this_coro::executor;
  auto loop =
      std::make_shared<Loop>(Loop{context,
                                  OutputTaskCore(context.core, context.secure, context.pty,
                                                 context.transport, context.ws_writer),
                                  OutputInbox::make(executor),
                                  std::make_shared<CliStatusChannel>(executor, kCliStatusCapacity),
                                  transport::RelayOutboundBytePacer(context.clock->now()),
                                  asio::steady_timer(executor),
                                  {},
                                  {},
                                  false,
                                  false,
                                  false,
                                  0});
  auto run = output_loop(loop);
  co_return co_await std::move(run);
}

}  // namespace velomink::relay::session
