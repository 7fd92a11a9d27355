#pragma once
// The session's writes to the local terminal (the window title, the status hint, the clear on a
// remote clamp), in order, on a thread of their own.
//
// A local terminal that stops reading holds up whoever writes to it. Writes made from the
// session's strand (the input task's chrome after an app resize, the status hint) or from the
// title refresh would then stall the mirror, the app's requests and the heartbeat answers; queued
// here they hold up only the local display. Its own writes wait for room only until it is
// stopped, so the display's end is never held up by the terminal either, and its thread is
// always joined.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.hpp"

namespace velomink::relay::session {

class LocalDisplay {
 public:
  // Writes the bytes, giving up once `stop` fires (see cli::stdio::print_out).
  using Write = std::function<void(std::string_view bytes, const base::StopPipe& stop)>;
  // Throws std::system_error when no stop pipe or thread can be had.
  explicit LocalDisplay(Write write);
  // Stops and joins the thread.
  ~LocalDisplay();
  LocalDisplay(const LocalDisplay&) = delete;
  LocalDisplay& operator=(const LocalDisplay&) = delete;

  // Queues the bytes; never waits. Dropped once stopped.
  void write(std::string_view bytes);
  // Waits up to `limit` until every queued write has been made; false when the terminal is
  // still holding one up.
  bool flush(std::chrono::milliseconds limit);
  // Drops what is queued and cuts short the write under way. Idempotent.
  void stop();

 private:
  struct Shared {
    base::StopPipe stop_pipe;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool busy = false;
    bool stopping = false;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace velomink::relay::session
