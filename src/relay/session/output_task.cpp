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
#include "relay/session/output_order.hpp"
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

// The loop's lanes: new writers, control requests, status samples, finished workspace answers
// and PTY events (which of them goes when is OutputOrder's).
enum Lane : std::size_t { kWriters, kControls, kStatus, kAnswers, kEvents, kLanes };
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
  // Admitted messages not sent yet, one queue per lane. They go one at a time, each paced, and
  // the loop looks at its lanes between them: a control request waits behind at most the message
  // in flight, never behind the rest of a long batch.
  OutboundLanes out;
  // Which lane goes next.
  OutputOrder order;
  // Finished workspace answers taken out of the events' lane, in the order they came, not yet
  // admitted; each keeps its share of the answers' budget until it is.
  std::deque<PtyEvent::Plain> answers;
  bool exit_queued = false;  // the batch with process_exit is admitted: the last one
  std::uint64_t shell_events_dropped = 0;

  void close_inputs() {
    inbox->stop();
    ctx.channels->pty_events.close();
    ctx.channels->control_requests.close();
    ctx.channels->workspace_responses.close();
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
  inbox.feed(share(channels, channels->workspace_responses), kAnswers,
             [](PtyEvent::Plain answer) { return OutputEvent{PtyEvent{std::move(answer)}}; });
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
  // The connection this send used has been replaced, or is being replaced: its successor waits,
  // or this program closed it itself (the input task saw the loss or the re-join first and makes
  // the new connection, which may take seconds). The loss was seen and is mended already.
  const bool closed_here = sent.error().kind() == base::ErrorKind::ClosedHere;
  if (closed_here || !loop.inbox->empty(kWriters)) {
    loop.core.on_send_failed_on_replaced_writer(msg, sent.error());
  } else if (loop.core.on_send_failed(msg, sent.error())) {
    signal_reconnect(loop.ctx.channels->reconnect_signals);
  }
  co_return base::Status{};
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

// A new writer is taken before anything else.
void take_writer_update(Loop& loop) {
  loop.core.on_writer_update(take_as<transport::RelayWriter>(*loop.inbox, kWriters));
  loop.out.drop_all_but_exit();
}

// The events' lane is sorted from its front before the loop looks at it: output joins the open
// batch (below its size limit) in the order it was read, and a finished workspace answer steps
// aside into the answers' queue. The child's output and the acknowledgements behind an answer
// thus never wait for the answers before them, which the pacer may take seconds to send.
void sort_queued_events(Loop& loop, OutputTime now) {
  OutputInbox& inbox = *loop.inbox;
  while (!inbox.empty(kAnswers)) {
    PtyEvent event = take_as<PtyEvent>(inbox, kAnswers);
    loop.answers.push_back(std::get<PtyEvent::Plain>(std::move(event.value)));
  }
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
         (!polled || inbox.finished(kStatus)) && inbox.finished(kAnswers) &&
         inbox.finished(kEvents) && !answer_may_go(loop);
}

// What the lanes hold now, for the order to decide on.
OutputLanes look(const Loop& loop, OutputTime now) {
  const OutputInbox& inbox = *loop.inbox;
  const OutputTaskCore& core = loop.core;
  OutputLanes l;
  l.writer = !inbox.empty(kWriters);
  l.control = !inbox.empty(kControls);
  l.status = !inbox.empty(kStatus);
  l.control_queued = !loop.out.empty(OutboundLanes::kControl);
  l.terminal_queued = !loop.out.empty(OutboundLanes::kTerminal);
  l.answer_queued = !loop.out.empty(OutboundLanes::kAnswer);
  l.exit_queued = loop.exit_queued;
  l.flush_due = core.flush_due(now);
  l.settle_due = core.settle_armed() && *core.batching().burst_deadline() <= now;
  l.event = !inbox.empty(kEvents);
  l.answer = answer_may_go(loop);
  l.finished = !core.next_deadline() && inputs_finished(loop);
  return l;
}

OutputTaskCore::Step take_event(Loop& loop, OutputTime now) {
  PtyEvent event = take_as<PtyEvent>(*loop.inbox, kEvents);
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
  OutputTaskCore::Batch batch;
  batch.push_back(std::move(answer.msg));
  return batch;
}

// The turns that make a batch.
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
    default:
      break;
  }
  return std::optional<OutputTaskCore::Batch>{};
}

// The exit batch goes ahead of every answer still waiting, which is dropped: the session is
// over for the app, and the end's time is for the exit, not for answers nobody will read.
void drop_waiting_answers(Loop& loop) {
  const std::size_t waiting = loop.answers.size() + loop.out.size(OutboundLanes::kAnswer);
  if (waiting == 0) return;
  logging::log_info(fmt::format("session end: {} workspace answers were not sent", waiting));
  loop.answers.clear();
  while (!loop.out.empty(OutboundLanes::kAnswer)) loop.out.take(OutboundLanes::kAnswer);
}

// Admits the batch of `turn` into that turn's lane.
void admit_batch(Loop& loop, Turn turn, OutputTaskCore::Batch batch) {
  GateOutcome outcome = loop.core.admit(std::move(batch));
  if (outcome.exit_case) {
    loop.exit_queued = true;
    drop_waiting_answers(loop);
  }
  if (outcome.passing.empty()) return;
  if (turn == Turn::Control || turn == Turn::Status) {
    loop.out.queue_control(std::move(outcome.passing));
  } else if (turn == Turn::Answer) {
    loop.out.queue_answer(std::move(outcome.passing));
  } else {
    loop.out.queue_terminal(std::move(outcome.passing));
  }
}

OutboundLanes::Lane lane_of(Turn send) {
  switch (send) {
    case Turn::SendControl:
      return OutboundLanes::kControl;
    case Turn::SendAnswer:
      return OutboundLanes::kAnswer;
    default:
      return OutboundLanes::kTerminal;
  }
}

Task<base::Status> send_next(Loop& loop, OutboundLanes::Lane lane) {
  auto send = send_one(loop, loop.out.take(lane));
  auto sent = co_await std::move(send);
  if (!sent) co_return sent;
  auto cancelled = runtime::cancelled();
  const bool stop = co_await std::move(cancelled);
  if (stop) co_return cancelled_end();
  co_return base::Status{};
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

// Carries out, turn after turn, what the order names.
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
    const OutputTime now = loop->ctx.clock->now();
    if (!loop->exit_queued) sort_queued_events(*loop, now);
    const Turn turn = loop->order.next(look(*loop, now));
    loop->order.taken(turn);
    switch (turn) {
      case Turn::Writer:
        take_writer_update(*loop);
        continue;
      case Turn::LetFeedersIn:
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      case Turn::SendControl:
      case Turn::SendAnswer:
      case Turn::SendTerminal:
      case Turn::Wait: {
        auto step = turn == Turn::Wait ? wait_for_work(*loop) : send_next(*loop, lane_of(turn));
        base::Status status = co_await std::move(step);
        if (!status) co_return status;
        continue;
      }
      case Turn::FinishExit: {
        // Once all of the exit batch has reached the relay the task ends.
        auto received = wait_until_received(*loop);
        co_await std::move(received);
        co_return base::Status{};
      }
      case Turn::End:
        co_return base::Status{};
      case Turn::Control:
      case Turn::Status:
      case Turn::Flush:
      case Turn::Settle:
      case Turn::Event:
      case Turn::Answer:
        break;
    }
    OutputTaskCore::Step step = take_turn(*loop, turn, now);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step) admit_batch(*loop, turn, std::move(**step));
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
                                  {},
                                  false,
                                  0});
  auto run = output_loop(loop);
  co_return co_await std::move(run);
}

}  // namespace velomink::relay::session
