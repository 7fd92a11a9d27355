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
  ready_.stop();
}

std::optional<std::string> CursorReportRequest::wait(std::chrono::milliseconds limit,
                                                     const base::StopPipe* stop) {
  const auto woken = base::wait_fd(ready_.wait_fd(), false, stop, limit);
  if (!woken || *woken != base::WaitOutcome::Ready) return std::nullopt;
  std::lock_guard lock(mutex_);
  return std::exchange(report_, std::nullopt);
}

std::string cursor_position_report(const termplane::Screen& screen, bool dec_private) {
  const termplane::Grid& grid = screen.shown_grid();
  const termplane::Position at = grid.cursor();
  unsigned row = at.row;
  if (grid.origin_mode()) row -= std::min<unsigned>(row, grid.scroll_top());
  const unsigned col = std::min<unsigned>(at.col, grid.cols() > 0 ? grid.cols() - 1u : 0u);
  std::string out = dec_private ? "\x1b[?" : "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'R';
  return out;
}

}  // namespace velomink::relay::session
