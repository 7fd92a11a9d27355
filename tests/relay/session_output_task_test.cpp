// The output task's loop over in-memory queues, with a transport that records the sealed
// frames: what the app opens from them, a failed send and the reconnect request, the end on
// the child's exit, on a sealing error and when every queue is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/runtime/async.hpp"
#include "relay/session/output_task.hpp"
#include "relay/session_output_support.hpp"
#include "terminal_core/support.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;
using C = TerminalV2Control;

struct SessionOutputTask : ::testing::Test {
  runtime::Runtime rt{2, 1};
  test::SessionCells cells{40, 8};
  std::shared_ptr<SessionChannels> channels = make_session_channels(rt.io().get_executor());
  std::shared_ptr<test::RecordingTransport> transport =
      std::make_shared<test::RecordingTransport>();
  int first_tag = 1;
  std::future<base::Status> done;
  test::AppOpener app;
  std::size_t opened = 0;

  // The task may still run with the cells and the transport: it stops before they go.
  ~SessionOutputTask() override { rt.shutdown(); }

  void start(std::optional<transport::RelayWriter> writer,
             std::shared_ptr<const OutputClock> clock = fast_output_clock(10)) {
    OutputTaskContext ctx;
    ctx.ws_writer = std::move(writer);
    ctx.core.terminal_run_id = "RunT";
    ctx.core.cols = 40;
    ctx.core.rows = 8;
    ctx.core.metadata = protocol::CliMetadata{"/p", std::nullopt};
    ctx.channels = channels;
    ctx.secure = cells.secure;
    ctx.pty = cells.pty;
    ctx.transport = transport;
    ctx.clock = std::move(clock);  // by default 250 ms pass in 25
    done = boost::asio::co_spawn(rt.new_strand(), relay_output_task(std::move(ctx)),
                                 boost::asio::use_future);
  }
  void event(PtyEvent e) {
    ASSERT_TRUE(channels->pty_events.try_send(boost::system::error_code{}, std::move(e)));
  }
  void control(C::Resume r) {
    ASSERT_TRUE(send_control(channels->control_requests, C{std::move(r)}));
  }
  // Waits until `n` frames in all were sent and opens the new ones as the app.
  std::vector<PlainMsg> receive(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (transport->sent().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    const auto sent = transport->sent();
    EXPECT_EQ(sent.size(), n);
    std::vector<PlainMsg> out;
    for (; opened < sent.size(); ++opened) out.push_back(app.open(sent[opened].frame));
    return out;
  }
  bool drain_reconnect_signals_for_test() {
    return transport::drain_reconnect_signals(channels->reconnect_signals);
  }
  base::Status finish() {
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end";
      return base::fail("still running");
    }
    return done.get();
  }
};

TEST_F(SessionOutputTask, TheAppFollowsTheChildsScreenThroughSealedFramesUntilProcessExit) {
  start(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Output{test::text_bytes("hello")}});
  // Present but not resumed: only the metadata leaves, the patch is held.
  auto first = receive(1);
  EXPECT_EQ(test::kinds_of(first), (std::vector<K>{K::CliMetadata}));
  EXPECT_EQ(app.last_seq, 1u);

  control(C::Resume{protocol::ResumeV2{}});
  auto answer = receive(3);
  ASSERT_EQ(test::kinds_of(answer), (std::vector<K>{K::ResumeAcceptedV2, K::TerminalSnapshotV2}));
  terminal_core::test::Replica replica;
  ASSERT_TRUE(replica.apply_all(answer));

  event(PtyEvent{PtyEvent::Output{test::text_bytes("\r\nworld")}});
  event(PtyEvent{PtyEvent::Output{test::text_bytes(" again")}});
  // The two chunks leave as one batch, unless this thread was held up between them for longer
  // than the batch's (hastened) delay: then as two. Either way the app's screen follows them.
  std::vector<PlainMsg> patches;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (terminal_core::test::row_text(replica.screen[1]).substr(0, 11) != "world again" &&
         std::chrono::steady_clock::now() < until) {
    const auto sent = transport->sent();
    for (; opened < sent.size(); ++opened) {
      patches.push_back(app.open(sent[opened].frame));
      ASSERT_TRUE(replica.apply(patches.back()));
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_LE(patches.size(), 2u);
  EXPECT_EQ(test::kinds_of(patches), std::vector<K>(patches.size(), K::TerminalPatchV2));
  EXPECT_EQ(terminal_core::test::row_text(replica.screen[0]).substr(0, 5), "hello");
  EXPECT_EQ(terminal_core::test::row_text(replica.screen[1]).substr(0, 11), "world again");
  EXPECT_EQ(app.last_seq, 3u + patches.size()) << "sequence numbers run without gaps";

  event(PtyEvent{PtyEvent::Output{test::text_bytes("!")}});
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{3, {}}}});
  auto last = receive(opened + 2);
  EXPECT_EQ(test::kinds_of(last), (std::vector<K>{K::TerminalPatchV2, K::ProcessExit}));
  EXPECT_EQ(*last.back().get_if<PlainMsg::ProcessExit>(), PlainMsg::ProcessExit{3});
  EXPECT_TRUE(finish().has_value());
  // Its queues are closed once it has ended.
  EXPECT_FALSE(send_control(channels->control_requests, C{C::Reconnected{}}));
  EXPECT_FALSE(channels->pty_events.try_send(boost::system::error_code{}, PtyEvent{}));
}

TEST_F(SessionOutputTask, TheTaskEndsOnlyOnceTheExitHasReachedTheRelay) {
  start(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Output{test::text_bytes("hello")}});
  receive(1);
  control(C::Resume{protocol::ResumeV2{}});
  receive(3);
  // The link is busy: what was written is still on its way when the exit batch goes.
  transport->unsent = 64 * 1024;
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  auto last = receive(4);
  EXPECT_EQ(test::kinds_of(last), (std::vector<K>{K::ProcessExit}));
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout)
      << "the task ended while its last messages could still be lost with the connection";
  transport->unsent = 0;
  EXPECT_TRUE(finish().has_value());
}

TEST_F(SessionOutputTask, AFailedSendAsksForAReconnectAndTheNextWriterCarriesOn) {
  cells.set_resumed(true);
  transport->fail = true;
  start(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  // The metadata's send fails: the app counts as gone, a reconnect is asked for.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!drain_reconnect_signals_for_test() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(cells.secure->app_present.load());
  EXPECT_FALSE(cells.resumed());
  transport->fail = false;

  // The reconnect: a new writer, the app present and resumed again.
  int second_tag = 2;
  cells.secure->app_present = true;
  cells.set_resumed(true);
  ASSERT_TRUE(channels->writer_updates.try_send(boost::system::error_code{},
                                                test::tagged_writer(second_tag)));
  std::this_thread::sleep_for(20ms);
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 2}}}});
  auto after = receive(2);
  ASSERT_EQ(test::kinds_of(after), (std::vector<K>{K::CliMetadata, K::InputAckV2}));
  EXPECT_EQ(transport->sent()[0].writer, static_cast<const void*>(&second_tag));
  EXPECT_EQ(app.last_seq, 4u) << "the two messages sealed for the failed writer used their numbers";
  channels->pty_events.close();
  channels->control_requests.close();
  channels->workspace_responses.close();
  channels->writer_updates.close();
  EXPECT_TRUE(finish().has_value()) << "every queue closed and no timer armed";
}

TEST_F(SessionOutputTask, AMessageTooLargeForOneFrameIsDroppedAndTheTaskGoesOn) {
  cells.set_resumed(true);
  start(test::tagged_writer(first_tag));
  protocol::InputAckV2 huge;
  huge.input_stream_id = std::string(kMaxSealedFrameBytes, 'x');
  event(PtyEvent{PtyEvent::Plain{PlainMsg{huge}}});
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 2}}}});
  auto sent = receive(2);
  EXPECT_EQ(test::kinds_of(sent), (std::vector<K>{K::CliMetadata, K::InputAckV2}));
  EXPECT_EQ(*sent.back().get_if<protocol::InputAckV2>(), (protocol::InputAckV2{"s", 2}));
  EXPECT_EQ(app.last_seq, 2u) << "the dropped message used no sequence number";
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  receive(3);
  EXPECT_TRUE(finish().has_value());
}

// A clock whose deadlines never come: only the size limit, a request or the child's exit
// feeds the mirror.
class FrozenClock final : public OutputClock {
 public:
  OutputTime now() const override { return t0_; }
  std::chrono::steady_clock::time_point real_instant(OutputTime) const override {
    return std::chrono::steady_clock::now() + std::chrono::hours(1);
  }

 private:
  OutputTime t0_ = std::chrono::steady_clock::now();
};

// While a batch is open the task sleeps through further output (the reader queues it without
// waking anyone), so what must not wait for the batch's deadline has to wake it all the same.
TEST_F(SessionOutputTask, WhileABatchIsOpenOutputWaitsForItButAnAckAndTheSizeLimitDoNot) {
  start(test::tagged_writer(first_tag), std::make_shared<FrozenClock>());
  control(C::Resume{protocol::ResumeV2{}});
  auto joined = receive(3);
  ASSERT_EQ(test::kinds_of(joined),
            (std::vector<K>{K::CliMetadata, K::ResumeAcceptedV2, K::TerminalSnapshotV2}));
  terminal_core::test::Replica replica;
  ASSERT_TRUE(replica.apply_all(joined));

  event(PtyEvent{PtyEvent::Output{test::text_bytes("a")}});
  std::this_thread::sleep_for(20ms);  // the batch is open and the task asleep
  std::thread reader([&] {
    for (const char* piece : {"b", "c", "d"})
      EXPECT_TRUE(send_pty_event_blocking(channels->pty_events,
                                          PtyEvent{PtyEvent::Output{test::text_bytes(piece)}}));
    EXPECT_TRUE(send_pty_event_blocking(
        channels->pty_events, PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 7}}}}));
  });
  reader.join();
  EXPECT_EQ(test::kinds_of(receive(4)), (std::vector<K>{K::InputAckV2}))
      << "the ack goes out although the batch's deadline never comes";

  // Pieces queued while the task sleeps add up to the size limit: fed at once, in order.
  std::thread flood([&] {
    // "e" over and over in the first column: little to send, so the frozen clock's pacer
    // never holds a frame back.
    const std::size_t size = kOutputFlushBytes / 64;
    for (int i = 0; i < 64; ++i) {
      base::Bytes piece(size, static_cast<std::uint8_t>('\r'));
      for (std::size_t at = 0; at < size; at += 2) piece[at] = 'e';
      if (i == 63) std::copy_n("\r\nZZ", 4, piece.end() - 4);
      EXPECT_TRUE(send_pty_event_blocking(channels->pty_events,
                                          PtyEvent{PtyEvent::Output{std::move(piece)}}));
    }
  });
  flood.join();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (transport->sent().size() < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  ASSERT_GE(transport->sent().size(), 5u) << "the size limit feeds the mirror without the deadline";
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
  auto fed = receive(transport->sent().size());
  ASSERT_FALSE(fed.empty());
  EXPECT_EQ(fed.back().kind(), K::ProcessExit);
  fed.pop_back();
  for (const auto& m : fed) EXPECT_EQ(m.kind(), K::TerminalPatchV2);
  ASSERT_TRUE(replica.apply_all(fed));
  ASSERT_EQ(replica.screen.size(), 8u);
  EXPECT_EQ(terminal_core::test::row_text(replica.screen[0]), "ebcde");
  EXPECT_EQ(terminal_core::test::row_text(replica.screen[1]), "ZZ");
}

// A transport whose sends wait while `hold` is set, looking again on a 1 ms timer of the task's
// strand each time (`ticks` counts the looks); a send on the writer `failing` fails.
class HoldingTransport final : public OutputTransport {
 public:
  runtime::Task<base::Status> send(const transport::RelayWriter& writer,
                                   base::Bytes frame) override {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (hold.load()) {
      tick.expires_after(1ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
      ++ticks;
    }
    if (writer.connection().get() == failing.load()) {
      base::Error cancelled("Operation canceled");
      if (closed_here.load())
        cancelled = std::move(cancelled).with_kind(base::ErrorKind::ClosedHere);
      co_return std::unexpected(std::move(cancelled).context("WebSocket send failed"));
    }
    std::lock_guard lock(mutex_);
    sent_.push_back(test::RecordingTransport::Sent{writer.connection().get(), std::move(frame)});
    co_return base::Status{};
  }
  void close(const transport::RelayWriter&) override {}
  std::vector<test::RecordingTransport::Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::atomic<bool> hold{false};
  std::atomic<const void*> failing{nullptr};
  // The failing writer's sends fail as on a connection this program closed itself.
  std::atomic<bool> closed_here{false};
  std::atomic<int> ticks{0};

 private:
  mutable std::mutex mutex_;
  std::vector<test::RecordingTransport::Sent> sent_;
};

struct SessionOutputArms : SessionOutputTask {
  std::shared_ptr<HoldingTransport> holding = std::make_shared<HoldingTransport>();
  void start_holding(std::optional<transport::RelayWriter> writer) {
    OutputTaskContext ctx;
    ctx.ws_writer = std::move(writer);
    ctx.core.terminal_run_id = "RunH";
    ctx.core.cols = 40;
    ctx.core.rows = 8;
    ctx.core.metadata = protocol::CliMetadata{"/p", std::nullopt};
    ctx.channels = channels;
    ctx.secure = cells.secure;
    ctx.pty = cells.pty;
    ctx.transport = holding;
    ctx.clock = fast_output_clock(10);
    done = boost::asio::co_spawn(rt.new_strand(), relay_output_task(std::move(ctx)),
                                 boost::asio::use_future);
  }
  // Waits until a send is held and what this thread has queued for the task so far is in the
  // task's own queues. A queued item wakes its feeder on the task's strand at once, ahead of any
  // timer armed after it; the held send's second look from now was armed after this call began.
  bool queued_items_are_in() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    const auto ticked = [&](int n) {
      while (holding->ticks.load() < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      return holding->ticks.load() >= n;
    };
    return ticked(1) && ticked(holding->ticks.load() + 2);
  }
  std::vector<PlainMsg> opened_from(const std::vector<test::RecordingTransport::Sent>& sent) {
    std::vector<PlainMsg> out;
    for (const auto& s : sent) out.push_back(app.open(s.frame));
    return out;
  }
  bool wait_sent(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (holding->sent().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    return holding->sent().size() >= n;
  }
  // Output the size limit several times over, queued at once: each 8 KiB piece a screen of
  // its own letter, so every flush yields patches.
  void queue_output_floods(int pieces) {
    for (int i = 0; i < pieces; ++i) {
      base::Bytes piece(8192, static_cast<std::uint8_t>('a' + i % 26));
      event(PtyEvent{PtyEvent::Output{std::move(piece)}});
    }
  }
};

// The answer goes out right behind the message in flight: ahead of the rest of that message's
// batch and of the output queued behind it.
TEST_F(SessionOutputArms, AControlRequestWaitsOnlyForTheMessageBeingSentNotForQueuedOutput) {
  cells.set_resumed(true);
  holding->hold = true;
  start_holding(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  ASSERT_TRUE(queued_items_are_in());  // the metadata's send is held
  // Behind the held batch: output worth four flushes, then a transcript request.
  queue_output_floods(4 * static_cast<int>(kOutputFlushBytes / 8192));
  ASSERT_TRUE(send_control(channels->control_requests,
                           C{C::RequestTranscript{protocol::RequestTranscriptV2{}}}));
  ASSERT_TRUE(queued_items_are_in());
  holding->hold = false;
  ASSERT_TRUE(wait_sent(3));
  std::this_thread::sleep_for(200ms);
  const auto kinds = test::kinds_of(opened_from(holding->sent()));
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds[0], K::CliMetadata);
  EXPECT_EQ(kinds[1], K::TranscriptChunkV2) << "the answer waited for more than the held message";
  EXPECT_EQ(kinds[2], K::InputAckV2) << "the rest of the held batch goes before the queued output";
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
}

// One flush of scrolling lines makes a batch of many patches. A snapshot request that comes
// while its first message is held is answered next, in place of the batch's other patches
// (the snapshot holds what they would have brought), not after them.
TEST_F(SessionOutputArms, ASnapshotAnswerTakesThePlaceOfTheRestOfABigBatch) {
  cells.set_resumed(true);
  holding->hold = true;
  start_holding(test::tagged_writer(first_tag));
  std::string lines;
  for (int i = 0; lines.size() < kOutputFlushBytes; ++i)
    lines += "line " + std::to_string(i) + " " + std::string(30, 'x') + "\r\n";
  event(PtyEvent{PtyEvent::Output{base::Bytes(lines.begin(), lines.end())}});
  ASSERT_TRUE(queued_items_are_in());
  ASSERT_TRUE(send_control(channels->control_requests, C{C::RequestSnapshot{}}));
  ASSERT_TRUE(queued_items_are_in());
  holding->hold = false;
  ASSERT_TRUE(wait_sent(2));
  std::this_thread::sleep_for(300ms);
  const auto opened = opened_from(holding->sent());
  const auto kinds = test::kinds_of(opened);
  ASSERT_GE(kinds.size(), 2u);
  const auto snapshot = std::find(kinds.begin(), kinds.end(), K::TerminalSnapshotV2);
  ASSERT_NE(snapshot, kinds.end());
  EXPECT_LE(std::count(kinds.begin(), snapshot, K::TerminalPatchV2), 1)
      << "the answer waited for the whole batch";
  // The app is brought to the end of the output all the same.
  const auto& shown = *opened[static_cast<std::size_t>(snapshot - kinds.begin())]
                           .get_if<protocol::TerminalSnapshotV2>();
  std::string screen;
  for (const auto& row : shown.screen_rows) screen += terminal_core::test::row_text(row) + "\n";
  const std::string last =
      "line " + std::to_string(std::count(lines.begin(), lines.end(), '\n') - 1) + " ";
  EXPECT_NE(screen.find(last), std::string::npos) << screen;
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
}

TEST_F(SessionOutputArms, ASendThatFailsOnAReplacedWriterIsNoNewLoss) {
  cells.set_resumed(true);
  holding->hold = true;
  int second_tag = 2;
  holding->failing = static_cast<const void*>(&first_tag);
  start_holding(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  ASSERT_TRUE(queued_items_are_in());  // the metadata's send on the first writer is held
  // The input task has reconnected meanwhile: the new writer waits for the output task.
  ASSERT_TRUE(channels->writer_updates.try_send(boost::system::error_code{},
                                                test::tagged_writer(second_tag)));
  ASSERT_TRUE(queued_items_are_in());
  holding->hold = false;  // the old connection's send fails now
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 2}}}});
  ASSERT_TRUE(wait_sent(2));
  const auto sent = holding->sent();
  EXPECT_EQ(sent[0].writer, static_cast<const void*>(&second_tag));
  EXPECT_EQ(test::kinds_of(opened_from(sent)), (std::vector<K>{K::CliMetadata, K::InputAckV2}));
  EXPECT_FALSE(drain_reconnect_signals_for_test()) << "no second reconnect";
  EXPECT_TRUE(cells.secure->app_present.load());
  EXPECT_TRUE(cells.resumed());
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
}

// The input task closed the connection for its replacement (it saw the loss first) and is still
// making the new one: the send cancelled by that close is no new loss either.
TEST_F(SessionOutputArms, ASendCancelledByTheReplacementsCloseIsNoNewLoss) {
  cells.set_resumed(true);
  int second_tag = 2;
  holding->failing = static_cast<const void*>(&first_tag);
  holding->closed_here = true;
  start_holding(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  // The metadata's send fails; the acknowledgement behind it is sealed (and dropped) only once
  // the task has decided what the failure was. No new writer waits meanwhile.
  const auto next_seq = [&] {
    return cells.secure->secure_output.with([](secure::SecureSession& session) {
      return session.counters().send_seq[static_cast<std::size_t>(crypto::Direction::cli_to_app)];
    });
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (next_seq() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(next_seq(), 3u) << "the batch was not sealed";
  EXPECT_FALSE(drain_reconnect_signals_for_test()) << "a reconnect was asked for";
  EXPECT_TRUE(cells.secure->app_present.load());
  EXPECT_TRUE(cells.resumed());
  ASSERT_TRUE(channels->writer_updates.try_send(boost::system::error_code{},
                                                test::tagged_writer(second_tag)));
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 2}}}});
  ASSERT_TRUE(wait_sent(2));
  const auto sent = holding->sent();
  EXPECT_EQ(sent[0].writer, static_cast<const void*>(&second_tag));
  EXPECT_EQ(test::kinds_of(opened_from(sent)), (std::vector<K>{K::CliMetadata, K::InputAckV2}));
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
}

// The driver's bounded wait for the task: the losing side of a race is cancelled.
runtime::Task<int> race_with_timer(runtime::Task<base::Status> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto raced = co_await (std::move(task) || std::move(expiry));
  co_return static_cast<int>(raced.index());
}

TEST_F(SessionOutputTask, ACancelledTaskEndsAndClosesItsQueues) {
  OutputTaskContext ctx;
  ctx.core.terminal_run_id = "RunC";
  ctx.channels = channels;
  ctx.secure = cells.secure;
  ctx.pty = cells.pty;
  ctx.transport = transport;
  auto raced = boost::asio::co_spawn(
      rt.new_strand(), race_with_timer(relay_output_task(std::move(ctx))), boost::asio::use_future);
  ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1) << "the timer won";
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (send_control(channels->control_requests, C{C::Reconnected{}}) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(send_control(channels->control_requests, C{C::Reconnected{}}));
}

// ---- the main terminal ahead of workspace answers ------------------------------------------

// A finished workspace answer of about `bytes`, holding its share of the session's budget as
// the request task hands it over.
PtyEvent workspace_answer(SessionChannels& channels, std::string id, std::size_t bytes) {
  protocol::WorkspaceResponseEnvelope e;
  e.request_id = std::move(id);
  e.project_id = "p";
  e.result = protocol::WorkspaceResult{protocol::WorkspaceError{
      protocol::WorkspaceErrorCode::Internal, std::string(bytes, 'a'), true}};
  return PtyEvent{PtyEvent::Plain{PlainMsg{std::move(e)}, channels.workspace_answers.hold(bytes)}};
}

// Answers of 900 KB: the pacer's bucket (2 MiB) lets two go at once, then each waits some 43 ms
// (the task's clock runs ten times faster), while output is fed 25 ms after it came.
struct SessionOutputAnswers : SessionOutputTask {
  static constexpr int kAnswers = 8;
  static constexpr std::size_t kAnswerBytes = 900'000;

  void queue_answers() {
    for (int i = 0; i < kAnswers; ++i)
      event(workspace_answer(*channels, "a" + std::to_string(i), kAnswerBytes));
  }
  static std::vector<std::string> answer_ids(const std::vector<PlainMsg>& messages) {
    std::vector<std::string> ids;
    for (const auto& m : messages)
      if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>())
        ids.push_back(r->request_id);
    return ids;
  }
  static std::ptrdiff_t index_of(const std::vector<PlainMsg>& messages, K kind) {
    const auto kinds = test::kinds_of(messages);
    return std::find(kinds.begin(), kinds.end(), kind) - kinds.begin();
  }
};

TEST_F(SessionOutputAnswers, OutputQueuedBehindAnswersGoesAheadOfThemAndTheyKeepTheirOrder) {
  cells.set_resumed(true);
  queue_answers();
  event(PtyEvent{PtyEvent::Output{test::text_bytes("echo")}});
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  start(test::tagged_writer(first_tag));
  const auto sent = receive(1 + kAnswers + 2);
  const std::ptrdiff_t last_answer =
      static_cast<std::ptrdiff_t>(sent.size()) - 1 -
      (std::find_if(sent.rbegin(), sent.rend(),
                    [](const PlainMsg& m) { return m.kind() == K::WorkspaceResponse; }) -
       sent.rbegin());
  EXPECT_LT(index_of(sent, K::InputAckV2), last_answer) << "the acknowledgement waited";
  EXPECT_LT(index_of(sent, K::TerminalPatchV2), last_answer) << "the output waited";
  std::vector<std::string> in_order;
  for (int i = 0; i < kAnswers; ++i) in_order.push_back("a" + std::to_string(i));
  EXPECT_EQ(answer_ids(sent), in_order);
  EXPECT_EQ(channels->workspace_answers.held(), 0u) << "every answer gave its share back";
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
}

TEST_F(SessionOutputAnswers, TheExitGoesAheadOfQueuedAnswersWhichAreDropped) {
  cells.set_resumed(true);
  queue_answers();
  event(PtyEvent{PtyEvent::Output{test::text_bytes("bye")}});
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{5, {}}}});
  start(test::tagged_writer(first_tag));
  EXPECT_TRUE(finish().has_value());
  const auto sent = receive(transport->sent().size());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().kind(), K::ProcessExit);
  EXPECT_LT(index_of(sent, K::TerminalPatchV2), index_of(sent, K::ProcessExit));
  EXPECT_LT(answer_ids(sent).size(), static_cast<std::size_t>(kAnswers))
      << "the exit waited for every answer";
  EXPECT_EQ(channels->workspace_answers.held(), 0u) << "the dropped answers gave their share back";
}

// A finished answer comes on its own queue, beside pty_events: it waits for the terminal batch
// under way and the next one, not for every piece of output the reader queued before it.
TEST_F(SessionOutputArms, AnAnswerDoesNotWaitForTheOutputQueuedBeforeIt) {
  cells.set_resumed(true);
  holding->hold = true;
  start_holding(test::tagged_writer(first_tag));
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  ASSERT_TRUE(queued_items_are_in());  // the metadata's send is held
  constexpr int kBatches = 4;
  queue_output_floods(kBatches * static_cast<int>(kOutputFlushBytes / 8192));
  PtyEvent answer = workspace_answer(*channels, "a", 1000);
  ASSERT_TRUE(send_workspace_response(channels->workspace_responses,
                                      std::get<PtyEvent::Plain>(std::move(answer.value))));
  ASSERT_TRUE(queued_items_are_in());
  holding->hold = false;
  event(PtyEvent{PtyEvent::ChildExit{pty::ExitStatus{0, {}}}});
  EXPECT_TRUE(finish().has_value());
  const auto kinds = test::kinds_of(opened_from(holding->sent()));
  const auto at = std::find(kinds.begin(), kinds.end(), K::WorkspaceResponse);
  ASSERT_NE(at, kinds.end());
  const auto before = std::count(kinds.begin(), at, K::TerminalPatchV2);
  const auto all = std::count(kinds.begin(), kinds.end(), K::TerminalPatchV2);
  EXPECT_GE(all, kBatches);
  EXPECT_LE(before, all / 3) << "the answer waited for the output queued before it";
}

// A send that ends because the task is stopped (the session's end gives up on it): the link was
// not lost, and no reconnect is asked for.
class CancelledSendTransport final : public OutputTransport {
 public:
  runtime::Task<base::Status> send(const transport::RelayWriter&, base::Bytes) override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    auto waited = never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(waited);
    sends_cancelled = true;
    co_return std::unexpected(base::Error("Operation canceled").context("WebSocket send failed"));
  }
  void close(const transport::RelayWriter&) override {}
  std::atomic<bool> sends_cancelled{false};
};

TEST_F(SessionOutputTask, ASendStoppedWithTheTaskIsNoLossOfTheLink) {
  cells.set_resumed(true);
  auto stuck = std::make_shared<CancelledSendTransport>();
  OutputTaskContext ctx;
  ctx.ws_writer = test::tagged_writer(first_tag);
  ctx.core.terminal_run_id = "RunS";
  ctx.channels = channels;
  ctx.secure = cells.secure;
  ctx.pty = cells.pty;
  ctx.transport = stuck;
  // The first batch (the owed metadata in front) goes to a send that never ends by itself.
  event(PtyEvent{PtyEvent::Plain{PlainMsg{protocol::InputAckV2{"s", 1}}}});
  auto raced = boost::asio::co_spawn(
      rt.new_strand(), race_with_timer(relay_output_task(std::move(ctx))), boost::asio::use_future);
  ASSERT_EQ(raced.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1) << "the timer won";
  EXPECT_TRUE(stuck->sends_cancelled.load()) << "no send was under way";
  EXPECT_FALSE(drain_reconnect_signals_for_test());
  EXPECT_TRUE(cells.secure->app_present.load());
  EXPECT_TRUE(cells.resumed());
}

}  // namespace
}  // namespace velomink::relay::session
