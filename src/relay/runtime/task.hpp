#pragma once
// The narrow part of the relay's runtime, for headers that only declare coroutines or take a
// clock: the task type, the sleeper and the cancellation check. The runtime itself (thread
// pools, strands, co_spawn, interrupts) is in async.hpp, which the units that start or run
// tasks include.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;  // the blocking pool, passed by reference (<boost/asio/thread_pool.hpp>)
}  // namespace boost::asio

namespace velomink::relay::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;
using Millis = std::chrono::milliseconds;

// Timed waits. `sleep` returns true when the whole time passed and false when the waiting
// task has been cancelled: during the wait, or before it began (a cancellation that cancelled
// no wait of the task is not lost).
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual Task<bool> sleep(Millis duration) const = 0;
};

// Waits on the steady clock.
const Sleeper& real_sleeper();

// True when the calling coroutine has been asked to stop (it lost a race).
Task<bool> cancelled();

}  // namespace velomink::relay::runtime
