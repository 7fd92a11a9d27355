#pragma once
// The order of the way out: which of the output task's lanes goes next. The task's loop
// (output_task.cpp) only carries out what `OutputOrder::next` names; nothing here waits, sends or
// reads a clock, so the order can be checked alone against any mix of what the lanes hold.
//
// Three lanes share the pacer. Control (the answers to control requests and the status samples)
// goes ahead of everything: it waits for nothing but the message in flight. The main terminal
// (flushed output, the PTY events' ready messages) and the finished workspace answers take turns:
// after each terminal batch, the oldest waiting answer goes next, and after each answer the
// terminal goes when it has anything ready. So an answer waits for at most one terminal batch for
// each answer ahead of it, never for the terminal to go quiet, and a typed line's echo waits for
// at most the answer being sent. Once the exit batch is queued, only what was queued before it
// and the exit batch itself still go.
//
// The admitted messages wait in `OutboundLanes`, one queue per lane; the rules by which a batch
// joins them (a snapshot takes the place of the main terminal's patches before it) are there too.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/plain_msg.hpp"

namespace velomink::relay::session {

// What the lanes hold, looked at once per pass of the loop.
struct OutputLanes {
  bool writer = false;           // a new relay writer waits to be taken
  bool control = false;          // a control request waits in its lane
  bool status = false;           // a CLI status sample waits
  bool control_queued = false;   // admitted control messages wait to be sent
  bool terminal_queued = false;  // admitted messages of the main terminal wait
  bool answer_queued = false;    // an admitted workspace answer waits
  bool exit_queued = false;      // the exit batch has been admitted: it is the last
  bool flush_due = false;        // the pending output's deadline has come
  bool settle_due = false;       // the settle window's end has come
  bool event = false;            // a PTY event (not a finished answer) waits in its lane
  bool answer = false;           // a finished answer waits and may go (the session is not ending)
  bool finished = false;         // every input is closed and no deadline is armed
};

enum class Turn {
  Writer,        // take the new writer
  Control,       // handle the next control request
  LetFeedersIn,  // let requests already handed over reach their lane before looking past them
  Status,        // take the status sample
  SendControl,   // send the next admitted control message
  SendAnswer,    // send the admitted answer
  SendTerminal,  // send the next admitted message of the main terminal
  Flush,         // feed the pending output (its deadline came)
  Settle,        // the settle window ended: feed the pending output
  Event,         // handle the next PTY event
  Answer,        // admit the oldest waiting answer
  FinishExit,    // the exit batch has gone: wait until the relay has it, then end
  Wait,          // nothing to do before an input or a deadline
  End,           // nothing will ever come: end
};

// The lane a turn serves, for the turn-taking between the main terminal and the answers.
bool is_terminal_turn(Turn turn);

class OutputOrder {
 public:
  [[nodiscard]] Turn next(const OutputLanes& lanes) const;
  // The loop took `turn`: whose turn it is next between the terminal and the answers, and
  // whether queued requests are let in before the loop looks past the control lane.
  void taken(Turn turn);

  [[nodiscard]] bool answer_owed() const { return answer_owed_; }

 private:
  bool served_control_ = false;  // the last turn handled a control request
  bool answer_owed_ = false;     // the terminal had the last turn of the two: an answer goes next
};

// Admitted messages, one queue per lane, each in the order it was admitted.
class OutboundLanes {
 public:
  enum Lane : std::size_t { kControl, kTerminal, kAnswer, kCount };

  // A control request's answer (or a status sample). It goes ahead of the terminal's waiting
  // messages, except that it keeps its place behind those it must follow: when it brings the
  // main terminal's screen or the workspace shell's stream itself, the waiting messages of the
  // terminal go with it, in front of it.
  void queue_control(std::vector<protocol::PlainMsg> batch);
  void queue_terminal(std::vector<protocol::PlainMsg> batch);
  // One answer (with the owed metadata in front of it, when it is owed).
  void queue_answer(std::vector<protocol::PlainMsg> batch);

  [[nodiscard]] bool empty(Lane lane) const { return lanes_[lane].empty(); }
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::size_t size(Lane lane) const { return lanes_[lane].size(); }
  protocol::PlainMsg take(Lane lane);

  // A new connection: what was admitted for the old one goes with it, as a send on it would
  // have; the app on the new one resumes and is brought up to date then. The child's exit is
  // still told.
  void drop_all_but_exit();

 private:
  // A snapshot, or a resume's answer, in `batch` makes the main terminal's patches (and older
  // snapshots) waiting before it needless; they go.
  void drop_covered_by(const std::vector<protocol::PlainMsg>& batch);

  std::deque<protocol::PlainMsg> lanes_[kCount];
};

}  // namespace velomink::relay::session
