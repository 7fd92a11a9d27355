#pragma once
// The memory that finished workspace answers may hold while they wait to be sent. An app that
// asks faster than it reads (a slow uplink, a phone that stops reading its socket) would
// otherwise have every answer it asked for kept in full until the output task can send it.
//
// Each finished answer holds its encoded size until the output task has taken it for sending
// (the hold travels with its PtyEvent). A request runs only while the held bytes and a reserve
// of one relay frame (the largest answer that can be sent) for every running request, its own
// included, fit in the limit, so the held bytes stay within the limit whatever the app asks;
// requests waiting for their turn hold only their request. Once the held bytes leave no room
// for one more answer the input task reads no further frame, so no further request starts.
//
// Thread-safe: holds are released by the output task, requests run on the request pool, the
// input task asks on its strand.
//
// Relay coroutine code only: this header brings in Asio.

#include <cstddef>
#include <functional>
#include <memory>

#include "relay/runtime/task.hpp"

namespace velomink::relay::session {

inline constexpr std::size_t kMaxUnsentWorkspaceAnswerBytes = 64 * 1024 * 1024;
// The largest answer that can still be sent: one relay frame.
inline constexpr std::size_t kWorkspaceAnswerReserve = 1'048'576;

class WorkspaceAnswerBudget {
 public:
  explicit WorkspaceAnswerBudget(std::size_t limit = kMaxUnsentWorkspaceAnswerBytes,
                                 std::size_t reserve = kWorkspaceAnswerReserve);
  WorkspaceAnswerBudget(const WorkspaceAnswerBudget&) = delete;
  WorkspaceAnswerBudget& operator=(const WorkspaceAnswerBudget&) = delete;

  using Token = std::shared_ptr<const void>;

  // Waits for this request's turn to run; the turn lasts as long as the token. Requests get
  // their turns in the order they asked. Empty once the budget is closed.
  runtime::Task<Token> take_turn();
  // Holds `bytes` of a finished answer until the token goes.
  [[nodiscard]] Token hold(std::size_t bytes);

  // The answers leave no room for one more (they hold more than the limit less one reserve):
  // the input task reads no further frame.
  [[nodiscard]] bool full() const;
  [[nodiscard]] std::size_t held() const;
  // Calls `wake` once, from whichever thread releases the bytes, when the budget is no longer
  // full (at once when it is not); also when it closes.
  void when_not_full(std::function<void()> wake);

  // The session ends: every waiting turn is given up (empty tokens), nothing waits again.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velomink::relay::session
