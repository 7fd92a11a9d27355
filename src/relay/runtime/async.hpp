#pragma once
// The relay's asynchronous runtime: one io_context run by a small thread pool, tasks as C++20
// coroutines, a separate small pool for short blocking work, a request pool for blocking work
// that may take long, Ctrl-C as an awaitable, and every wait of seconds behind a
// `Sleeper` so tests run them in milliseconds.
//
// Only the relay's units that start, race or run tasks include this header (it brings in most of
// Asio); headers that only declare coroutines or take a Sleeper include task.hpp. Each top-level
// task runs on a strand (a live session runs all of its tasks on one), so the operations of one
// task and of the races it starts (`a || b`, see <boost/asio/experimental/awaitable_operators.hpp>)
// never run concurrently.
//
// Our coroutines return values (Result, bool, variant) and do not throw; a branch that loses a
// race is cancelled and its value dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/runtime/task.hpp"

namespace velomink::relay::runtime {

// A test's clock: every wait lasts its duration divided by `divisor`, except the durations
// listed in `full_length` (time limits a test expects to be met, not to expire), and the asked
// durations are recorded in order.
class ScaledSleeper final : public Sleeper {
 public:
  explicit ScaledSleeper(unsigned divisor, std::vector<Millis> full_length = {})
      : divisor_(divisor), full_length_(std::move(full_length)) {}
  Task<bool> sleep(Millis duration) const override;
  [[nodiscard]] std::vector<Millis> requested() const;

 private:
  unsigned divisor_;
  std::vector<Millis> full_length_;
  mutable std::mutex mutex_;
  mutable std::vector<Millis> requested_;
};

// An interrupt (Ctrl-C). `wait` completes once the interrupt has happened; an interrupt that
// comes while nobody waits is kept, so the next wait completes at once.
class Interrupt {
 public:
  virtual ~Interrupt() = default;
  virtual Task<void> wait() = 0;
};

// SIGINT, listened to from the moment this is made until it is destroyed.
std::shared_ptr<Interrupt> make_ctrl_c_interrupt(asio::any_io_executor executor);

// An interrupt a test triggers by hand, from any thread.
// Each wait parks on a timer of its own, on the waiting task's executor, so a race that cancels
// the wait cancels a plain timer wait (no hop to another executor, whose cancellation Asio 1.81
// forwards through a pointer that can dangle). trigger() may come from any thread: it cancels
// every parked timer on that timer's own executor.
class ManualInterrupt final : public Interrupt {
 public:
  Task<void> wait() override;
  void trigger();

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting_;
};

namespace detail {
struct RequestPoolState;
// Runs `hand_back` unless the pool has been stopped; a stop waits for one that runs. False
// when the pool was stopped and nothing ran.
bool hand_back(const std::shared_ptr<RequestPoolState>& pool,
               const std::function<void()>& hand_back);
}  // namespace detail

// The pool for work that may block for seconds on someone else's pace, such as the app's
// workspace requests (a commit whose hook sleeps, a status that waits on a file monitor), kept
// apart from the small blocking pool so that short jobs (the status sampling, the teardown's
// waits) never queue behind it. Up to `max_threads` jobs run at once, each on a thread of its
// own started on demand (named "vm-request"); later ones wait in order.
//
// The pool owns its threads: stop() drops the jobs that have not started and closes the way
// back, so the running ones finish handing nothing back; join() (and the destruction) then
// waits for them and joins every thread. What a running job waits on is its owner's to end
// before (the session ends its git children and its shells): the pool cannot cut a job short.
// Each job holds the pool's state (and whatever it captured) until it returns.
class RequestPool {
 public:
  static constexpr std::size_t kDefaultThreads = 16;
  using Job = std::move_only_function<void(const std::shared_ptr<detail::RequestPoolState>&)>;

  explicit RequestPool(std::size_t max_threads = kDefaultThreads);
  // Stops and joins as stop() and join() do.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Queues `job` (dropped once the pool is stopped). It hands its value back through
  // detail::hand_back with the state it is given.
  void post(Job job);
  // Never waits. Idempotent; from any thread.
  void stop();
  // Stops, then waits for the running jobs and joins every thread. Idempotent; from a thread
  // that is not one of the pool's.
  void join();
  // Threads started so far (they stay until the stop).
  [[nodiscard]] std::size_t threads() const;

 private:
  std::shared_ptr<detail::RequestPoolState> state_;
};

// The request pool of an execution context (an io_context): made on first use, stopped when
// the context shuts down, so that a job finishing later never touches a context that is gone.
RequestPool& request_pool(asio::execution_context& context);

// Runs `f` on `pool` and resumes the caller with its value; nothing when `f` threw. The value
// is handed back only while the pool runs: after its stop the caller is never resumed and goes
// with its runtime. A caller that is cancelled stops waiting; the job still runs to its end.
template <class F>
auto run_on_request_pool(RequestPool& pool, F f) -> Task<std::optional<decltype(f())>> {
  using R = std::optional<decltype(f())>;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, R)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  // The job keeps only a weak hold on the channel: the last owner of an I/O object must be
  // the runtime's side, which destroys it while its context still exists.
  pool.post([weak = std::weak_ptr<Done>(done),
             f = std::move(f)](const std::shared_ptr<detail::RequestPoolState>& state) mutable {
    R value;
    try {
      value.emplace(f());
    } catch (...) {
    }
    detail::hand_back(state, [&] {
      if (auto channel = weak.lock())
        channel->try_send(boost::system::error_code{}, std::move(value));
    });
  });
  auto [ec, value] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return R{};
  co_return std::move(value);
}

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2, std::size_t blocking_threads = 2);
  // Shuts down as `shutdown` does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // A new strand: the executor of one task.
  asio::any_io_executor new_strand() { return asio::make_strand(io_); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // The pool of the app's workspace requests (request_pool of this runtime's context).
  RequestPool& request_pool() { return runtime::request_pool(io_); }

  // Stops the request pool (its running jobs hand nothing back), lets pending work finish for
  // a short grace time, then stops the runtime and joins its threads, the blocking pool and
  // the request pool (whose running jobs it waits for); nothing of it runs afterwards. An owner
  // whose tasks use its other members calls this before those members are destroyed. Idempotent;
  // from a thread not of this runtime.
  void shutdown();

  // Runs `task` on a strand of its own and waits for its value (or rethrows what escaped it).
  template <class T>
  T block_on(Task<T> task) {
    auto future = asio::co_spawn(new_strand(), std::move(task), asio::use_future);
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
};

// Runs `f` on `pool` and resumes the caller with its value.
template <class F>
auto run_blocking(asio::thread_pool& pool, F f) -> Task<decltype(f())> {
  using R = decltype(f());
  // Blocking work cannot be interrupted, so the caller's cancellation is not bound to it: a
  // bound slot would make Asio forward a lost race's cancellation to the pool through a pointer
  // that dangles once the work has finished.
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> Task<R> { co_return f(); },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

}  // namespace velomink::relay::runtime
