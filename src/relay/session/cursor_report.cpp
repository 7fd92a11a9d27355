/*
 * Passes one cursor report between two threads: the answer is stored under the mutex, then a stop
 * pipe is fired to wake the waiter, which takes the report out.
 */
#include "relay/session/cursor_report.hpp"

#include <algorithm>
#include <utility>

namespace velomink::relay::session {

base::Result<std::shared_ptr<CursorReportRequest>> CursorReportRequest::make(bool dec_private) {
  auto ready = base::StopPipe::create();
  if (!ready) return std::unexpected(std::move(ready).error());
  return std::shared_ptr<CursorReportRequest>(
      new CursorReportRequest(dec_private, std::move(*ready)));
}

void CursorReportRequest::answer(std::string report) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    report_ = std::move(report);
  }
  // Fired after the report is stored, so a waiter woken by the pipe finds it there.
  ready_.stop();
}

std::optional<std::string> CursorReportRequest::wait(std::chrono::milliseconds limit,
                                                     const base::StopPipe* stop) {
  const auto woken = base::wait_fd(ready_.wait_fd(), false, stop, limit);
  if (!woken || *woken != base::WaitOutcome::Ready) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Taken out, so a later wait cannot return the same report.
  return std::exchange(report_, std::nullopt);
}

}  // namespace velomink::relay::session
