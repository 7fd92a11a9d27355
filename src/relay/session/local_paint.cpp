/*
 * Puts the child's screen back on the local terminal at its right place among the child's output.
 * The painter queues a paint request and starts a hold in one locked step, waits for the answer
 * without that lock, then writes the paint followed by what the reader kept back. The request
 * works as a one-shot mailbox: a mutex guards the paint and a stop pipe wakes the waiter.
 */
#include "relay/session/local_paint.hpp"

#include <utility>

#include "relay/session/state.hpp"

namespace velomink::relay::session {

base::Result<std::shared_ptr<LocalPaintRequest>> LocalPaintRequest::make(
    std::optional<terminal_core::PaintSize> fit) {
  auto ready = base::StopPipe::create();
  if (!ready) return std::unexpected(std::move(ready).error());
  return std::shared_ptr<LocalPaintRequest>(new LocalPaintRequest(fit, std::move(*ready)));
}

void LocalPaintRequest::answer(terminal_core::ScreenPaint paint) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    paint_ = std::move(paint);
  }
  // Fired only after the paint is stored and the lock is free, so a woken waiter finds it there.
  ready_.stop();
}

std::optional<terminal_core::ScreenPaint> LocalPaintRequest::wait(std::chrono::milliseconds limit,
                                                                  const base::StopPipe& stop) {
  const auto woken = base::wait_fd(ready_.wait_fd(), false, &stop, limit);
  if (!woken || *woken != base::WaitOutcome::Ready) return std::nullopt;
  std::lock_guard lock(mutex_);
  return std::exchange(paint_, std::nullopt);
}

std::string_view LocalOutputOrder::Step::pass(std::string_view bytes) {
  LocalOutputOrder& o = *order_;
  // A view returned earlier may point into this buffer, so it has to be written out before the
  // next call of pass().
  if (!o.released_.empty()) o.released_ = {};
  if (!o.holding_) return bytes;
  // The bound is 4194304 bytes: with 4194300 kept, a piece of 4 is still kept back, while a piece
  // of 5 ends the hold.
  if (o.kept_.size() + bytes.size() <= kMaxKeptBack) {
    o.kept_.append(bytes);
    return {};
  }
  // The child writes more than a paint is worth waiting for: its output goes on, the paint
  // (now behind it) is dropped when it comes.
  o.holding_ = false;
  o.released_ = std::exchange(o.fallback_, {});
  o.released_.append(o.kept_).append(bytes);
  o.kept_ = {};
  return o.released_;
}

bool LocalOutputOrder::begin_hold(const std::function<std::optional<std::string>()>& at_cut) {
  std::lock_guard lock(mutex_);
  // Runs under the lock, so no reader piece can slip in between the queued request and the start
  // of the hold. The callback must not take a step itself, or it would deadlock.
  auto fallback = at_cut();
  if (!fallback) return false;
  holding_ = true;
  fallback_ = std::move(*fallback);
  kept_.clear();
  return true;
}

base::Status LocalOutputOrder::end_hold(std::optional<std::string> paint, const Write& write,
                                        const base::StopPipe* stop) {
  std::lock_guard lock(mutex_);
  if (!holding_) return {};
  holding_ = false;
  std::string out = paint ? std::move(*paint) : std::exchange(fallback_, {});
  fallback_.clear();
  out.append(kept_);
  kept_ = {};
  // Written with the lock still held, so that the reader's next piece cannot overtake the paint;
  // the reader waits in step() meanwhile.
  return write(out, stop);
}

namespace {
constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
}  // namespace

void put_back_screen_after_stop(PtyCells& cells, SessionChannels& channels,
                                const LocalOutputOrder::Write& write,
                                std::optional<terminal_core::PaintSize> fit,
                                const base::StopPipe& stop, std::chrono::milliseconds limit) {
  const auto modes_on = [&] {
    return cells.mouse_modes.with(
        [](const local::mouse_wheel::MouseReportModes& m) { return m.switch_on_sequence(); });
  };
  std::string modes;
  std::shared_ptr<LocalPaintRequest> request;
  // A failure leaves `request` null, which skips the hold and leads to the plain clear below.
  if (auto made = LocalPaintRequest::make(fit)) request = std::move(*made);
  // The cut: the modes as the pieces written so far left them, and the request behind those
  // pieces' events.
  const bool held = request && cells.local_order.begin_hold([&]() -> std::optional<std::string> {
    modes = modes_on();
    if (!send_pty_event_blocking(channels.pty_events, PtyEvent{PtyEvent::PaintLocal{request}},
                                 &stop))
      return std::nullopt;
    return modes + std::string(kClearScreen);
  });
  if (!held) {
    auto step = cells.local_order.step();
    // The temporary string lives to the end of this statement, long enough for the view of it that
    // pass() can hand back.
    [[maybe_unused]] auto r = write(step.pass(modes_on() + std::string(kClearScreen)), &stop);
    return;
  }
  std::optional<std::string> screen;
  if (auto paint = request->wait(limit, stop)) screen = paint->with_modes(modes);
  [[maybe_unused]] auto r = cells.local_order.end_hold(std::move(screen), write, &stop);
}

}  // namespace velomink::relay::session
