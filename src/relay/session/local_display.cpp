#include "relay/session/local_display.hpp"

#include <pthread.h>

#include <utility>

namespace velomink::relay::session {

LocalDisplay::LocalDisplay(Write write) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_, write = std::move(write)] {
    ::pthread_setname_np(::pthread_self(), "vm-local-chrome");
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) break;
      std::string bytes = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->busy = true;
      lock.unlock();
      write(bytes);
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
  bool ended = false;
  {
    std::unique_lock lock(shared_->mutex);
    ended = shared_->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared_->ended; });
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // stuck in a write to a terminal that reads nothing; it owns its state
  }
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
  return shared_->cv.wait_for(lock, limit, [&] {
    return shared_->ended || (shared_->queue.empty() && !shared_->busy);
  });
}

void LocalDisplay::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->cv.notify_all();
}

}  // namespace velomink::relay::session
