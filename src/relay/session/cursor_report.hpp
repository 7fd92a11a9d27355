#pragma once
// Cursor-position requests answered from the mirror. When the PTY's size is not the local
// terminal's (the app's size in remote mode), the local terminal's cursor is not the child's:
// the mirror, which has the PTY's size, has the child's own cursor. The PTY reader takes the
// request out of the output and sends it to the output task behind the output before it; the
// output task feeds that output to the mirror first and answers from its cursor without waiting
// for anything, and the reader writes the answer into the PTY in order with its other answers.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::relay::session {

// One request asked of the output task.
class CursorReportRequest {
 public:
  // `dec_private`: the DEC form (ESC "[?6n"), answered ESC "[?" row ";" column "R".
  static base::Result<std::shared_ptr<CursorReportRequest>> make(bool dec_private);

  [[nodiscard]] bool dec_private() const { return dec_private_; }
  // The output task's answer; only the first counts. Never waits.
  void answer(std::string report);
  // The answer, waiting for it at most `limit` or until `stop` fires.
  std::optional<std::string> wait(std::chrono::milliseconds limit, const base::StopPipe* stop);

 private:
  CursorReportRequest(bool dec_private, base::StopPipe ready)
      : dec_private_(dec_private), ready_(std::move(ready)) {}
  bool dec_private_;
  base::StopPipe ready_;  // fired once the answer is in
  std::mutex mutex_;
  std::optional<std::string> report_;
  bool answered_ = false;
};

// How long the reader waits for the output task's answer: the task takes the request after what
// it is sending, which a slow relay can hold up. Past this the request goes unanswered (an
// answer from the local terminal would be the wrong one).
inline constexpr std::chrono::milliseconds kCursorReportLimit{5000};

}  // namespace velomink::relay::session
