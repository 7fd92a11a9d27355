#pragma once
// A thread that blocks in reads and can still be ended: its body receives a StopPipe to wait
// on beside its descriptor, and the owner can wait for it with a time limit, then stop it and
// join it. The owner always joins: a body waits nowhere the stop pipe cannot reach (its reads,
// writes and waits all watch it), so a stopped body returns soon.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::pty {

class StoppableThread {
 public:
  using Body = std::move_only_function<void(const base::StopPipe& stop)>;

  StoppableThread() = default;
  // `name` (at most 15 bytes are kept) is the thread's name in the system's tools; an empty one
  // leaves the name the thread inherits.
  static base::Result<StoppableThread> start(std::string name, Body body);

  StoppableThread(StoppableThread&&) noexcept = default;
  StoppableThread& operator=(StoppableThread&& o) noexcept;
  ~StoppableThread() { stop_and_join(); }

  [[nodiscard]] bool started() const { return thread_.joinable(); }
  [[nodiscard]] bool finished() const;
  void request_stop() const;
  // Waits up to `limit` for the body to return and joins it; false when it is still running.
  bool join_for(std::chrono::milliseconds limit);
  // Waits for the body to return, without asking it to stop.
  void join();
  // Asks the body to stop and waits for it without a limit.
  void stop_and_join();

 private:
  struct State {
    base::StopPipe stop;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velomink::pty
