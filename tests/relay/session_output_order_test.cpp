// The order of the way out, alone: which lane goes next for every pair of lanes that wait at once,
// and, over random arrival traces on a simulated clock, how much of the other lanes goes out ahead
// of each lane's oldest item (control: nothing but the message in flight; an answer: one terminal
// batch; the terminal: one answer). The trace check is shown to catch a policy that starves a
// lane. Then the lanes of admitted messages: what a snapshot replaces, and what a control answer
// keeps its place behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "relay/session/output_order.hpp"

namespace velomink::relay::session {
namespace {

using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

// ---- every pair of lanes ------------------------------------------------------------------

enum class L {
  Writer,          // a new writer
  Control,         // a control request
  Status,          // a status sample
  ControlQueued,   // an admitted control answer
  Exit,            // the exit batch, admitted and not sent yet
  TerminalQueued,  // an admitted terminal batch
  AnswerQueued,    // an admitted answer
  FlushDue,        // the terminal's pending output is due
  Event,           // a PTY event
  Answer,          // a finished answer waits
};

void put(OutputLanes& l, L lane) {
  switch (lane) {
    case L::Writer:
      l.writer = true;
      break;
    case L::Control:
      l.control = true;
      break;
    case L::Status:
      l.status = true;
      break;
    case L::ControlQueued:
      l.control_queued = true;
      break;
    case L::Exit:
      l.exit_queued = l.terminal_queued = true;
      break;
    case L::TerminalQueued:
      l.terminal_queued = true;
      break;
    case L::AnswerQueued:
      l.answer_queued = true;
      break;
    case L::FlushDue:
      l.flush_due = true;
      break;
    case L::Event:
      l.event = true;
      break;
    case L::Answer:
      l.answer = true;
      break;
  }
}

struct PairCase {
  L a, b;
  Turn fresh;  // the terminal had no turn since the last answer
  Turn owed;   // the terminal had the last turn: an answer is owed
};

// clang-format off
const PairCase kPairs[] = {
    {L::Writer, L::Control, Turn::Writer, Turn::Writer},
    {L::Writer, L::Status, Turn::Writer, Turn::Writer},
    {L::Writer, L::ControlQueued, Turn::Writer, Turn::Writer},
    {L::Writer, L::Exit, Turn::Writer, Turn::Writer},
    {L::Writer, L::TerminalQueued, Turn::Writer, Turn::Writer},
    {L::Writer, L::AnswerQueued, Turn::Writer, Turn::Writer},
    {L::Writer, L::FlushDue, Turn::Writer, Turn::Writer},
    {L::Writer, L::Event, Turn::Writer, Turn::Writer},
    {L::Writer, L::Answer, Turn::Writer, Turn::Writer},
    {L::Control, L::Status, Turn::Control, Turn::Control},
    {L::Control, L::ControlQueued, Turn::Control, Turn::Control},
    {L::Control, L::Exit, Turn::SendTerminal, Turn::SendTerminal},
    {L::Control, L::TerminalQueued, Turn::Control, Turn::Control},
    {L::Control, L::AnswerQueued, Turn::Control, Turn::Control},
    {L::Control, L::FlushDue, Turn::Control, Turn::Control},
    {L::Control, L::Event, Turn::Control, Turn::Control},
    {L::Control, L::Answer, Turn::Control, Turn::Control},
    {L::Status, L::ControlQueued, Turn::Status, Turn::Status},
    {L::Status, L::Exit, Turn::SendTerminal, Turn::SendTerminal},
    {L::Status, L::TerminalQueued, Turn::Status, Turn::Status},
    {L::Status, L::AnswerQueued, Turn::Status, Turn::Status},
    {L::Status, L::FlushDue, Turn::Status, Turn::Status},
    {L::Status, L::Event, Turn::Status, Turn::Status},
    {L::Status, L::Answer, Turn::Status, Turn::Status},
    {L::ControlQueued, L::Exit, Turn::SendControl, Turn::SendControl},
    {L::ControlQueued, L::TerminalQueued, Turn::SendControl, Turn::SendControl},
    {L::ControlQueued, L::AnswerQueued, Turn::SendControl, Turn::SendControl},
    {L::ControlQueued, L::FlushDue, Turn::SendControl, Turn::SendControl},
    {L::ControlQueued, L::Event, Turn::SendControl, Turn::SendControl},
    {L::ControlQueued, L::Answer, Turn::SendControl, Turn::SendControl},
    {L::Exit, L::TerminalQueued, Turn::SendTerminal, Turn::SendTerminal},
    {L::Exit, L::AnswerQueued, Turn::SendTerminal, Turn::SendTerminal},
    {L::Exit, L::FlushDue, Turn::SendTerminal, Turn::SendTerminal},
    {L::Exit, L::Event, Turn::SendTerminal, Turn::SendTerminal},
    {L::Exit, L::Answer, Turn::SendTerminal, Turn::SendTerminal},
    {L::TerminalQueued, L::AnswerQueued, Turn::SendAnswer, Turn::SendAnswer},
    {L::TerminalQueued, L::FlushDue, Turn::SendTerminal, Turn::SendTerminal},
    {L::TerminalQueued, L::Event, Turn::SendTerminal, Turn::SendTerminal},
    {L::TerminalQueued, L::Answer, Turn::SendTerminal, Turn::SendTerminal},
    {L::AnswerQueued, L::FlushDue, Turn::SendAnswer, Turn::SendAnswer},
    {L::AnswerQueued, L::Event, Turn::SendAnswer, Turn::SendAnswer},
    {L::AnswerQueued, L::Answer, Turn::SendAnswer, Turn::SendAnswer},
    {L::FlushDue, L::Event, Turn::Flush, Turn::Flush},
    {L::FlushDue, L::Answer, Turn::Flush, Turn::Answer},
    {L::Event, L::Answer, Turn::Event, Turn::Answer},
};
// clang-format on

TEST(SessionOutputOrder, EveryPairOfWaitingLanesGoesInItsOrder) {
  constexpr int kLaneCount = 10;
  std::set<std::pair<L, L>> covered;
  for (const PairCase& c : kPairs) {
    covered.insert({c.a, c.b});
    OutputLanes lanes;
    put(lanes, c.a);
    put(lanes, c.b);
    const std::string what = "lanes " + std::to_string(static_cast<int>(c.a)) + "+" +
                             std::to_string(static_cast<int>(c.b));
    OutputOrder fresh;
    EXPECT_EQ(fresh.next(lanes), c.fresh) << what;
    OutputOrder after_answer;
    after_answer.taken(Turn::Flush);
    after_answer.taken(Turn::Answer);
    EXPECT_EQ(after_answer.next(lanes), c.fresh) << what << ", after an answer";
    OutputOrder owed;
    owed.taken(Turn::Flush);
    EXPECT_EQ(owed.next(lanes), c.owed) << what << ", after a terminal batch";
  }
  EXPECT_EQ(covered.size(), static_cast<std::size_t>(kLaneCount * (kLaneCount - 1) / 2))
      << "a pair of lanes is missing from the table";
}

TEST(SessionOutputOrder, EachLaneAloneAndTheWaysTheLoopEnds) {
  struct Alone {
    L lane;
    Turn turn;
  };
  for (const Alone& a :
       {Alone{L::Writer, Turn::Writer}, Alone{L::Control, Turn::Control},
        Alone{L::Status, Turn::Status}, Alone{L::ControlQueued, Turn::SendControl},
        Alone{L::Exit, Turn::SendTerminal}, Alone{L::TerminalQueued, Turn::SendTerminal},
        Alone{L::AnswerQueued, Turn::SendAnswer}, Alone{L::FlushDue, Turn::Flush},
        Alone{L::Event, Turn::Event}, Alone{L::Answer, Turn::Answer}}) {
    OutputLanes lanes;
    put(lanes, a.lane);
    EXPECT_EQ(OutputOrder{}.next(lanes), a.turn) << static_cast<int>(a.lane);
  }
  OutputLanes settle;
  settle.settle_due = settle.answer = true;
  EXPECT_EQ(OutputOrder{}.next(settle), Turn::Settle);

  // Once the exit batch has gone nothing is taken any more, whatever waits.
  OutputLanes gone;
  gone.exit_queued = gone.control = gone.answer = gone.event = gone.flush_due = true;
  EXPECT_EQ(OutputOrder{}.next(gone), Turn::FinishExit);

  EXPECT_EQ(OutputOrder{}.next(OutputLanes{}), Turn::Wait);
  OutputLanes finished;
  finished.finished = true;
  EXPECT_EQ(OutputOrder{}.next(finished), Turn::End);
  finished.answer = true;
  EXPECT_EQ(OutputOrder{}.next(finished), Turn::Answer) << "an answer that may go is still sent";

  // After a control request the feeders get one look in before anything past the control lane.
  OutputOrder order;
  order.taken(Turn::Control);
  OutputLanes flush;
  flush.flush_due = true;
  EXPECT_EQ(order.next(flush), Turn::LetFeedersIn);
  order.taken(Turn::LetFeedersIn);
  EXPECT_EQ(order.next(flush), Turn::Flush);
}

// A terminal turn, however small its batch, is one terminal batch: the waiting answer goes next.
// Sends, control requests and waits in between do not change whose turn it is.
TEST(SessionOutputOrder, TheTerminalAndTheAnswersTakeTurnsWhenBothWait) {
  OutputLanes both;
  both.flush_due = both.answer = true;
  OutputOrder order;
  std::vector<Turn> turns;
  for (int i = 0; i < 6; ++i) {
    const Turn t = order.next(both);
    turns.push_back(t);
    order.taken(t);
    order.taken(Turn::SendTerminal);
    order.taken(Turn::Control);
    order.taken(Turn::LetFeedersIn);
    order.taken(Turn::Wait);
  }
  EXPECT_EQ(turns, (std::vector<Turn>{Turn::Flush, Turn::Answer, Turn::Flush, Turn::Answer,
                                      Turn::Flush, Turn::Answer}));
}

// ---- random arrival traces on a simulated clock -------------------------------------------

using Micros = std::int64_t;
constexpr Micros kSecond = 1'000'000;
constexpr double kBytesPerMicro = 2.097152;  // the pacer's 2 MiB/s

enum class Lane { Control, Terminal, Answer };

// One policy under test: what goes next, and what it is told of the turn taken.
struct Policy {
  std::function<Turn(const OutputLanes&)> next;
  std::function<void(Turn)> taken;
};

Policy the_order() {
  auto order = std::make_shared<OutputOrder>();
  return Policy{[order](const OutputLanes& l) { return order->next(l); },
                [order](Turn t) { order->taken(t); }};
}

struct Msg {
  Lane lane;
  int item;  // the control request, terminal batch or answer it belongs to
  std::size_t bytes;
};

struct Sent {
  Micros start;
  Lane lane;
  int item;
};

struct Trace {
  std::vector<Micros> controls;                         // arrival of each control request
  std::vector<std::pair<Micros, std::size_t>> answers;  // arrival and size of each answer
  // Phases of the child's output: [start, end) with output always pending (a flood), between
  // them a piece of output now and then.
  std::vector<std::pair<Micros, Micros>> floods;
  Micros end = 0;
  std::uint32_t seed = 0;
};

Trace random_trace(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Trace t;
  t.seed = seed;
  t.end = 60 * kSecond;
  auto uniform = [&](Micros lo, Micros hi) {
    return std::uniform_int_distribution<Micros>(lo, hi)(rng);
  };
  for (Micros at = uniform(0, 2 * kSecond); at < t.end; at += uniform(1, 4 * kSecond))
    t.controls.push_back(at);
  // Answers come in bursts (an app opening a directory of previews) and alone.
  for (Micros at = uniform(0, kSecond); at < t.end; at += uniform(1, 6 * kSecond)) {
    const int burst = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < burst; ++i)
      t.answers.push_back({at + i * uniform(0, 20'000),
                           std::uniform_int_distribution<std::size_t>(500, 900'000)(rng)});
  }
  std::sort(t.answers.begin(), t.answers.end());
  for (Micros at = uniform(0, 5 * kSecond); at < t.end; at += uniform(kSecond, 10 * kSecond)) {
    const Micros until = std::min(t.end, at + uniform(kSecond, 20 * kSecond));
    t.floods.push_back({at, until});
    at = until;
  }
  return t;
}

// Runs the loop's turns as the policy names them: lanes fill as the trace says, a send takes the
// pacer's time for its bytes, a terminal turn makes a batch of patches, a control request an
// answer of one or two messages.
std::vector<Sent> simulate(const Trace& trace, Policy policy,
                           std::vector<Micros>* terminal_ready_at) {
  std::mt19937 rng(trace.seed ^ 0x9e3779b9u);
  Micros now = 0;
  std::size_t next_control = 0, next_answer = 0;
  std::deque<int> controls, answers;  // waiting in their lanes
  std::deque<Msg> queued[3];          // admitted: control, terminal, answer
  std::vector<Sent> sent;
  int batches = 0;
  // The terminal has something ready (a due flush, an event) from this instant; none when not.
  std::optional<Micros> terminal_ready;
  const auto in_flood = [&](Micros t) {
    return std::any_of(trace.floods.begin(), trace.floods.end(),
                       [t](const auto& f) { return f.first <= t && t < f.second; });
  };
  // When the terminal is next ready after its last turn at `t`: in a flood the next batch is
  // due at once or within the batch delay; else now and then.
  const auto next_ready = [&](Micros t) -> Micros {
    if (in_flood(t)) return t + std::uniform_int_distribution<Micros>(0, 250'000)(rng);
    return t + std::uniform_int_distribution<Micros>(100'000, 3 * kSecond)(rng);
  };
  Micros ready_from = next_ready(0);
  for (int guard = 0; guard < 1'000'000; ++guard) {
    while (next_control < trace.controls.size() && trace.controls[next_control] <= now)
      controls.push_back(static_cast<int>(next_control++));
    while (next_answer < trace.answers.size() && trace.answers[next_answer].first <= now)
      answers.push_back(static_cast<int>(next_answer++));
    if (!terminal_ready && ready_from <= now && now < trace.end) {
      terminal_ready = ready_from;
      if (terminal_ready_at != nullptr) terminal_ready_at->push_back(ready_from);
    }
    OutputLanes l;
    l.control = !controls.empty();
    l.control_queued = !queued[0].empty();
    l.terminal_queued = !queued[1].empty();
    l.answer_queued = !queued[2].empty();
    l.answer = !answers.empty();
    // Half the terminal's turns come as a due flush, half as an event (an acknowledgement, a
    // piece of output past the batch's size).
    l.flush_due = terminal_ready && (*terminal_ready / 1000) % 2 == 0;
    l.event = terminal_ready && !l.flush_due;
    l.finished = now >= trace.end && next_control == trace.controls.size() &&
                 next_answer == trace.answers.size() && answers.empty();
    const Turn turn = policy.next(l);
    policy.taken(turn);
    const auto send = [&](int lane) {
      const Msg m = queued[lane].front();
      queued[lane].pop_front();
      sent.push_back(Sent{now, m.lane, m.item});
      now += static_cast<Micros>(static_cast<double>(m.bytes) / kBytesPerMicro) + 1;
    };
    switch (turn) {
      case Turn::Control: {
        const int item = controls.front();
        controls.pop_front();
        const int n = std::uniform_int_distribution<int>(1, 2)(rng);
        for (int i = 0; i < n; ++i)
          queued[0].push_back(Msg{Lane::Control, item, 200 + 50'000u * static_cast<unsigned>(i)});
        break;
      }
      case Turn::Flush:
      case Turn::Settle:
      case Turn::Event: {
        const int item = batches++;
        const int n = std::uniform_int_distribution<int>(1, in_flood(now) ? 40 : 2)(rng);
        for (int i = 0; i < n; ++i)
          queued[1].push_back(Msg{Lane::Terminal, item,
                                  std::uniform_int_distribution<std::size_t>(80, 60'000)(rng)});
        terminal_ready.reset();
        ready_from = next_ready(now);
        break;
      }
      case Turn::Answer: {
        const int item = answers.front();
        answers.pop_front();
        queued[2].push_back(
            Msg{Lane::Answer, item, trace.answers[static_cast<std::size_t>(item)].second});
        break;
      }
      case Turn::SendControl:
        send(0);
        break;
      case Turn::SendTerminal:
        send(1);
        break;
      case Turn::SendAnswer:
        send(2);
        break;
      case Turn::Wait: {
        std::optional<Micros> wake;
        const auto at = [&](Micros t) {
          if (t > now) wake = std::min(wake.value_or(t), t);
        };
        if (ready_from < trace.end) at(ready_from);
        if (next_control < trace.controls.size()) at(trace.controls[next_control]);
        if (next_answer < trace.answers.size()) at(trace.answers[next_answer].first);
        if (!wake) return sent;  // nothing more comes
        now = *wake;
        break;
      }
      case Turn::End:
        return sent;
      case Turn::Writer:
      case Turn::LetFeedersIn:
      case Turn::Status:
      case Turn::FinishExit:
        break;
    }
  }
  ADD_FAILURE() << "the simulated loop did not come to an end";
  return sent;
}

// The first violation of a lane's bound in one run, or nothing.
std::optional<std::string> violation(const Trace& trace, const std::vector<Sent>& sent,
                                     const std::vector<Micros>& terminal_ready_at) {
  const auto first_send = [&](Lane lane, int item) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (sent[i].lane == lane && sent[i].item == item) return i;
    return std::nullopt;
  };
  const auto where = [&](const std::string& what) {
    return what + " (trace seed " + std::to_string(trace.seed) + ")";
  };
  // A control answer: nothing of the other lanes starts between the request and its answer.
  for (std::size_t c = 0; c < trace.controls.size(); ++c) {
    const auto at = first_send(Lane::Control, static_cast<int>(c));
    if (!at) return where("control request " + std::to_string(c) + " was never answered");
    for (std::size_t i = 0; i < *at; ++i)
      if (sent[i].start >= trace.controls[c] && sent[i].lane != Lane::Control)
        return where("a message of another lane went ahead of control request " +
                     std::to_string(c));
  }
  // An answer: from the moment it is the oldest waiting (it came, and the answer before it has
  // started to go), at most one terminal batch goes out ahead of it.
  Micros previous_started = 0;
  for (std::size_t a = 0; a < trace.answers.size(); ++a) {
    const auto at = first_send(Lane::Answer, static_cast<int>(a));
    if (!at) return where("answer " + std::to_string(a) + " was never sent");
    const Micros oldest_from = std::max(trace.answers[a].first, previous_started);
    std::set<int> batches;
    for (std::size_t i = 0; i < *at; ++i)
      if (sent[i].start >= oldest_from && sent[i].lane == Lane::Terminal)
        batches.insert(sent[i].item);
    if (batches.size() > 1)
      return where(std::to_string(batches.size()) + " terminal batches went ahead of answer " +
                   std::to_string(a));
    previous_started = sent[*at].start;
  }
  // The terminal: from the moment a batch is ready, at most one answer goes out ahead of it.
  for (std::size_t b = 0; b < terminal_ready_at.size(); ++b) {
    const auto at = first_send(Lane::Terminal, static_cast<int>(b));
    if (!at) continue;  // ready as the trace ended
    int ahead = 0;
    for (std::size_t i = 0; i < *at; ++i)
      if (sent[i].start >= terminal_ready_at[b] && sent[i].lane == Lane::Answer) ++ahead;
    if (ahead > 1)
      return where(std::to_string(ahead) + " answers went ahead of terminal batch " +
                   std::to_string(b));
  }
  return std::nullopt;
}

std::optional<std::string> first_violation(const std::function<Policy()>& make, int traces) {
  for (int i = 0; i < traces; ++i) {
    const Trace trace = random_trace(static_cast<std::uint32_t>(1000 + i));
    std::vector<Micros> ready;
    const auto sent = simulate(trace, make(), &ready);
    if (auto v = violation(trace, sent, ready)) return v;
  }
  return std::nullopt;
}

constexpr int kTraces = 80;

TEST(SessionOutputOrderTraces, EveryLanesWaitIsBoundedWhateverArrivesWhen) {
  const auto v = first_violation(the_order, kTraces);
  EXPECT_FALSE(v.has_value()) << *v;
}

// The check is worth something only if it fails a policy that starves a lane: the terminal first
// whenever it has anything ready (an answer only after a PTY event, so never in a flood of due
// flushes), the answers first whenever one waits, and control answers behind the terminal.
TEST(SessionOutputOrderTraces, APolicyThatStarvesALaneFailsTheCheck) {
  const auto terminal_first = [] {
    auto answer_turn = std::make_shared<bool>(false);
    return Policy{[answer_turn](const OutputLanes& l) {
                    if (l.control) return Turn::Control;
                    if (l.control_queued) return Turn::SendControl;
                    if (l.terminal_queued) return Turn::SendTerminal;
                    if (l.answer_queued) return Turn::SendAnswer;
                    if (l.flush_due) return Turn::Flush;
                    if (l.event && !(l.answer && *answer_turn)) return Turn::Event;
                    if (l.answer) return Turn::Answer;
                    return l.finished ? Turn::End : Turn::Wait;
                  },
                  [answer_turn](Turn t) {
                    if (t == Turn::Event) *answer_turn = true;
                    if (t == Turn::Answer) *answer_turn = false;
                  }};
  };
  const auto answers_first = [] {
    return Policy{[](const OutputLanes& l) {
                    if (l.control) return Turn::Control;
                    if (l.control_queued) return Turn::SendControl;
                    if (l.answer_queued) return Turn::SendAnswer;
                    if (l.terminal_queued) return Turn::SendTerminal;
                    if (l.answer) return Turn::Answer;
                    if (l.flush_due) return Turn::Flush;
                    if (l.event) return Turn::Event;
                    return l.finished ? Turn::End : Turn::Wait;
                  },
                  [](Turn) {}};
  };
  const auto control_behind = [] {
    auto order = std::make_shared<OutputOrder>();
    return Policy{[order](const OutputLanes& l) {
                    if (l.terminal_queued) return Turn::SendTerminal;
                    return order->next(l);
                  },
                  [order](Turn t) { order->taken(t); }};
  };
  struct Starving {
    const char* name;
    std::function<Policy()> make;
    const char* caught;
  };
  for (const Starving& s : {Starving{"terminal first", terminal_first, "ahead of answer"},
                            Starving{"answers first", answers_first, "ahead of terminal batch"},
                            Starving{"control behind", control_behind, "ahead of control"}}) {
    const auto v = first_violation(s.make, kTraces);
    ASSERT_TRUE(v.has_value()) << s.name << " passed the check";
    EXPECT_NE(v->find(s.caught), std::string::npos) << s.name << ": " << *v;
  }
}

// ---- the lanes of admitted messages -------------------------------------------------------

PlainMsg patch(std::uint64_t seq) {
  protocol::TerminalPatchV2 p;
  p.to_state_seq = seq;
  return PlainMsg{p};
}

PlainMsg snapshot(bool reset = false) {
  protocol::TerminalSnapshotV2 s;
  s.reset_app_cache = reset;
  return PlainMsg{s};
}

PlainMsg stream() {
  return PlainMsg{protocol::TerminalStreamV2{}};
}

PlainMsg ack(std::uint64_t seq) {
  return PlainMsg{protocol::InputAckV2{"s", seq}};
}

std::vector<K> kinds(OutboundLanes& out, OutboundLanes::Lane lane) {
  std::vector<K> k;
  while (!out.empty(lane)) k.push_back(out.take(lane).kind());
  return k;
}

TEST(SessionOutboundLanes, AControlAnswerGoesAheadOfTheTerminalUnlessItMustFollowIt) {
  struct Case {
    const char* what;
    std::vector<PlainMsg> terminal;  // waiting
    std::vector<PlainMsg> control;   // the answer queued now
    std::vector<K> control_lane;
    std::vector<K> terminal_lane;
  };
  std::vector<Case> cases;
  cases.push_back({"a transcript page stands on its own",
                   {patch(1), patch(2)},
                   {PlainMsg{protocol::TranscriptChunkV2{}}},
                   {K::TranscriptChunkV2},
                   {K::TerminalPatchV2, K::TerminalPatchV2}});
  cases.push_back({"a snapshot takes the place of the patches before it",
                   {patch(1), ack(1), patch(2)},
                   {PlainMsg{protocol::ResizeAckV2{}}, snapshot()},
                   {K::ResizeAckV2, K::TerminalSnapshotV2},
                   {K::InputAckV2}});
  cases.push_back({"patches of the answer follow the terminal's",
                   {patch(1), ack(1)},
                   {patch(2)},
                   {K::TerminalPatchV2, K::InputAckV2, K::TerminalPatchV2},
                   {}});
  cases.push_back({"a shell stream's answer follows its output",
                   {stream(), patch(1)},
                   {stream()},
                   {K::TerminalStreamV2, K::TerminalPatchV2, K::TerminalStreamV2},
                   {}});
  cases.push_back({"a cache reset waiting keeps its place before a later snapshot",
                   {snapshot(true), patch(1)},
                   {snapshot()},
                   {K::TerminalSnapshotV2, K::TerminalSnapshotV2},
                   {}});
  for (Case& c : cases) {
    OutboundLanes out;
    out.queue_terminal(std::move(c.terminal));
    out.queue_control(std::move(c.control));
    EXPECT_EQ(kinds(out, OutboundLanes::kControl), c.control_lane) << c.what;
    EXPECT_EQ(kinds(out, OutboundLanes::kTerminal), c.terminal_lane) << c.what;
  }
}

TEST(SessionOutboundLanes, ABatchDropsItsOwnPatchesBeforeItsSnapshotAndANewWriterKeepsOnlyTheExit) {
  OutboundLanes out;
  out.queue_terminal({patch(1), snapshot(), patch(2)});
  EXPECT_EQ(kinds(out, OutboundLanes::kTerminal),
            (std::vector<K>{K::TerminalSnapshotV2, K::TerminalPatchV2}));

  out.queue_control({ack(1)});
  out.queue_answer({PlainMsg{protocol::CliMetadata{"/p", std::nullopt}},
                    PlainMsg{protocol::WorkspaceResponseEnvelope{}}});
  out.queue_terminal({patch(3), PlainMsg{PlainMsg::ProcessExit{0}}});
  out.drop_all_but_exit();
  EXPECT_TRUE(out.empty(OutboundLanes::kControl));
  EXPECT_TRUE(out.empty(OutboundLanes::kAnswer));
  EXPECT_EQ(kinds(out, OutboundLanes::kTerminal), (std::vector<K>{K::ProcessExit}));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velomink::relay::session
