#pragma once
// The session's writes to the local terminal (the window title, the status hint, the clear on a
// remote clamp), in order, on a thread of their own.
//
// A local terminal that stops reading holds up whoever writes to it. Writes made from the
// session's strand (the input task's chrome after an app resize, the status hint) or from the
// title refresh would then stall the mirror, the app's requests and the heartbeat answers; queued
// here they hold up only the local display.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velomink::relay::session {

class LocalDisplay {
 public:
  using Write = std::function<void(std::string_view)>;
  explicit LocalDisplay(Write write);
  // Stops; joins the thread when it has ended, else leaves it to finish its write by itself.
  ~LocalDisplay();
  LocalDisplay(const LocalDisplay&) = delete;
  LocalDisplay& operator=(const LocalDisplay&) = delete;

  // Queues the bytes; never waits. Dropped once stopped.
  void write(std::string_view bytes);
  // Waits up to `limit` until every queued write has been made; false when the terminal is
  // still holding one up.
  bool flush(std::chrono::milliseconds limit);
  void stop();

 private:
  struct Shared {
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
