#include "relay/runtime/async.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <latch>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace velomink::relay::runtime {

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// An abort is a single emit of the task's cancellation signal, and it cancels only the wait
// the task is parked on at that moment. It may come while the task is busy, or just after its
// previous wait completed but before the task resumed (the completion is queued behind the
// abort), and then no timer is there to cancel: the sleep looks at the task's cancellation
// state before and after its wait, so a looping task still ends instead of sleeping on.
Task<bool> steady_sleep(Millis duration) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool cancelled_before = co_await cancelled();
  if (cancelled_before) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [ec] = co_await timer.async_wait(kNoThrow);
  if (ec) co_return false;
  const bool cancelled_after = co_await cancelled();
  co_return !cancelled_after;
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

namespace detail {

struct RequestPoolState {
  explicit RequestPoolState(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  const std::size_t max_threads;
  mutable std::mutex mutex;
  std::condition_variable work;
  std::deque<RequestPool::Job> queue;
  std::vector<std::thread> workers;  // joined by RequestPool::join
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopped = false;
  // Held while a finished job hands its value back, and by stop(): once stop() has returned,
  // no job touches the runtime again.
  std::mutex hand_back_mutex;
  bool hand_back_closed = false;
};

bool hand_back(const std::shared_ptr<RequestPoolState>& pool,
               const std::function<void()>& hand_back) {
  std::lock_guard lock(pool->hand_back_mutex);
  if (pool->hand_back_closed) return false;
  hand_back();
  return true;
}

}  // namespace detail

namespace {

void request_worker(const std::shared_ptr<detail::RequestPoolState>& pool) {
  ::pthread_setname_np(::pthread_self(), "vm-request");
  std::unique_lock lock(pool->mutex);
  for (;;) {
    ++pool->idle;
    pool->work.wait(lock, [&] { return pool->stopped || !pool->queue.empty(); });
    --pool->idle;
    if (pool->stopped) break;
    RequestPool::Job job = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    job(pool);
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
  }
  --pool->threads;
}

class RequestPoolService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RequestPoolService(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  void shutdown() override { pool.stop(); }
  RequestPool pool;
};

}  // namespace

RequestPool::RequestPool(std::size_t max_threads)
    : state_(std::make_shared<detail::RequestPoolState>(max_threads)) {}

RequestPool::~RequestPool() {
  join();
}

void RequestPool::post(Job job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) {
    lock.unlock();
    return;  // `job` goes here, outside the lock
  }
  state_->queue.push_back(std::move(job));
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    // One more thread, unless the system refuses it: the job then waits for a running one.
    ++state_->threads;
    try {
      state_->workers.emplace_back(request_worker, state_);
    } catch (const std::system_error&) {
      --state_->threads;
    }
  }
  lock.unlock();
  state_->work.notify_one();
}

void RequestPool::stop() {
  {
    std::lock_guard lock(state_->hand_back_mutex);
    state_->hand_back_closed = true;
  }
  std::deque<Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->queue);
  }
  state_->work.notify_all();
}

void RequestPool::join() {
  stop();
  // Once stopped, no worker is added: the list is taken whole.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    workers.swap(state_->workers);
  }
  for (auto& worker : workers) worker.join();
}

std::size_t RequestPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

RequestPool& request_pool(asio::execution_context& context) {
  return asio::use_service<RequestPoolService>(context).pool;
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "vm-runtime");
      io_.run();
    });
  // The blocking pool's threads are Asio's own: each names itself in a first job, and each job
  // holds its thread until all have arrived, so that every thread runs exactly one of them.
  auto arrived = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(blocking_threads));
  for (std::size_t i = 0; i < blocking_threads; ++i)
    asio::post(blocking_, [arrived] {
      ::pthread_setname_np(::pthread_self(), "vm-blocking");
      arrived->arrive_and_wait();
    });
  arrived->wait();
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // A request still running (a slow git hook) hands nothing back; it is waited for last, once
  // nothing of the runtime runs any more.
  request_pool().stop();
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
  request_pool().join();
}

}  // namespace velomink::relay::runtime
