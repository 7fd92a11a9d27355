/*
 * Runs a body on its own thread and shares one State between that thread and the owner, so the
 * stop pipe and the done flag outlive whichever side lets go first. Stopping goes through the
 * pipe; the news that the body has returned comes back through done and the condition variable,
 * which only join_for waits on.
 */
#include "pty/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace velomink::pty {

base::Result<StoppableThread> StoppableThread::start(std::string name, Body body) {
  auto stop = base::StopPipe::create();
  if (!stop) return std::unexpected(std::move(stop).error());
  StoppableThread t;
  t.state_ = std::make_shared<State>();
  t.state_->stop = std::move(*stop);
  // Linux allows 16 bytes with the closing zero and rejects a longer name whole.
  if (name.size() > 15) name.resize(15);
  try {
    t.thread_ =
        std::thread([state = t.state_, name = std::move(name), body = std::move(body)]() mutable {
          if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
          body(state->stop);
          std::lock_guard lock(state->mutex);
          state->done = true;
          state->cv.notify_all();
        });
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
  return t;
}

StoppableThread& StoppableThread::operator=(StoppableThread&& o) noexcept {
  if (this != &o) {
    // Assigning over a joinable std::thread ends the program, so the old thread is joined first.
    stop_and_join();
    state_ = std::move(o.state_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

bool StoppableThread::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void StoppableThread::request_stop() const {
  if (state_) state_->stop.stop();
}

bool StoppableThread::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->done; })) return false;
  }
  thread_.join();
  return true;
}

void StoppableThread::join() {
  if (thread_.joinable()) thread_.join();
}

void StoppableThread::stop_and_join() {
  if (!thread_.joinable()) return;
  state_->stop.stop();
  thread_.join();
}

}  // namespace velomink::pty
