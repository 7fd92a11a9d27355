#include "relay/runtime/async.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace velomink::relay::runtime {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

Task<bool> steady_sleep(Millis duration) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kNoThrow);
  co_return !ec;
}

// Runs on the interrupt's strand, where trigger() cancels the timer: a trigger that came before
// the wait was registered is seen in `fired` here, so it is never lost.
Task<void> wait_on(std::shared_ptr<asio::steady_timer> timer, const std::atomic<bool>* fired) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (fired->load()) co_return;
  co_await timer->async_wait(kNoThrow);
}

class RealSleeper final : public Sleeper {
 public:
  Task<bool> sleep(Millis duration) const override { return steady_sleep(duration); }
};

class CtrlCInterrupt final : public Interrupt {
 public:
  explicit CtrlCInterrupt(asio::any_io_executor executor) : signals_(executor, SIGINT) {}
  Task<void> wait() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    // A failure to listen counts as no interrupt: the wait lasts until it is cancelled.
    while (true) {
      auto [ec, signal] = co_await signals_.async_wait(kNoThrow);
      if (!ec) co_return;
      const bool stop = co_await cancelled();
      if (stop) co_return;
      if (ec == asio::error::operation_aborted) continue;
      asio::steady_timer forever(co_await asio::this_coro::executor,
                                 asio::steady_timer::time_point::max());
      co_await forever.async_wait(kNoThrow);
      co_return;
    }
  }

 private:
  asio::signal_set signals_;
};

}  // namespace

const Sleeper& real_sleeper() {
  static const RealSleeper sleeper;
  return sleeper;
}

Task<bool> ScaledSleeper::sleep(Millis duration) const {
  {
    std::lock_guard lock(mutex_);
    requested_.push_back(duration);
  }
  for (const Millis full : full_length_)
    if (duration == full) return steady_sleep(duration);
  return steady_sleep(duration / divisor_);
}

std::vector<Millis> ScaledSleeper::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

std::shared_ptr<Interrupt> make_ctrl_c_interrupt(asio::any_io_executor executor) {
  return std::make_shared<CtrlCInterrupt>(std::move(executor));
}

ManualInterrupt::ManualInterrupt(asio::any_io_executor executor)
    : executor_(asio::make_strand(executor)),
      timer_(std::make_shared<asio::steady_timer>(executor_,
                                                  asio::steady_timer::time_point::max())) {}

Task<void> ManualInterrupt::wait() {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!fired_.load()) {
    // The timer lives on this interrupt's strand; hop there to wait on it.
    auto waiting = asio::co_spawn(executor_, wait_on(timer_, &fired_), asio::deferred);
    co_await std::move(waiting)(kNoThrow);
    const bool stop = co_await cancelled();
    if (stop) co_return;
  }
}

void ManualInterrupt::trigger() {
  fired_.store(true);
  asio::post(executor_, [timer = timer_] { timer->cancel(); });
}

Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  // Let what is still pending finish (closed sockets complete at once) so that connections are
  // released by their own handlers; destroying handlers of a stopped context mid-operation is
  // what Beast does not survive. Work that never ends is stopped after a short grace time.
  work_.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

}  // namespace velomink::relay::runtime
