#pragma once
// The child's screen put back on the local terminal from the mirror after a job-control stop.
//
// The mirror is fed behind the local terminal: the PTY reader writes each piece of output to the
// local terminal at once and hands the app's share to the output task, which feeds it to the
// mirror in batches. A paint of the mirror is right only at a cut of that stream: every piece
// written locally before the paint must be in the mirror, and none written after it. The PTY
// reader therefore writes a piece and queues its event as one step of the LocalOutputOrder; the
// painter takes its cut as a step of its own (the request goes on the same queue, behind every
// piece written so far) and from then on the reader keeps its local shares back until the paint
// has been written in front of them. The output task answers the request on its strand (the
// pending output fed first) without waiting for anything; the waiting and the writes to the
// local terminal are the painter's, on a thread of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "terminal_core/paint.hpp"

namespace velomink::relay::session {

struct PtyCells;
struct SessionChannels;

// One paint asked of the output task.
class LocalPaintRequest {
 public:
  // `fit`: the local terminal's size, when it is known.
  static base::Result<std::shared_ptr<LocalPaintRequest>> make(
      std::optional<terminal_core::PaintSize> fit);

  [[nodiscard]] const std::optional<terminal_core::PaintSize>& fit() const { return fit_; }
  // The output task's answer; only the first counts. Never waits.
  void answer(terminal_core::ScreenPaint paint);
  // The answer, waiting for it at most `limit` or until `stop` fires.
  std::optional<terminal_core::ScreenPaint> wait(std::chrono::milliseconds limit,
                                                 const base::StopPipe& stop);

 private:
  LocalPaintRequest(std::optional<terminal_core::PaintSize> fit, base::StopPipe ready)
      : fit_(fit), ready_(std::move(ready)) {}
  std::optional<terminal_core::PaintSize> fit_;
  base::StopPipe ready_;  // fired once the answer is in
  std::mutex mutex_;
  std::optional<terminal_core::ScreenPaint> paint_;
  bool answered_ = false;
};

// The order of what the local terminal gets of the child: the reader's pieces and a paint.
class LocalOutputOrder {
 public:
  // Writes to the local terminal; gives up when `stop` fires.
  using Write = std::function<base::Status(std::string_view, const base::StopPipe* stop)>;
  // Local shares kept back while a paint is awaited, at most this much: past it the paint is
  // given up, and what was kept goes out behind the plain fallback.
  static constexpr std::size_t kMaxKeptBack = std::size_t{4} << 20;

  // One step of the reader: while it is held, the painter cannot take its cut.
  class Step {
   public:
    // What of the local share `bytes` to write now: all of it, nothing while a paint is awaited
    // (it is kept back), or, when the kept bytes would pass their bound, the fallback, the kept
    // bytes and these.
    std::string_view pass(std::string_view bytes);

   private:
    friend class LocalOutputOrder;
    explicit Step(LocalOutputOrder& order) : order_(&order), lock_(order.mutex_) {}
    LocalOutputOrder* order_;
    std::unique_lock<std::mutex> lock_;
  };
  [[nodiscard]] Step step() { return Step(*this); }

  // The painter's cut: `at_cut` runs in a step of its own (it sends the request) and gives what
  // stands in for the paint if none comes (the modes and a cleared screen); nothing from it: no
  // paint is awaited. True when the reader now keeps its shares back.
  bool begin_hold(const std::function<std::optional<std::string>()>& at_cut);
  // Ends the hold: `paint` (none: the fallback) and what was kept back, written in order. Nothing
  // when the hold was given up meanwhile.
  base::Status end_hold(std::optional<std::string> paint, const Write& write,
                        const base::StopPipe* stop);

  [[nodiscard]] bool holding() {
    std::lock_guard lock(mutex_);
    return holding_;
  }

 private:
  std::mutex mutex_;
  bool holding_ = false;
  std::string fallback_;
  std::string kept_;
  std::string released_;  // what a step that gave up the hold writes
};

// How long the painter waits for the output task's answer: the task takes the request after
// what it is sending, which a slow relay can hold up; past this the child's redraw alone puts
// the screen back.
inline constexpr std::chrono::milliseconds kPaintAnswerLimit{5000};

// After a stop has been continued (the terminal's own modes are back already): the child's modes
// and its screen as the mirror has it, fed with every piece written locally so far, drawn for a
// terminal of `fit`, in order with the child's output. Without an answer within `limit` (or with
// the output task gone), the modes and a cleared screen, which the child's redraw fills. Waits:
// for a thread of its own, never the session's strand.
void put_back_screen_after_stop(PtyCells& cells, SessionChannels& channels,
                                const LocalOutputOrder::Write& write,
                                std::optional<terminal_core::PaintSize> fit,
                                const base::StopPipe& stop,
                                std::chrono::milliseconds limit = kPaintAnswerLimit);

}  // namespace velomink::relay::session
