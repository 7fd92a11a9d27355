#include "relay/session/output_order.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "relay/session/output_pipeline.hpp"

namespace velomink::relay::session {

using protocol::PlainMsg;
using protocol::PlainMsgKind;

bool is_terminal_turn(Turn turn) {
  return turn == Turn::Flush || turn == Turn::Settle || turn == Turn::Event;
}

Turn OutputOrder::next(const OutputLanes& l) const {
  if (l.writer) return Turn::Writer;
  if (l.exit_queued) {
    // The exit batch is the last: what was queued before it goes, then nothing more.
    if (l.control_queued) return Turn::SendControl;
    if (l.terminal_queued) return Turn::SendTerminal;
    return Turn::FinishExit;
  }
  if (l.control) return Turn::Control;
  if (served_control_) return Turn::LetFeedersIn;
  if (l.status) return Turn::Status;
  if (l.control_queued) return Turn::SendControl;
  // At most one of these two holds: either is admitted only once nothing else waits to go.
  if (l.answer_queued) return Turn::SendAnswer;
  if (l.terminal_queued) return Turn::SendTerminal;
  // Nothing admitted waits. No further output is taken before this, so the mirror stays at most
  // one batch ahead of what the app was sent.
  const bool terminal_ready = l.flush_due || l.settle_due || l.event;
  if (l.answer && (answer_owed_ || !terminal_ready)) return Turn::Answer;
  if (l.flush_due) return Turn::Flush;
  if (l.settle_due) return Turn::Settle;
  if (l.event) return Turn::Event;
  if (l.finished) return Turn::End;
  return Turn::Wait;
}

void OutputOrder::taken(Turn turn) {
  served_control_ = turn == Turn::Control;
  if (is_terminal_turn(turn)) answer_owed_ = true;
  if (turn == Turn::Answer) answer_owed_ = false;
}

// ---- the admitted messages ----------------------------------------------------------------

namespace {

// A snapshot, or a resume's answer, brings the app's main terminal to the state the mirror had
// when it was built: the main terminal's patches (and older snapshots) waiting before it are
// covered by it and need not go first. A cache-resetting snapshot keeps its place, so the app
// drops its cache as it was told.
bool brings_main_terminal_up_to_date(const PlainMsg& m) {
  return m.kind() == PlainMsgKind::TerminalSnapshotV2 || m.kind() == PlainMsgKind::ResumeAcceptedV2;
}

bool covered_by_later_snapshot(const PlainMsg& m) {
  return m.kind() == PlainMsgKind::TerminalPatchV2 ||
         (m.kind() == PlainMsgKind::TerminalSnapshotV2 && !is_reset_snapshot(m));
}

// Messages that the app applies in the order they were made: the main terminal's screen, and
// the workspace shell's stream. Everything else (acknowledgements, samples, transcript pages,
// events, answers) stands on its own.
enum class Order { None, Screen, Stream };

Order order_of(const PlainMsg& m) {
  switch (m.kind()) {
    case PlainMsgKind::TerminalSnapshotV2:
    case PlainMsgKind::TerminalPatchV2:
      return Order::Screen;
    case PlainMsgKind::TerminalStreamV2:
      return Order::Stream;
    default:
      return Order::None;
  }
}

template <class Messages>
bool holds_order(const Messages& messages, Order order) {
  return std::any_of(messages.begin(), messages.end(),
                     [order](const PlainMsg& m) { return order_of(m) == order; });
}

template <class Messages>
void append(std::deque<PlainMsg>& to, Messages&& from) {
  for (auto& m : from) to.push_back(std::move(m));
}

// The batch's own messages before its last covering one go too.
void drop_covered_within(std::vector<PlainMsg>& batch) {
  const auto last = std::find_if(batch.rbegin(), batch.rend(), brings_main_terminal_up_to_date);
  if (last == batch.rend()) return;
  const auto end = last.base() - 1;
  batch.erase(std::remove_if(batch.begin(), end, covered_by_later_snapshot), end);
}

}  // namespace

void OutboundLanes::drop_covered_by(const std::vector<PlainMsg>& batch) {
  if (std::none_of(batch.begin(), batch.end(), brings_main_terminal_up_to_date)) return;
  for (auto& lane : lanes_) std::erase_if(lane, covered_by_later_snapshot);
}

void OutboundLanes::queue_control(std::vector<PlainMsg> batch) {
  drop_covered_by(batch);
  drop_covered_within(batch);
  auto& terminal = lanes_[kTerminal];
  const bool follows_terminal =
      (holds_order(batch, Order::Screen) && holds_order(terminal, Order::Screen)) ||
      (holds_order(batch, Order::Stream) && holds_order(terminal, Order::Stream));
  if (follows_terminal) {
    append(lanes_[kControl], terminal);
    terminal.clear();
  }
  append(lanes_[kControl], batch);
}

void OutboundLanes::queue_terminal(std::vector<PlainMsg> batch) {
  drop_covered_by(batch);
  drop_covered_within(batch);
  append(lanes_[kTerminal], batch);
}

void OutboundLanes::queue_answer(std::vector<PlainMsg> batch) {
  append(lanes_[kAnswer], batch);
}

bool OutboundLanes::empty() const {
  return std::all_of(std::begin(lanes_), std::end(lanes_),
                     [](const auto& lane) { return lane.empty(); });
}

PlainMsg OutboundLanes::take(Lane lane) {
  PlainMsg m = std::move(lanes_[lane].front());
  lanes_[lane].pop_front();
  return m;
}

void OutboundLanes::drop_all_but_exit() {
  for (auto& lane : lanes_)
    std::erase_if(lane, [](const PlainMsg& m) { return m.kind() != PlainMsgKind::ProcessExit; });
}

}  // namespace velomink::relay::session
