#include "relay/session/answer_budget.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velomink::relay::session {

namespace asio = boost::asio;

struct WorkspaceAnswerBudget::State : std::enable_shared_from_this<State> {
  State(std::size_t l, std::size_t r) : limit(l), reserve(r) {}

  const std::size_t limit;
  const std::size_t reserve;
  mutable std::mutex mutex;
  std::size_t held = 0;
  std::size_t running = 0;
  bool closed = false;
  // Turns asked for, in order; each is called with whether it got its turn.
  std::deque<std::move_only_function<void(bool)>> turns;
  std::vector<std::function<void()>> not_full;

  // No room for one more answer: the input task reads no further frame.
  [[nodiscard]] bool full_locked() const { return held > 0 && held + reserve > limit; }
  // One more request may run: the answers held and one frame's reserve for each running
  // request fit in the limit. With nothing held or running one always may (a limit below one
  // reserve still lets requests run one at a time).
  [[nodiscard]] bool room_for_one_more_locked() const {
    if (held == 0 && running == 0) return true;
    return held + (running + 1) * reserve <= limit;
  }

  Token turn_token() {
    return Token(static_cast<const void*>(this), [self = shared_from_this()](const void*) {
      {
        std::lock_guard lock(self->mutex);
        --self->running;
      }
      self->pump();
    });
  }

  // Hands out the turns and wakes that the state now allows, outside the lock.
  void pump() {
    std::vector<std::move_only_function<void(bool)>> granted;
    std::vector<std::function<void()>> woken;
    bool grant = true;
    {
      std::lock_guard lock(mutex);
      grant = !closed;
      if (closed) {
        for (auto& t : turns) granted.push_back(std::move(t));
        turns.clear();
      } else {
        while (!turns.empty() && room_for_one_more_locked()) {
          ++running;
          granted.push_back(std::move(turns.front()));
          turns.pop_front();
        }
      }
      if (closed || !full_locked()) woken.swap(not_full);
    }
    for (auto& t : granted) t(grant);
    for (auto& w : woken) w();
  }
};

WorkspaceAnswerBudget::WorkspaceAnswerBudget(std::size_t limit, std::size_t reserve)
    : state_(std::make_shared<State>(limit, reserve)) {}

runtime::Task<WorkspaceAnswerBudget::Token> WorkspaceAnswerBudget::take_turn() {
  std::shared_ptr<State> state = state_;
  bool at_once = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return Token{};
    at_once = state->turns.empty() && state->room_for_one_more_locked();
    if (at_once) ++state->running;
  }
  if (!at_once) {
    auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [state](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::move_only_function<void(bool)> resume = [executor,
                                                        h = std::move(handler)](bool ok) mutable {
            asio::post(executor, [h = std::move(h), ok]() mutable { std::move(h)(ok); });
          };
          {
            std::lock_guard lock(state->mutex);
            state->turns.push_back(std::move(resume));
          }
          // Room may have come (or the budget closed) between the look above and now.
          state->pump();
        },
        asio::use_awaitable);
    const bool ok = co_await std::move(wait);
    if (!ok) co_return Token{};
  }
  co_return state->turn_token();
}

WorkspaceAnswerBudget::Token WorkspaceAnswerBudget::hold(std::size_t bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->held += bytes;
  }
  return Token(static_cast<const void*>(state_.get()), [state = state_, bytes](const void*) {
    {
      std::lock_guard lock(state->mutex);
      state->held -= std::min(bytes, state->held);
    }
    state->pump();
  });
}

bool WorkspaceAnswerBudget::full() const {
  std::lock_guard lock(state_->mutex);
  return state_->full_locked();
}

std::size_t WorkspaceAnswerBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

void WorkspaceAnswerBudget::when_not_full(std::function<void()> wake) {
  {
    std::lock_guard lock(state_->mutex);
    state_->not_full.push_back(std::move(wake));
  }
  state_->pump();
}

void WorkspaceAnswerBudget::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->pump();
}

}  // namespace velomink::relay::session
