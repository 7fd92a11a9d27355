#include "relay/session/output_task.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "relay/log/log.hpp"
#include "relay/runtime/async.hpp"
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

// One queue's item in hand. Each queue has a pump, a coroutine on the loop's strand, that
// receives one item into its arm and waits until the loop has taken it before it receives the
// next: the loop can then look at every arm in priority order without losing an item to a
// race (no receive is ever raced or cancelled while the loop runs), and a bounded queue still
// holds its senders back.
template <class T>
struct Arm {
  explicit Arm(const asio::any_io_executor& ex) : taken(ex) {}
  std::optional<T> item;
  bool closed = false;
  asio::steady_timer taken;  // cancelled when the loop takes the item

  T take() {
    T value = std::move(*item);
    item.reset();
    taken.cancel();
    return value;
  }
  [[nodiscard]] bool disabled() const { return closed && !item; }
};

struct LoopState {
  explicit LoopState(const asio::any_io_executor& ex)
      : wake(ex), pace(ex), nap(ex), writers(ex), controls(ex), status(ex), events(ex) {}
  // The loop's wait: cancelled by a pump, or expires at a deadline.
  asio::steady_timer wake;
  asio::steady_timer pace;
  asio::steady_timer nap;  // the pty_events pump's round while output only joins a batch
  Arm<transport::RelayWriter> writers;
  Arm<TerminalV2Control> controls;
  Arm<protocol::CliStatus> status;
  Arm<PtyEvent> events;
  // Taken from pty_events past the arm (see absorb_queued_output), waiting for its turn.
  std::optional<PtyEvent> held_event;
  bool stopped = false;

  void stop() {
    stopped = true;
    nap.cancel();
    writers.taken.cancel();
    controls.taken.cancel();
    status.taken.cancel();
    events.taken.cancel();
  }
};

// The next PtyEvent in queue order: one set aside, else the one in the arm.
std::optional<PtyEvent> next_event(LoopState& state) {
  if (state.held_event) return std::exchange(state.held_event, std::nullopt);
  if (state.events.item) return state.events.take();
  return std::nullopt;
}

// The next queued PtyEvent behind the arm's, if one is queued. While the arm holds an item its
// pump has no receive outstanding, so nothing is taken out of order.
std::optional<PtyEvent> take_queued_event(PtyEvents& events) {
  std::optional<PtyEvent> out;
  events.try_receive([&](boost::system::error_code, PtyEvent e) { out.emplace(std::move(e)); });
  return out;
}

// A piece of output joins the open batch's pending bytes at once, but only below the batch's
// size limit: below it, joining costs no feed, no batch and cannot fail.
bool joins_pending(const OutputTaskCore& core, const PtyEvent& event) {
  const auto* output = std::get_if<PtyEvent::Output>(&event.value);
  return output != nullptr && core.batching().pending_size() + output->bytes.size() < kOutputFlushBytes;
}

// Output queued behind whatever the loop takes next belongs to the open batch: it joins the
// pending bytes at once, below the size limit. The piece that would reach the limit, or an
// event of another kind, waits for its own arm, so no other arm ever waits behind output.
void absorb_queued_output(LoopState& state, PtyEvents& events, OutputTaskCore& core,
                          OutputTime now) {
  if (state.held_event) return;
  if (state.events.item) {
    if (!joins_pending(core, *state.events.item)) return;
    [[maybe_unused]] auto joined = core.on_pty_event(state.events.take(), now);
  }
  while (auto event = take_queued_event(events)) {
    if (!joins_pending(core, *event)) {
      state.held_event = std::move(event);
      return;
    }
    [[maybe_unused]] auto joined = core.on_pty_event(std::move(*event), now);
  }
}

// Puts a pump's item into its arm, wakes the loop and waits until the loop has taken it (or
// the loop has stopped).
template <class T>
Task<void> hand_to_loop(LoopState& state, Arm<T>& arm, T item) {
  arm.item.emplace(std::move(item));
  state.wake.cancel();
  while (arm.item && !state.stopped) {
    arm.taken.expires_at(SteadyTime::max());
    auto wait = arm.taken.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
}

template <class T, class Channel>
Task<void> pump(std::shared_ptr<LoopState> state, std::shared_ptr<Channel> channel,
                Arm<T> LoopState::*member) {
  Arm<T>& arm = (*state).*member;
  for (;;) {
    auto receive = channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto received = co_await std::move(receive);
    if (state->stopped) co_return;
    if (std::get<0>(received)) {
      arm.closed = true;
      state->wake.cancel();
      co_return;
    }
    auto handed = hand_to_loop(*state, arm, std::move(std::get<1>(received)));
    co_await std::move(handed);
    if (state->stopped) co_return;
  }
}

// A channel member of the shared queues, kept alive by the queues' own reference.
template <class Channel>
std::shared_ptr<Channel> share(const std::shared_ptr<SessionChannels>& channels, Channel& member) {
  return std::shared_ptr<Channel>(channels, &member);
}

struct Loop {
  OutputTaskContext ctx;
  OutputTaskCore core;
  std::shared_ptr<LoopState> state;
  std::shared_ptr<CliStatusChannel> status_channel;
  transport::RelayOutboundBytePacer pacer;

  void close_inputs() {
    state->stop();
    ctx.channels->pty_events.close();
    ctx.channels->control_requests.close();
    ctx.channels->writer_updates.close();
    status_channel->close();
  }
};

// How long the pump of pty_events lets output gather while it only joins an open batch.
constexpr std::chrono::milliseconds kLazyRound{4};

// The pump of pty_events. Like the others it hands each item to the loop through its arm, with
// one exception that keeps a stream of output from costing a wake-up per piece: while a batch
// is open and no settle window is, output that stays below the batch's size limit only has to
// be in the mirror by the batch's deadline, which the loop's wait already has. Such pieces join
// the pending bytes right here, as the loop's own absorb would at its next pass (provided
// nothing taken earlier still waits for the loop: then they keep their order), and the pump
// takes them in rounds: it lets the reader queue for a few milliseconds rather than waiting in a
// receive that every piece would have to complete, each waking a runtime thread.
Task<void> event_pump(std::shared_ptr<Loop> loop) {
  LoopState& state = *loop->state;
  PtyEvents& events = loop->ctx.channels->pty_events;
  OutputTaskCore& core = loop->core;
  auto lazy = [&] {
    return core.batching().flush_deadline().has_value() && !core.settle_armed() && !state.held_event &&
           !state.events.item;
  };
  for (;;) {
    auto receive = events.async_receive(asio::as_tuple(asio::use_awaitable));
    auto [ec, event] = co_await std::move(receive);
    if (state.stopped) co_return;
    if (ec) {
      state.events.closed = true;
      state.wake.cancel();
      co_return;
    }
    std::optional<PtyEvent> next(std::move(event));
    while (next && lazy() && joins_pending(core, *next)) {
      [[maybe_unused]] auto joined = core.on_pty_event(std::move(*next), loop->ctx.clock->now());
      next = take_queued_event(events);
      if (!next && lazy()) {
        state.nap.expires_after(kLazyRound);
        auto nap = state.nap.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(nap);
        if (state.stopped) co_return;
        next = take_queued_event(events);
      }
    }
    if (!next) continue;
    auto handed = hand_to_loop(state, state.events, std::move(*next));
    co_await std::move(handed);
    if (state.stopped) co_return;
  }
}

// Seals, paces and sends one admitted batch. An error ends the task.
Task<base::Status> send_batch(Loop& loop, std::vector<PlainMsg> passing) {
  for (const PlainMsg& msg : passing) {
    auto sealed = loop.core.seal(msg);
    if (!sealed && is_unsendable_message_error(sealed.error())) {
      // One message the app cannot be sent (an acknowledgement echoing an oversized stream id,
      // say) costs that message, never the mirroring.
      logging::log_warn(fmt::format("dropping outbound {} message: {}", msg.kind_name(),
                                    sealed.error().one_line()));
      continue;
    }
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    if (!loop.core.writer()) continue;
    const std::uint64_t len = sealed->size();
    for (;;) {
      const auto delay = loop.pacer.delay_for(len, loop.ctx.clock->now());
      if (!delay) break;
      loop.state->pace.expires_at(loop.ctx.clock->real_instant(loop.ctx.clock->now() + *delay));
      auto wait = loop.state->pace.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
    const transport::RelayWriter writer = *loop.core.writer();
    auto send = loop.ctx.transport->send(writer, std::move(*sealed));
    auto sent = co_await std::move(send);
    if (sent) {
      loop.core.on_sent(msg);
      continue;
    }
    // A writer handed over meanwhile is taken by the loop's first arm once it is queued: let a
    // hand-over that has already completed reach it before deciding.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    if (loop.state->writers.item) {
      // The connection this send used has been replaced: the loss was seen and mended already.
      loop.core.on_send_failed_on_replaced_writer(msg, sent.error());
    } else if (loop.core.on_send_failed(msg, sent.error())) {
      signal_reconnect(loop.ctx.channels->reconnect_signals);
    }
  }
  co_return base::Status{};
}

// Closes the task's queues on every way out, an exception or the frame's destruction included.
struct CloseOnExit {
  Loop* loop;
  ~CloseOnExit() { loop->close_inputs(); }
};

Task<base::Status> output_loop(std::shared_ptr<Loop> loop) {
  // A cancelled task is told by cancelled() after its wait, not by an exception from the next
  // operation, so that it ends through its own path.
  co_await asio::this_coro::throw_if_cancelled(false);
  const CloseOnExit close_on_exit{loop.get()};
  auto executor = co_await asio::this_coro::executor;
  auto& state = *loop->state;
  auto& channels = loop->ctx.channels;
  asio::co_spawn(executor,
                 pump(loop->state, share(channels, channels->writer_updates), &LoopState::writers),
                 asio::detached);
  asio::co_spawn(
      executor,
      pump(loop->state, share(channels, channels->control_requests), &LoopState::controls),
      asio::detached);
  asio::co_spawn(executor, pump(loop->state, loop->status_channel, &LoopState::status),
                 asio::detached);
  asio::co_spawn(executor, event_pump(loop), asio::detached);
  if (loop->ctx.start_status_poller) {
    loop->ctx.start_status_poller(loop->status_channel);
  } else {
    state.status.closed = true;
  }
  if (loop->ctx.injected_error) co_return base::fail(*loop->ctx.injected_error);

  const OutputClock& clock = *loop->ctx.clock;
  OutputTaskCore& core = loop->core;
  PtyEvents& events = channels->pty_events;
  for (;;) {
    const OutputTime now = clock.now();
    OutputTaskCore::Step step = std::optional<OutputTaskCore::Batch>{};
    // The arms in their fixed order, one item per pass: a control request, a status sample or
    // a due timer never waits for more than the batch being sent, however much output queues.
    if (state.writers.item) {
      core.on_writer_update(state.writers.take());
      continue;
    }
    absorb_queued_output(state, events, core, now);
    if (state.controls.item) {
      step = core.on_control(state.controls.take(), now);
    } else if (state.status.item) {
      step = std::optional<OutputTaskCore::Batch>{core.on_cli_status(state.status.take())};
    } else if (core.flush_due(now)) {
      step = core.on_flush_timer();
    } else if (core.settle_armed() && *core.batching().burst_deadline() <= now) {
      step = core.on_settle_timer(now);
    } else if (auto event = next_event(state)) {
      step = core.on_pty_event(std::move(*event), now);
    } else {
      const auto deadline = core.next_deadline();
      if (!deadline && state.writers.disabled() && state.controls.disabled() &&
          state.status.disabled() && state.events.disabled()) {
        co_return base::Status{};
      }
      // A cancellation that came while a batch was sent is seen here, before the wait.
      auto before = runtime::cancelled();
      const bool cancelled_before = co_await std::move(before);
      if (cancelled_before)
        co_return std::unexpected(base::Error("relay output task cancelled"));
      state.wake.expires_at(deadline ? clock.real_instant(*deadline) : SteadyTime::max());
      auto wait = state.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      auto after = runtime::cancelled();
      const bool cancelled_after = co_await std::move(after);
      if (cancelled_after)
        co_return std::unexpected(base::Error("relay output task cancelled"));
      continue;
    }
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (!*step) continue;
    GateOutcome outcome = core.admit(std::move(**step));
    auto send = send_batch(*loop, std::move(outcome.passing));
    auto sent = co_await std::move(send);
    if (!sent || outcome.exit_case) co_return sent;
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
  if (::getentropy(bytes.data(), bytes.size()) != 0) std::abort();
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
                                  std::make_shared<LoopState>(executor),
                                  std::make_shared<CliStatusChannel>(executor, kCliStatusCapacity),
                                  transport::RelayOutboundBytePacer(context.clock->now())});
  auto run = output_loop(loop);
  co_return co_await std::move(run);
}

}  // namespace velomink::relay::session
