// The session's shared cells and queues: the size rules of app resizes, the capacity and order
// of the event queue for tasks and threads, and the starting state of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "relay/runtime/async.hpp"
#include "relay/session/events.hpp"
#include "relay/session/state.hpp"
#include "support/threads.hpp"

namespace velomink::relay::session {
namespace {

using boost::system::error_code;

PtyEvent output(std::uint8_t byte) {
  return PtyEvent{PtyEvent::Output{{byte}}};
}

TEST(SessionResizeRules, EffectiveSizeOfAnAppResize) {
  const pty::WinSize local200x50{.rows = 50, .cols = 200};
  const struct {
    const char* kind;
    std::uint16_t cols, rows;
    std::optional<pty::WinSize> local;
    std::uint16_t want_cols, want_rows;
  } cases[] = {
      {"codex", 40, 30, {}, 53, 30},  // codex gets at least 53 columns
      {"codex", 40, 30, pty::WinSize{.rows = 40, .cols = 50}, 50, 30},  // then the local cap
      {"Codex", 40, 30, {}, 40, 30},               // the kind is matched exactly
      {"shell", 300, 2000, local200x50, 200, 50},  // capped by the local window
      {"shell", 300, 2000, {}, 300, 873},          // 262144 / 300
      {"shell", 0, 0, {}, 1, 1},
      {"shell", 4, 5000, {}, 4, 4096},  // the cell limit starts at 5 columns
      {"shell", 5000, 10, {}, 4096, 10},
      {"shell", 120, 40, pty::WinSize{.rows = 0, .cols = 100}, 120, 40},  // half-known window
  };
  for (const auto& c : cases) {
    const auto cols = effective_remote_resize_cols_for_session(c.kind, c.cols);
    const auto got = effective_remote_size(cols, c.rows, c.local);
    EXPECT_EQ(got, std::make_pair(c.want_cols, c.want_rows))
        << c.kind << " " << c.cols << "x" << c.rows;
  }
  EXPECT_FALSE(remote_size_applicable(1, 1));
  EXPECT_FALSE(remote_size_applicable(19, 24));
  EXPECT_FALSE(remote_size_applicable(80, 4));
  EXPECT_TRUE(remote_size_applicable(20, 5));
}

TEST(SessionResizeRules, RequestCarriesTheSizeAsPtySize) {
  const auto r = make_resize_request("s1", 7, 3, 100, 30);
  EXPECT_EQ(r.pty_size,
            (pty::WinSize{.rows = 30, .cols = 100, .pixel_width = 0, .pixel_height = 0}));
  EXPECT_EQ(r.input_stream_id, "s1");
  EXPECT_EQ(r.resize_seq, 7u);
  EXPECT_EQ(r.last_input_ack, 3u);
}

struct ChannelFixture {
  runtime::Runtime rt;
  std::shared_ptr<SessionChannels> ch = make_session_channels(rt.io().get_executor());
};

TEST(SessionChannels, PtyEventsHoldsExactly256) {
  ChannelFixture f;
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(f.ch->pty_events.try_send(error_code{}, output(1))) << i;
  EXPECT_FALSE(f.ch->pty_events.try_send(error_code{}, output(2)));
  // The unbounded queues take many more without a receiver.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(send_control(f.ch->control_requests, {TerminalV2Control::BeginOutputBurst{}}));
    ASSERT_TRUE(signal_reconnect(f.ch->reconnect_signals));
  }
  EXPECT_TRUE(transport::drain_reconnect_signals(f.ch->reconnect_signals));
  EXPECT_FALSE(transport::drain_reconnect_signals(f.ch->reconnect_signals));
}

TEST(SessionChannels, BlockingSendWaitsForRoomAndKeepsOrder) {
  ChannelFixture f;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.ch->pty_events.try_send(error_code{}, output(0)));
  std::atomic<bool> done{false};
  bool delivered = false;
  std::thread reader([&] {
    delivered = send_pty_event_blocking(f.ch->pty_events, output(1));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load()) << "a full queue must hold the sender back";

  std::vector<std::uint8_t> seen;
  auto take = [&] {
    return f.ch->pty_events.try_receive([&](error_code, PtyEvent e) {
      seen.push_back(std::get<PtyEvent::Output>(e.value).bytes.at(0));
    });
  };
  ASSERT_TRUE(take());
  reader.join();
  EXPECT_TRUE(delivered);
  while (take()) {
  }
  ASSERT_EQ(seen.size(), 257u);
  EXPECT_EQ(seen.back(), 1);
}

// A thread held back by a full queue (the PTY reader while the app reads nothing) waits without
// a thread of Asio's own: its send completes on the session's runtime. In a process of its own,
// where no earlier test can have started Asio's hidden pool.
TEST(SessionChannelsDeathTest, ABlockedThreadSendStartsNoThreadOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ChannelFixture f;
        for (int i = 0; i < 256; ++i) (void)f.ch->pty_events.try_send(error_code{}, output(0));
        const std::size_t before = test_support::threads_of().size();
        constexpr int kSends = 64;
        std::atomic<int> delivered{0};
        std::thread sender([&] {
          for (int i = 0; i < kSends; ++i)
            if (send_pty_event_blocking(f.ch->pty_events, output(1))) ++delivered;
        });
        std::size_t most = 0;
        int taken = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (taken < 256 + kSends && std::chrono::steady_clock::now() < deadline) {
          if (f.ch->pty_events.try_receive([](error_code, PtyEvent) {})) ++taken;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          most = std::max(most, test_support::threads_of().size());
        }
        sender.join();
        // Our own sender is the one thread more that may be seen.
        std::fprintf(stderr, "threads before %zu, most while waiting %zu, delivered %d\n", before,
                     most, delivered.load());
        std::_Exit(most <= before + 1 && delivered.load() == kSends ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// After a receive was cancelled Asio may refuse an immediate send although there is room; the
// blocking send must then wait for the queue instead of dropping or reordering the piece.
TEST(SessionChannels, BlockingSendAfterACancelledReceiveStillDelivers) {
  ChannelFixture f;
  boost::asio::cancellation_signal cancel;
  std::promise<void> cancelled;
  f.ch->pty_events.async_receive(boost::asio::bind_cancellation_slot(
      cancel.slot(), [&](error_code, PtyEvent) { cancelled.set_value(); }));
  cancel.emit(boost::asio::cancellation_type::all);
  ASSERT_EQ(cancelled.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  std::thread reader([&] {
    for (std::uint8_t b = 1; b <= 3; ++b)
      EXPECT_TRUE(send_pty_event_blocking(f.ch->pty_events, output(b)));
  });
  std::vector<std::uint8_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::promise<std::uint8_t> got;
    auto next = got.get_future();
    f.ch->pty_events.async_receive([&](error_code ec, PtyEvent e) {
      got.set_value(ec ? 0 : std::get<PtyEvent::Output>(e.value).bytes.at(0));
    });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    seen.push_back(next.get());
  }
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(SessionChannels, SendsFailOnceTheReceiverClosed) {
  ChannelFixture f;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.ch->pty_events.try_send(error_code{}, output(0)));
  // A thread and a task waiting for room are released with a failure when the queue closes.
  bool delivered = true;
  std::thread reader([&] { delivered = send_pty_event_blocking(f.ch->pty_events, output(1)); });
  auto task = boost::asio::co_spawn(f.rt.new_strand(), send_pty_event(f.ch->pty_events, output(4)),
                                    boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.ch->close();
  reader.join();
  EXPECT_FALSE(delivered);
  ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(task.get());

  EXPECT_FALSE(f.rt.block_on(send_pty_event(f.ch->pty_events, output(2))));
  EXPECT_FALSE(send_pty_event_blocking(f.ch->pty_events, output(3)));
  EXPECT_FALSE(send_control(f.ch->control_requests, {TerminalV2Control::EnterLocalMode{}}));
  EXPECT_FALSE(signal_reconnect(f.ch->reconnect_signals));
}

TEST(SessionChannels, TaskSendWaitsForRoom) {
  ChannelFixture f;
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(f.ch->pty_events.try_send(error_code{}, output(0)));
  auto pending = boost::asio::co_spawn(
      f.rt.new_strand(), send_pty_event(f.ch->pty_events, output(9)), boost::asio::use_future);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  ASSERT_TRUE(f.ch->pty_events.try_receive([](error_code, PtyEvent) {}));
  EXPECT_TRUE(pending.get());
}

// A receive that loses a race is cancelled; Asio then refuses try_send on the channel although
// it has room. Requests sent in that window must still arrive, in order.
template <class Channel>
void cancel_one_receive(Channel& channel) {
  boost::asio::cancellation_signal signal;
  channel.async_receive(
      boost::asio::bind_cancellation_slot(signal.slot(), [](error_code, auto&&...) {}));
  signal.emit(boost::asio::cancellation_type::terminal);
}

TEST(SessionChannels, QueuesSurviveACancelledReceive) {
  ChannelFixture f;
  cancel_one_receive(f.ch->control_requests);
  ASSERT_TRUE(send_control(f.ch->control_requests, {TerminalV2Control::EnterLocalMode{}}));
  ASSERT_TRUE(send_control(f.ch->control_requests, {TerminalV2Control::EnterRemoteMode{}}));
  std::vector<std::size_t> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (!f.ch->control_requests.try_receive(
            [&](error_code, TerminalV2Control c) { got.push_back(c.value.index()); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, (std::vector<std::size_t>{9, 10}));

  cancel_one_receive(f.ch->reconnect_signals);
  ASSERT_TRUE(signal_reconnect(f.ch->reconnect_signals));
  bool signalled = false;
  for (int i = 0; i < 60'000 && !signalled; ++i) {  // about a minute: only bounds a hang
    signalled = transport::drain_reconnect_signals(f.ch->reconnect_signals);
    if (!signalled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(signalled) << "a reconnect request after a cancelled receive was lost";
}

TEST(SessionChannels, OneSnapshotRequestOutstandingAtATime) {
  ChannelFixture f;
  std::atomic<bool> pending{false};
  protocol::RequestSnapshotV2 request;
  EXPECT_TRUE(forward_snapshot_request(pending, f.ch->control_requests, request));
  EXPECT_FALSE(forward_snapshot_request(pending, f.ch->control_requests, request))
      << "a second request while the first is unanswered is dropped";
  int queued = 0;
  while (f.ch->control_requests.try_receive([&](error_code, TerminalV2Control c) {
    EXPECT_TRUE(std::holds_alternative<TerminalV2Control::RequestSnapshot>(c.value));
    ++queued;
  })) {
  }
  EXPECT_EQ(queued, 1);
  pending = false;  // the output task answered it
  EXPECT_TRUE(forward_snapshot_request(pending, f.ch->control_requests, request));

  // With the output task gone the flag is put back, so a later request is not blocked by it.
  pending = false;
  f.ch->close();
  EXPECT_FALSE(forward_snapshot_request(pending, f.ch->control_requests, request));
  EXPECT_FALSE(pending.load());
}

TEST(SessionSecureCells, StartLikeAFreshJoin) {
  crypto::SessionKeys keys{};
  keys.keys[0].fill(1);
  keys.keys[1].fill(2);
  auto cells = make_secure_cells("room-1", keys);
  for (auto* s : {&cells->secure_output, &cells->secure_input}) {
    s->with([&](secure::SecureSession& session) {
      EXPECT_EQ(session.counters(), secure::SecureCounters{});
      EXPECT_FALSE(session.compress());
      EXPECT_EQ(session.room_id(), "room-1");
      EXPECT_EQ(session.keys(), keys);
    });
  }
  EXPECT_EQ(cells->secure_keys.get().current(), keys);
  EXPECT_TRUE(cells->app_present);
  EXPECT_FALSE(cells->resume_gate.get().resumed);
  EXPECT_FALSE(cells->incremental_attrs_enabled);
  EXPECT_FALSE(cells->terminal_streams_enabled);
  EXPECT_EQ(cells->key_generation, 1u);
}

}  // namespace
}  // namespace velomink::relay::session
