// A loop's inbox: lanes taken in their order, feeders that keep each queue's order and cap, the
// wake-up of a waiting loop, and the end of feeders on stop and on a closed queue.
#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "relay/runtime/async.hpp"
#include "relay/runtime/inbox.hpp"

namespace velomink::relay::runtime {
// A feeder's converter, with linkage: the feeder's coroutine frame holds it.
struct InboxTestIdentity {
  int operator()(int v) const { return v; }
};

namespace {

using namespace std::chrono_literals;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
using Event = std::variant<int, std::string>;

// Runs a plain callable on the strand and waits for its result.
template <class F>
auto on_strand(Runtime&, asio::any_io_executor strand, F f) {
  return asio::post(strand, asio::use_future(std::move(f))).get();
}

Task<std::pair<std::vector<int>, std::size_t>> take_all(std::shared_ptr<Inbox<int>> inbox) {
  std::vector<int> got;
  std::size_t most = 0;
  for (;;) {
    most = std::max(most, inbox->size(0));
    if (auto v = inbox->take(0)) {
      got.push_back(*v);
      continue;
    }
    if (inbox->finished(0)) break;
    co_await inbox->wait();
  }
  co_return std::pair{got, most};
}

Task<std::chrono::steady_clock::duration> timed_wait(std::shared_ptr<Inbox<int>> inbox,
                                                     std::chrono::steady_clock::duration deadline) {
  const auto started = std::chrono::steady_clock::now();
  co_await inbox->wait(started + deadline);
  co_return std::chrono::steady_clock::now() - started;
}

TEST(RuntimeInbox, LanesAreTakenInTheirOrderAndEachInArrivalOrder) {
  Runtime rt(2, 1);
  auto strand = rt.new_strand();
  auto inbox = on_strand(rt, strand, [&] { return Inbox<Event, 3>::make(strand); });
  auto taken = on_strand(rt, strand, [&] {
    inbox->push(Event{std::string("late")}, 2);
    inbox->push(Event{1}, 1);
    inbox->push(Event{2}, 1);
    inbox->push(Event{std::string("first")}, 0);
    std::vector<Event> out;
    while (auto e = inbox->take_first()) out.push_back(std::move(*e));
    return out;
  });
  EXPECT_EQ(taken, (std::vector<Event>{Event{std::string("first")}, Event{1}, Event{2},
                                       Event{std::string("late")}}));
  rt.shutdown();
}

// Items sent from other threads while the feeder is at any point of its round (waiting in a
// receive, draining a run, waiting for room) reach the lane once each and in the order sent,
// and a capped lane never holds more than its cap: the rest wait in the channel.
TEST(RuntimeInbox, AFeederKeepsItsQueuesOrderAndCap) {
  constexpr int kItems = 20000;
  constexpr std::size_t kCap = 8;
  Runtime rt(2, 1);
  auto strand = rt.new_strand();
  auto channel = std::make_shared<Channel>(rt.io().get_executor(), 64);
  auto inbox = on_strand(rt, strand, [&] {
    auto made = Inbox<int>::make(strand);
    FeedOptions capped;
    capped.cap = kCap;
    made->feed(channel, 0, InboxTestIdentity{}, std::move(capped));
    return made;
  });
  std::thread sender([&] {
    for (int i = 0; i < kItems; ++i) {
      // Blocking for room, as a plain thread sends on a bounded queue.
      asio::co_spawn(rt.io(),
                     channel->async_send(boost::system::error_code{}, i, asio::use_awaitable),
                     asio::use_future)
          .get();
    }
    // This Asio's close() drops what the channel still buffers: the sender closes only once the
    // feeder has taken every item, so the test's end is the close and not a lost tail.
    while (channel->ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    channel->close();
  });
  auto result = asio::co_spawn(strand, take_all(inbox), asio::use_future).get();
  sender.join();
  ASSERT_EQ(result.first.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(result.first[i], i);
  EXPECT_LE(result.second, kCap);
  rt.shutdown();
}

TEST(RuntimeInbox, AWaitEndsOnAPushADeadlineOrTheStopAndFeedersEndWithTheStop) {
  Runtime rt(2, 1);
  auto strand = rt.new_strand();
  auto channel = std::make_shared<Channel>(rt.io().get_executor(), 4);
  auto inbox = on_strand(rt, strand, [&] {
    auto made = Inbox<int>::make(strand);
    made->feed(channel, 0, InboxTestIdentity{});
    return made;
  });
  auto wait_for = [&](std::chrono::steady_clock::duration deadline) {
    return asio::co_spawn(strand, timed_wait(inbox, deadline), asio::use_future);
  };
  // A deadline with nothing happening.
  EXPECT_GE(wait_for(50ms).get(), 45ms);
  // An item from another thread wakes the wait before its deadline. A wait that ended by the
  // deadline lasted at least that long, so the deadline itself tells the two apart; it is long
  // enough that no machine's load reaches it.
  constexpr auto kFar = std::chrono::minutes(1);
  auto woken = wait_for(kFar);
  std::this_thread::sleep_for(20ms);
  channel->try_send(boost::system::error_code{}, 7);
  EXPECT_LT(woken.get(), kFar);
  EXPECT_EQ(on_strand(rt, strand, [&] { return inbox->take(0); }), std::optional<int>(7));
  // The stop ends a wait and the feeder: the receive it still waited in drops what it takes,
  // and the channel keeps everything after that.
  auto stopped = wait_for(kFar);
  std::this_thread::sleep_for(20ms);
  on_strand(rt, strand, [&] {
    inbox->stop();
    return 0;
  });
  EXPECT_LT(stopped.get(), kFar);
  std::this_thread::sleep_for(20ms);
  channel->try_send(boost::system::error_code{}, 8);
  std::this_thread::sleep_for(20ms);
  channel->try_send(boost::system::error_code{}, 9);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(on_strand(rt, strand, [&] { return inbox->empty(0); }));
  EXPECT_TRUE(channel->ready());
  rt.shutdown();
}

}  // namespace
}  // namespace velomink::relay::runtime
