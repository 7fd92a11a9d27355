#include "relay/runtime/async.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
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

Task<void> ManualInterrupt::wait() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    // Registered under the lock that trigger() takes: a trigger before this point is seen in
    // `fired_`, one after it finds the timer, so none is lost.
    std::lock_guard lock(mutex_);
    if (fired_) co_return;
    std::erase_if(waiting_, [](const auto& w) { return w.expired(); });
    waiting_.push_back(timer);
  }
  // Ends when trigger() cancels the timer or when a lost race cancels the wait.
  co_await timer->async_wait(kNoThrow);
}

void ManualInterrupt::trigger() {
  std::vector<std::weak_ptr<asio::steady_timer>> waiting;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    waiting.swap(waiting_);
  }
  for (const auto& weak : waiting) {
    if (auto timer = weak.lock()) {
      auto executor = timer->get_executor();
      asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
    }
  }
}

Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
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
