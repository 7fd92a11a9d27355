#pragma once
// The events of one loop, received in one place.
//
// A loop of the live session (the input loop, the output loop) takes everything that can happen
// to it from one Inbox: a typed event in one of a few lanes, lane 0 first. Whoever produces an
// event pushes it (on the loop's strand), and every queue the loop reads from outside has a
// feeder, a coroutine on the same strand that is that queue's only receiver: it moves the
// queue's items into their lane in the queue's order, as many as are queued at once, so one wake
// of the loop carries a whole run of them and nothing is ever taken past a receive still
// outstanding (the order the senders queued in is the order the loop sees).
//
// A feeder may be capped: it then keeps at most `cap` items in its lane and leaves the rest in
// the queue, whose senders keep waiting for room there as before. It may also nap: while its
// `nap_while` holds, it lets items gather in the queue for `nap` after a run instead of waiting
// in a receive that every single item would complete.
//
// Everything here runs on the loop's strand: push, take, wait and the feeders. stop() ends the
// feeders (one waiting in a receive ends when its queue closes, dropping what it takes) and wakes
// the loop; a feeder also ends, and marks its lane closed, when its queue turns out closed.
//
// Relay coroutine code only: this header brings in Asio.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/runtime/task.hpp"

namespace velomink::relay::runtime {

struct FeedOptions {
  std::size_t cap = std::numeric_limits<std::size_t>::max();
  std::function<bool()> nap_while;
  std::chrono::milliseconds nap{0};
};

template <class Event, std::size_t Lanes = 1>
class Inbox : public std::enable_shared_from_this<Inbox<Event, Lanes>> {
  struct Private {};

 public:
  using Clock = std::chrono::steady_clock;

  Inbox(Private, const asio::any_io_executor& strand)
      : strand_(strand),
        wake_(strand),
        room_(make_timers(strand, std::make_index_sequence<Lanes>{})),
        nap_(strand) {}
  static std::shared_ptr<Inbox> make(const asio::any_io_executor& strand) {
    return std::make_shared<Inbox>(Private{}, strand);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void push(Event event, std::size_t lane = 0) {
    lanes_[lane].push_back(std::move(event));
    poke();
  }

  [[nodiscard]] bool empty(std::size_t lane) const { return lanes_[lane].empty(); }
  [[nodiscard]] std::size_t size(std::size_t lane) const { return lanes_[lane].size(); }
  [[nodiscard]] Event* front(std::size_t lane) {
    return lanes_[lane].empty() ? nullptr : &lanes_[lane].front();
  }
  // The lane's queue has closed and everything it gave has been taken.
  [[nodiscard]] bool finished(std::size_t lane) const {
    return closed_[lane] && lanes_[lane].empty();
  }
  [[nodiscard]] bool stopped() const { return stopped_; }

  std::optional<Event> take(std::size_t lane) {
    auto& queue = lanes_[lane];
    if (queue.empty()) return std::nullopt;
    Event event = std::move(queue.front());
    queue.pop_front();
    room_[lane].cancel();  // a capped feeder may go on
    return event;
  }
  // Drops every event of `lane` for which `pred` holds.
  template <class Pred>
  void drop_if(std::size_t lane, Pred pred) {
    std::erase_if(lanes_[lane], pred);
    room_[lane].cancel();
  }
  // From the first lane below `end` that holds an event.
  std::optional<Event> take_first(std::size_t end = Lanes) {
    for (std::size_t lane = 0; lane < end && lane < Lanes; ++lane) {
      if (!lanes_[lane].empty()) return take(lane);
    }
    return std::nullopt;
  }

  // Waits until something happens after the last wait began (a push, a lane closing, stop), or
  // until `deadline`. Returns at once when something happened since the previous wait.
  Task<void> wait(Clock::time_point deadline = Clock::time_point::max()) {
    if (!poked_ && !stopped_) {
      wake_.expires_at(deadline);
      auto waited = wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waited);
    }
    poked_ = false;
  }

  // Moves every item of `channel` (an Asio channel of void(error_code, T)) into `lane`, each
  // converted by `convert`, in the channel's order.
  template <class Channel, class Convert>
  void feed(std::shared_ptr<Channel> channel, std::size_t lane, Convert convert,
            FeedOptions options = {}) {
    asio::co_spawn(strand_,
                   feeder(this->shared_from_this(), std::move(channel), lane, std::move(convert),
                          std::move(options)),
                   asio::detached);
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    // Timers the Inbox owns, never a cancellation slot: at a runtime's shutdown the feeders'
    // frames may be gone already when the owner stops, and a slot would point into them.
    for (auto& timer : room_) timer.cancel();
    nap_.cancel();
    poke();
  }

 private:
  template <std::size_t... I>
  static std::array<asio::steady_timer, Lanes> make_timers(const asio::any_io_executor& ex,
                                                           std::index_sequence<I...>) {
    return {((void)I, asio::steady_timer(ex))...};
  }

  void poke() {
    poked_ = true;
    wake_.cancel();
  }

  template <class Channel, class Convert>
  static Task<void> feeder(std::shared_ptr<Inbox> self, std::shared_ptr<Channel> channel,
                           std::size_t lane, Convert convert, FeedOptions options) {
    auto& queue = self->lanes_[lane];
    // A queue of empty signals gives no value: `convert` is then called with none.
    auto moved = [&](boost::system::error_code, auto&&... item) {
      self->push(convert(std::move(item)...), lane);
    };
    for (;;) {
      while (queue.size() >= options.cap && !self->stopped_) {
        self->room_[lane].expires_at(Clock::time_point::max());
        auto room = self->room_[lane].async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(room);
      }
      if (self->stopped_) co_return;
      // A receive still waiting at the stop ends when its queue closes (the session's end),
      // and what it then takes is dropped.
      auto receive = channel->async_receive(asio::as_tuple(asio::use_awaitable));
      auto received = co_await std::move(receive);
      if (self->stopped_) co_return;
      if (std::get<0>(received)) {
        self->closed_[lane] = true;
        self->poke();
        co_return;
      }
      std::apply(moved, std::move(received));
      // The run queued behind it joins at once, as far as the cap allows.
      for (;;) {
        while (queue.size() < options.cap && channel->try_receive(moved)) {
        }
        if (!options.nap_while || queue.size() >= options.cap || !options.nap_while()) break;
        self->nap_.expires_after(options.nap);
        auto napped = self->nap_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await std::move(napped);
        if (self->stopped_) co_return;
      }
    }
  }

  asio::any_io_executor strand_;
  std::array<std::deque<Event>, Lanes> lanes_;
  std::array<bool, Lanes> closed_{};
  asio::steady_timer wake_;
  std::array<asio::steady_timer, Lanes> room_;
  asio::steady_timer nap_;  // the napping feeder's (one per inbox)
  bool poked_ = false;
  bool stopped_ = false;
};

}  // namespace velomink::relay::runtime
