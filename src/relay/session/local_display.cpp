/*
 * Hands bytes to one worker thread through a mutex-guarded queue, so that the blocking writes
 * happen there and outside the lock. Callers and worker share one state block: write() appends,
 * the worker takes pieces from the front, and flush() watches the queue and the busy flag. stop()
 * has to come before the join, since the worker leaves its loop only on the stopping flag.
 */
#include "relay/session/local_display.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace velomink::relay::session {

LocalDisplay::LocalDisplay(Write write) : shared_(std::make_shared<Shared>()) {
  auto pipe = base::StopPipe::create();
  if (!pipe)
    throw std::system_error(pipe.error().os_code(), std::generic_category(),
                            pipe.error().one_line());
  shared_->stop_pipe = std::move(*pipe);
  thread_ = std::thread([shared = shared_, write = std::move(write)] {
    ::pthread_setname_np(::pthread_self(), "vm-local-chrome");
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) break;
      std::string bytes = std::move(shared->queue.front());
      shared->queue.pop_front();
      // The piece has left the queue but is not written yet; without this flag flush() would see
      // an empty queue and report success too early.
      shared->busy = true;
      lock.unlock();
      write(bytes, shared->stop_pipe);
      lock.lock();
      shared->busy = false;
      shared->cv.notify_all();
    }
    shared->ended = true;
    shared->cv.notify_all();
  });
}

LocalDisplay::~LocalDisplay() {
  stop();
  // The write under way, if any, gives up at the stop pipe.
  thread_.join();
}

void LocalDisplay::write(std::string_view bytes) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->queue.emplace_back(bytes);
  }
  shared_->cv.notify_all();
}

bool LocalDisplay::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->mutex);
  return shared_->cv.wait_for(
      lock, limit, [&] { return shared_->ended || (shared_->queue.empty() && !shared_->busy); });
}

void LocalDisplay::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->cv.notify_all();
  shared_->stop_pipe.stop();
}

}  // namespace velomink::relay::session
