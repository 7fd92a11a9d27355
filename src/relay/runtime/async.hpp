#pragma once
// The relay's asynchronous runtime: one io_context run by a small thread pool, tasks as C++20
// coroutines, a separate pool for blocking work, Ctrl-C as an awaitable, and every wait of
// seconds behind a `Sleeper` so tests run them in milliseconds.
//
// Only the relay's units that start, race or run tasks include this header (it brings in most of
// Asio); headers that only declare coroutines or take a Sleeper include task.hpp. Each top-level
// task runs on a strand of its own, so the operations of one task and of the races it starts
// (`a || b`, see <boost/asio/experimental/awaitable_operators.hpp>) never run concurrently.
//
// Our coroutines return values (Result, bool, variant) and do not throw; a branch that loses a
// race is cancelled and its value dropped.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

  // Lets pending work finish for a short grace time, then stops the runtime and joins its
  // threads; nothing of it runs afterwards. An owner whose tasks use its other members calls
  // this before those members are destroyed. Idempotent; from a thread not of this runtime.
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
