// The input task's loop with an in-memory WebSocket and reconnect driver: what reaches the PTY
// and the output task, the loss procedure for each trigger in remote and local mode, the
// watchdog, the reconnect hand-over and the ways the task ends.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "relay/runtime/async.hpp"
#include "session_input_fixture.hpp"

namespace velomink::relay::session {
namespace {

using namespace testing;
namespace asio = boost::asio;
using C = TerminalV2Control;
using local::work_mode::WorkMode;

// The ceiling only bounds a hang: a loaded machine may take seconds for what usually takes
// milliseconds.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class FakeSource final : public WsSource {
 public:
  explicit FakeSource(asio::any_io_executor executor, std::size_t capacity = 64)
      : executor_(executor), messages_(std::move(executor), capacity) {}
  // The reader resumes on its own strand and hands the frame to its loop in the same step, so a
  // frame counted as delivered is in the loop's queue before anything posted after the count.
  runtime::Task<base::Result<transport::WsMessage>> next() override {
    ++asked;
    auto [ec, m] = co_await messages_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail("connection closed by relay");
    ++delivered;
    co_return m;
  }
  void close() override {
    closed = true;
    messages_.close();
  }
  void push(base::Bytes bytes,
            transport::WsMessage::Kind kind = transport::WsMessage::Kind::Binary) {
    messages_.try_send(boost::system::error_code{}, transport::WsMessage{kind, std::move(bytes)});
  }
  void end() { messages_.close(); }
  void on_hidden_traffic(std::function<void()> observer) override {
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(observer);
  }
  // A ping or pong the connection answered by itself, as its strand reports it.
  void hidden_traffic() {
    std::lock_guard lock(observer_mutex_);
    if (observer_) observer_();
  }
  // Whether the input task has attached this connection (it registers its observer last).
  bool observed() {
    std::lock_guard lock(observer_mutex_);
    return static_cast<bool>(observer_);
  }
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> asked{0};      // reads the loop started
  std::atomic<std::size_t> delivered{0};  // frames those reads returned

 private:
  asio::any_io_executor executor_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, transport::WsMessage)>
      messages_;
  std::mutex observer_mutex_;
  std::function<void()> observer_;
};

// The watchdog's clock in the test's hands: each wait lasts until the test lets its period pass,
// so a slow machine never makes a silence of its own and a silence comes exactly where the test
// puts it. A wait of a cancelled task ends at once, as the real one's does.
class ManualSleeper final : public runtime::Sleeper {
 public:
  runtime::Task<bool> sleep(runtime::Millis) const override {
    co_await asio::this_coro::throw_if_cancelled(false);
    const bool cancelled_before = co_await runtime::cancelled();
    if (cancelled_before) co_return false;
    // The state is the wait's own as well: a watchdog stopped with its test resumes once more
    // after the sleeper itself has gone.
    const auto state = state_;
    auto executor = co_await asio::this_coro::executor;
    auto timer =
        std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(state->mutex);
      state->waiting = timer;
      state->passed = false;
      ++state->waits;
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    bool passed = false;
    {
      std::lock_guard lock(state->mutex);
      passed = state->passed;
      state->waiting.reset();
    }
    const bool cancelled_after = co_await runtime::cancelled();
    co_return passed && !cancelled_after;
  }
  // Lets the time of the wait in progress pass, and returns once the watchdog has acted on it
  // and waits again (false if it never did).
  bool pass_period() {
    std::size_t before = 0;
    if (!eventually([&] {
          std::lock_guard lock(state_->mutex);
          before = state_->waits;
          return state_->waiting != nullptr;
        }))
      return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->passed = true;
      asio::post(state_->waiting->get_executor(), [timer = state_->waiting] { timer->cancel(); });
    }
    return eventually([&] {
      std::lock_guard lock(state_->mutex);
      return state_->waits > before && state_->waiting != nullptr;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<asio::steady_timer> waiting;
    bool passed = false;
    std::size_t waits = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeReconnector final : public InputReconnector {
 public:
  explicit FakeReconnector(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  runtime::Task<base::Result<std::shared_ptr<WsSource>>> run(
      transport::WriterUpdates& updates) override {
    while (hold) {
      asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (writer_channel_closed) co_return base::fail("relay writer update channel closed");
    updates.try_send(boost::system::error_code{}, transport::RelayWriter{});
    auto source = std::make_shared<FakeSource>(executor_);
    std::lock_guard lock(mutex_);
    sources_.push_back(source);
    co_return source;
  }
  std::size_t runs() const {
    std::lock_guard lock(mutex_);
    return sources_.size();
  }
  std::shared_ptr<FakeSource> source(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return sources_.at(i);
  }
  std::atomic<bool> writer_channel_closed{false};
  std::atomic<bool> hold{false};  // a reconnect that takes until this is cleared

 private:
  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSource>> sources_;
};

// The input task running on the fixture's runtime, aborted like the driver aborts it.
class RunningTask {
 public:
  enum class Watchdog { Real, Fast };
  explicit RunningTask(SessionFixture& f, bool with_reader = true,
                       Watchdog watchdog = Watchdog::Real, std::size_t first_capacity = 64,
                       const runtime::Sleeper* scripted = nullptr,
                       std::shared_ptr<workspace::WorkspaceService> workspace = nullptr)
      : f_(f), strand_(f.rt.new_strand()), reconnector(std::make_shared<FakeReconnector>(strand_)) {
    auto ctx = f.context();
    ctx.workspace = std::move(workspace);
    // The fast one makes 20 s of silence 20 ms; the real one never fires within a test.
    ctx.sleeper = watchdog == Watchdog::Fast ? &f.sleeper : &runtime::real_sleeper();
    if (scripted != nullptr) ctx.sleeper = scripted;
    if (with_reader) {
      // The connection's own strand, as a real one has: not the task's.
      first = std::make_shared<FakeSource>(f.rt.new_strand(), first_capacity);
      ctx.reader = first;
    }
    ctx.reconnect = reconnector;
    auto promise = std::make_shared<std::promise<base::Status>>();
    result_ = promise->get_future();
    asio::co_spawn(strand_, relay_input_task(std::move(ctx)),
                   asio::bind_cancellation_slot(
                       cancel_.slot(), [promise](std::exception_ptr e, base::Status s) {
                         promise->set_value(e ? base::fail("task threw") : std::move(s));
                       }));
  }
  ~RunningTask() {
    abort();
    if (result_.valid()) result_.wait_for(3s);
  }
  // Emitted on the task's strand (a cancellation signal is not thread-safe); returns once done.
  void abort() {
    std::promise<void> emitted;
    asio::post(strand_, [&] {
      cancel_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
  }
  std::optional<base::Status> result(std::chrono::milliseconds limit = 30s) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }
  std::size_t writer_updates() {
    std::size_t n = 0;
    while (f_.channels->writer_updates.try_receive(
        [&](boost::system::error_code, transport::RelayWriter) { ++n; })) {
    }
    return n;
  }

  SessionFixture& f_;
  asio::any_io_executor strand_;
  asio::cancellation_signal cancel_;
  std::shared_ptr<FakeReconnector> reconnector;
  std::shared_ptr<FakeSource> first;
  std::future<base::Status> result_;
};

void set_mode(SessionFixture& f, WorkMode mode) {
  std::lock_guard lock(f.cells->work_mode.mutex);
  f.cells->work_mode.value.mode = mode;
}

TEST(SessionInputLoop, InputFlowsAndALostSocketIsReplacedByAReconnect) {
  SessionFixture f;
  RunningTask t(f);
  t.first->push(base::Bytes{'h', 'i'}, transport::WsMessage::Kind::Text);  // ignored
  t.first->push(f.sealed(SessionFixture::input("p", 1, "echo hi\r")));
  EXPECT_EQ(f.pty_input(8), "echo hi\r");
  std::vector<PlainMsg> acks;
  ASSERT_TRUE(eventually([&] {
    for (auto& m : f.plain_events()) acks.push_back(std::move(m));
    return !acks.empty();
  }));
  EXPECT_EQ(acks, (std::vector<PlainMsg>{PlainMsg{protocol::InputAckV2{"p", 1}}}));

  f.secure->resume_gate.set(AppResumeGate{true});
  t.first->end();
  ASSERT_TRUE(eventually([&] { return t.reconnector->runs() == 1; }));
  ASSERT_TRUE(eventually([&] { return !f.controls().empty(); }));  // Reconnected
  EXPECT_TRUE(f.logged("WARN", "websocket receive failed: connection closed by relay"));
  EXPECT_EQ(t.writer_updates(), 1u);
  EXPECT_TRUE(f.secure->app_present.load());
  EXPECT_FALSE(f.secure->resume_gate.get().resumed);  // the app must resume again
  EXPECT_FALSE(f.cells->status_bar.hint_active());
  EXPECT_NE(f.title_bytes.find(local::chrome::kDisconnectedHint), std::string::npos);

  // The replayed event is acknowledged, not applied again; the next one is.
  auto second = t.reconnector->source(0);
  second->push(f.sealed(SessionFixture::input("p", 1, "echo hi\r")));
  second->push(f.sealed(SessionFixture::input("p", 2, "ls\r")));
  EXPECT_EQ(f.pty_input(3), "ls\r");
}

TEST(SessionInputLoop, WatchdogReconnectsInRemoteModeAndOnlyRestartsInLocalMode) {
  SessionFixture f;
  set_mode(f, WorkMode::Local);
  RunningTask t(f, true, RunningTask::Watchdog::Fast);
  // 20 s are 20 ms here: several periods pass without a reconnect or a lost connection.
  ASSERT_TRUE(eventually([&] { return f.lines("WARN").size() >= 3; }));
  EXPECT_EQ(f.lines("WARN")[0], "no relay traffic for 20s; reconnecting transport");
  EXPECT_EQ(t.reconnector->runs(), 0u);
  EXPECT_FALSE(t.first->closed.load());
  EXPECT_TRUE(f.secure->app_present.load());

  set_mode(f, WorkMode::Remote);
  ASSERT_TRUE(eventually([&] { return t.reconnector->runs() >= 1; }));
  EXPECT_TRUE(eventually([&] { return t.first->closed.load(); }));  // replaced
}

TEST(SessionInputLoop, LostSocketInLocalModeWaitsForTheReturnToRemoteMode) {
  SessionFixture f;
  set_mode(f, WorkMode::Local);
  RunningTask t(f);
  t.first->end();
  ASSERT_TRUE(eventually([&] { return !f.secure->app_present.load(); }));
  signal_reconnect(f.channels->reconnect_signals);  // still local: nothing
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(t.reconnector->runs(), 0u);

  set_mode(f, WorkMode::Remote);  // the keyboard thread's Ctrl-G, then its signal
  signal_reconnect(f.channels->reconnect_signals);
  ASSERT_TRUE(eventually([&] { return t.reconnector->runs() == 1; }));
  ASSERT_TRUE(eventually([&] { return f.secure->app_present.load(); }));
}

TEST(SessionInputLoop, InputGapAndDesyncedStreamRebuildTheTransport) {
  SessionFixture f;
  RunningTask t(f);
  t.first->push(f.sealed(SessionFixture::input("p", 1, "a")));
  t.first->push(f.sealed(SessionFixture::input("p", 3, "c")));  // 2 is missing
  // Read after the gap on a connection that is being replaced: never handled there.
  t.first->push(f.sealed(SessionFixture::input("p", 2, "b")));
  ASSERT_TRUE(eventually([&] { return t.reconnector->runs() == 1; })) << [&] {
    std::string all;
    for (auto& l : f.log) all += l.level + " " + l.text + "\n";
    return all;
  }();
  EXPECT_EQ(f.pty_input(1), "a");

  // Eight frames in a row that do not open: the reader is dropped and a new one made.
  auto second = t.reconnector->source(0);
  for (std::uint64_t seq = 10; seq < 18; ++seq)
    second->push(*protocol::encode_frame(OuterFrame{OuterFrame::Data{
        std::string(kRoom), protocol::Direction::AppToCli, seq,
        crypto::build_nonce(crypto::Direction::app_to_cli, seq), base::Bytes(32, 1)}}));
  ASSERT_TRUE(eventually([&] { return t.reconnector->runs() == 2; }));
  EXPECT_TRUE(second->closed.load());
  EXPECT_TRUE(f.logged("WARN", "secure input stream desynced; forcing transport reconnect"));
}

TEST(SessionInputLoop, TheTaskEndsOnlyForAClosedWriterChannelAClosedEventChannelOrAnAbort) {
  {
    SessionFixture f;
    RunningTask t(f);
    t.reconnector->writer_channel_closed = true;
    t.first->end();
    auto r = t.result();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), "relay writer update channel closed");
  }
  {
    SessionFixture f;
    RunningTask t(f);
    f.channels->pty_events.close();
    t.first->push(f.sealed(SessionFixture::input("p", 1, "a")));
    auto r = t.result();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    // Aborted while waiting without a reader, and while reading.
    for (bool with_reader : {false, true}) {
      SessionFixture f;
      RunningTask t(f, with_reader);
      std::this_thread::sleep_for(30ms);
      t.abort();
      auto r = t.result();
      ASSERT_TRUE(r);
      EXPECT_TRUE(*r);
      if (with_reader) {
        EXPECT_TRUE(t.first->closed.load());
      }
    }
  }
}

// Local mode keeps the connection through signals and watchdog periods, so every message must
// arrive: a signal or the watchdog that wakes the task just as a message is handed over may
// neither lose it nor let a later one overtake it.
TEST(SessionInputLoop, ThousandsOfKeystrokesArriveOnceAndInOrderWhileSignalsAndTheWatchdogFire) {
  constexpr std::uint64_t kKeys = 3000;
  SessionFixture f;
  set_mode(f, WorkMode::Local);
  RunningTask t(f, true, RunningTask::Watchdog::Fast, kKeys + 1);
  std::string expected;
  for (std::uint64_t seq = 1; seq <= kKeys; ++seq) {
    const std::string key = std::to_string(seq) + ",";
    expected += key;
    t.first->push(f.sealed(SessionFixture::input("p", seq, key)));
  }
  std::atomic<bool> done{false};
  std::thread signals([&] {
    while (!done) {
      signal_reconnect(f.channels->reconnect_signals);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The acknowledgements wait for room on pty_events, so they are taken as they come.
  std::vector<std::uint64_t> acked;
  std::thread acks([&] {
    while (!done) {
      for (auto& m : f.plain_events())
        if (const auto* ack = m.get_if<protocol::InputAckV2>())
          acked.push_back(ack->highest_contiguous_input_seq);
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::string written = f.pty_input(expected.size());
  ASSERT_TRUE(eventually([&] { return f.lines("WARN").size() >= 2; }));  // the watchdog did fire
  done = true;
  signals.join();
  acks.join();
  for (auto& m : f.plain_events())
    if (const auto* ack = m.get_if<protocol::InputAckV2>())
      acked.push_back(ack->highest_contiguous_input_seq);

  EXPECT_EQ(written, expected);
  ASSERT_EQ(acked.size(), kKeys);
  for (std::uint64_t i = 0; i < kKeys; ++i) ASSERT_EQ(acked[i], i + 1);
  EXPECT_EQ(t.reconnector->runs(), 0u);
  EXPECT_FALSE(t.first->closed.load());
  for (const auto& line : f.lines("WARN"))
    EXPECT_EQ(line, "no relay traffic for 20s; reconnecting transport");
}

// The reader meets the end of its connection while a signal comes in: both are about the same
// outage (the reconnect is still running when both have come), and one reconnect answers them.
TEST(SessionInputLoop, AnEndOfStreamAndASignalTogetherReconnectOnce) {
  for (int round = 0; round < 10; ++round) {
    SessionFixture f;
    RunningTask t(f);
    t.reconnector->hold = true;
    if (round % 2 == 0) {
      signal_reconnect(f.channels->reconnect_signals);
      t.first->end();
    } else {
      t.first->end();
      signal_reconnect(f.channels->reconnect_signals);
    }
    std::this_thread::sleep_for(20ms);
    t.reconnector->hold = false;
    ASSERT_TRUE(eventually([&] { return t.reconnector->runs() >= 1; }));
    // The new connection works, and nothing starts a second reconnect meanwhile.
    auto second = t.reconnector->source(0);
    second->push(f.sealed(SessionFixture::input("p", 1, "b")));
    EXPECT_EQ(f.pty_input(1), "b");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t.reconnector->runs(), 1u) << "round " << round;
  }
}

// The watchdog finds 20 s of silence and notes it; as it goes back to sleep, a ping comes in,
// after the note and before the loop acted on it. The frame wins: the silence has no cause any
// more, so nothing reconnects and nothing is logged.
//
// Each wait lasts 20 ms until the ping. The only traffic is the attach and the ping, so a wait
// that began after the attach and saw no ping was silent, and the watchdog noted it before it
// asked for the next wait: that is where the ping comes, and the waits from then on last an hour.
class ScriptedSleeper final : public runtime::Sleeper {
 public:
  std::atomic<FakeSource*> connection{nullptr};
  runtime::Task<bool> sleep(runtime::Millis) const override {
    ++calls;
    FakeSource* c = connection.load();
    const bool attached = c != nullptr && c->observed();
    if (!pinged && attached_at_last_wait.exchange(attached)) {
      c->hidden_traffic();
      pinged = true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, pinged ? 1h : 20ms);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> attached_at_last_wait{false};
  mutable std::atomic<bool> pinged{false};
};

TEST(SessionInputLoop, TrafficBetweenTheWatchdogsNoteAndTheLoopReconnectsNothing) {
  SessionFixture f;
  ScriptedSleeper sleeper;
  std::optional<RunningTask> t;
  t.emplace(f, true, RunningTask::Watchdog::Real, 64, &sleeper);
  auto first = t->first;
  sleeper.connection = first.get();
  ASSERT_TRUE(eventually([&] { return sleeper.pinged.load(); }))
      << "the watchdog never found the silence";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(t->reconnector->runs(), 0u);
  EXPECT_FALSE(first->closed.load());
  EXPECT_TRUE(f.lines("WARN").empty());
  // The connection still carries input.
  first->push(f.sealed(SessionFixture::input("p", 1, "still here")));
  EXPECT_EQ(f.pty_input(10), "still here");
}

// What the input task queued for the output task, gathered across looks.
struct Gathered {
  std::vector<PlainMsg> all;
  void take(SessionFixture& f) {
    for (auto& m : f.plain_events()) all.push_back(std::move(m));
  }
  [[nodiscard]] std::size_t count(protocol::PlainMsgKind kind) const {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const PlainMsg& m) { return m.kind() == kind; }));
  }
  [[nodiscard]] std::vector<std::uint64_t> acked() const {
    std::vector<std::uint64_t> out;
    for (const auto& m : all)
      if (const auto* a = m.get_if<protocol::InputAckV2>())
        out.push_back(a->highest_contiguous_input_seq);
    return out;
  }
};

PlainMsg heartbeat() {
  return PlainMsg{PlainMsg::Heartbeat{}};
}

// The child reads nothing (nobody reads the slave), so the first event's write waits. Meanwhile
// everything else is handled at once, the relay drop is repaired, and copies the app resends
// are known whether queued or written; once the child reads, each event arrives once, in order,
// and is acknowledged after its write.
TEST(SessionInputLoop, WhileAWriteWaitsForTheChildEverythingElseGoesOnAndInputFollowsOnceInOrder) {
  using protocol::PlainMsgKind;
  SessionFixture f;
  RunningTask t(f);
  const std::string big(200'000, 'a');
  t.first->push(f.sealed(SessionFixture::input("p", 1, big)));
  t.first->push(f.sealed(SessionFixture::input("p", 1, big)));  // a copy while it waits
  t.first->push(f.sealed(SessionFixture::input("p", 2, "b")));
  t.first->push(f.sealed(heartbeat()));
  Gathered got;
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.count(PlainMsgKind::Heartbeat) == 1;
  })) << "a heartbeat waited behind the PTY write";
  EXPECT_TRUE(got.acked().empty());

  // The connection drops while the write still waits: the reconnect runs at once.
  t.first->end();
  ASSERT_TRUE(eventually([&] { return t.reconnector->runs() == 1; }));
  auto second = t.reconnector->source(0);
  second->push(f.sealed(SessionFixture::input("p", 2, "b")));  // resent: still queued
  second->push(f.sealed(SessionFixture::input("p", 3, "c")));
  second->push(f.sealed(heartbeat()));
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.count(PlainMsgKind::Heartbeat) == 2;
  }));
  EXPECT_TRUE(got.acked().empty()) << "acknowledged before the child read it";

  EXPECT_EQ(f.pty_input(big.size() + 2), big + "bc");
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.acked().size() >= 5;
  }));
  EXPECT_EQ(got.acked(), (std::vector<std::uint64_t>{1, 1, 2, 2, 3}));
  second->push(
      f.sealed(SessionFixture::input("p", 1, "a")));  // written long ago: only acknowledged
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.acked().size() == 6;
  }));
  EXPECT_EQ(got.acked().back(), 3u);
  EXPECT_EQ(f.pty_input(), "");
}

// Past a megabyte of waiting input no frame is read until the child has taken some, and that
// pause is not the relay's silence. Local mode, so that a silence would only be logged.
TEST(SessionInputLoop, PastAMegabyteOfWaitingInputNoFrameIsReadAndThatIsNoSilence) {
  using protocol::PlainMsgKind;
  SessionFixture f;
  set_mode(f, WorkMode::Local);
  ManualSleeper watchdog;
  RunningTask t(f, true, RunningTask::Watchdog::Real, 64, &watchdog);
  const std::string chunk(600'000, 'x');
  t.first->push(f.sealed(SessionFixture::input("p", 1, chunk)));
  t.first->push(f.sealed(heartbeat()));
  Gathered got;
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.count(PlainMsgKind::Heartbeat) == 1;
  })) << "a heartbeat waited behind the PTY write";

  t.first->push(f.sealed(SessionFixture::input("p", 2, chunk)));  // 1.2 MB wait now
  t.first->push(f.sealed(heartbeat()));
  // The second chunk is read and no further read is started; periods of the watchdog pass.
  ASSERT_TRUE(
      eventually([&] { return t.first->delivered.load() == 3 && t.first->asked.load() == 3; }));
  for (int period = 0; period < 3; ++period) ASSERT_TRUE(watchdog.pass_period()) << period;
  got.take(f);
  EXPECT_EQ(got.count(PlainMsgKind::Heartbeat), 1u) << "a frame was read past the bound";
  EXPECT_EQ(t.first->delivered.load(), 3u);

  EXPECT_EQ(f.pty_input(2 * chunk.size()), chunk + chunk);
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.count(PlainMsgKind::Heartbeat) == 2;
  }));
  // The loop acted on those periods before it read on: a silence would have been logged.
  EXPECT_TRUE(f.lines("WARN").empty()) << "the pause counted as silence";
  EXPECT_EQ(got.acked(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(t.reconnector->runs(), 0u);
}

// The child's side of the terminal closes while a write waits: the write fails, and from then
// on app input is neither written nor acknowledged, but the task goes on with everything else
// and leaves the connection open for the output task.
TEST(SessionInputLoop, AFailedWriteEndsOnlyTheInputAndLeavesTheConnection) {
  using protocol::PlainMsgKind;
  SessionFixture f;
  RunningTask t(f);
  t.first->push(f.sealed(SessionFixture::input("p", 1, std::string(200'000, 'a'))));
  std::this_thread::sleep_for(50ms);
  f.slave.reset();
  ASSERT_TRUE(eventually([&] {
    const auto warns = f.lines("WARN");
    return std::any_of(warns.begin(), warns.end(), [](const std::string& l) {
      return l.starts_with("failed to write terminal input: ") &&
             l.ends_with("; app input is no longer written");
    });
  }));
  t.first->push(f.sealed(SessionFixture::input("p", 2, "b")));
  t.first->push(f.sealed(heartbeat()));
  Gathered got;
  ASSERT_TRUE(eventually([&] {
    got.take(f);
    return got.count(PlainMsgKind::Heartbeat) == 1;
  }));
  EXPECT_TRUE(got.acked().empty());
  EXPECT_FALSE(t.result(0ms)) << "the task ended";
  EXPECT_FALSE(t.first->closed.load());
  signal_reconnect(f.channels->reconnect_signals);  // a loss is still repaired
  EXPECT_TRUE(eventually([&] { return t.reconnector->runs() == 1; }));
}

}  // namespace
}  // namespace velomink::relay::session

namespace velomink::relay::session {
namespace {

// An app that asks for large files faster than it reads: the answers that wait to be sent stay
// within their budget (the loop reads no further request meanwhile, and that pause is no
// silence to the watchdog), and once the app reads again every request is answered.
TEST(SessionInputLoop, UnsentWorkspaceAnswersStayWithinTheirBudgetUntilTheAppReads) {
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  constexpr int kRequests = 60;
  constexpr int kFirst = 8;  // more answers than the budget holds
  SessionFixture f;
  f.channels->close();
  f.channels = make_session_channels(f.rt.io().get_executor(), kLimit);
  const auto dir =
      std::filesystem::temp_directory_path() / ("vm-answers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream text(dir / "big.txt", std::ios::binary);
    for (int i = 0; i < 8000; ++i) text << "line " << i << " of a text file of about 250 KB\n";
  }
  auto service = std::make_shared<workspace::WorkspaceService>(
      workspace::ProjectRoot(std::filesystem::canonical(dir), std::string(32, 'a')));

  std::vector<base::Bytes> frames;
  for (int i = 0; i < kRequests; ++i)
    frames.push_back(f.sealed(PlainMsg{protocol::WorkspaceRequestEnvelope{
        std::to_string(i), std::string(32, 'a'), UINT64_MAX, std::nullopt,
        protocol::WorkspaceRequest{protocol::WorkspaceRequest::ReadFile{"big.txt", 524288}}}}));
  // The watchdog's periods pass only where the test lets them; the output task takes nothing.
  ManualSleeper watchdog;
  RunningTask t(f, true, RunningTask::Watchdog::Real, kRequests + 4, &watchdog, service);
  for (int i = 0; i < kFirst; ++i) t.first->push(std::move(frames[i]));

  auto answered = [&] { return f.lines("INFO").size(); };
  ASSERT_TRUE(eventually([&] { return f.channels->workspace_answers.full(); }))
      << f.channels->workspace_answers.held() << " bytes held, " << answered() << " answered";
  // The rest comes while the budget is full: the loop finishes the frame it may be reading and
  // then reads none (every frame it reads would be handled and followed by the next read).
  for (int i = kFirst; i < kRequests; ++i) t.first->push(std::move(frames[i]));
  ASSERT_TRUE(eventually([&] { return t.first->asked.load() == t.first->delivered.load(); }));
  const std::size_t read = t.first->delivered.load();
  EXPECT_LE(read, static_cast<std::size_t>(kFirst) + 1);
  // Periods of the watchdog pass during the pause: it is no silence, so nothing reconnects, and
  // still nothing more is read and no request starts.
  const std::size_t stalled = answered();
  for (int period = 0; period < 3; ++period) ASSERT_TRUE(watchdog.pass_period()) << period;
  EXPECT_EQ(t.first->delivered.load(), read);
  EXPECT_EQ(answered(), stalled);
  EXPECT_LT(stalled, 12u);
  EXPECT_LE(f.channels->workspace_answers.held(), kLimit);

  // The app reads again: the output task takes the answers, and every request is answered. A
  // silence the loop had taken for a loss would have reconnected before it read on.
  std::set<std::string> ids;
  std::size_t most_held = 0;
  ASSERT_TRUE(eventually(
      [&] {
        most_held = std::max(most_held, f.channels->workspace_answers.held());
        for (auto& m : f.plain_events())
          if (auto* r = std::get_if<protocol::WorkspaceResponseEnvelope>(&m.value)) {
            EXPECT_TRUE(r->result.ok()) << r->request_id;
            ids.insert(r->request_id);
          }
        return ids.size() == static_cast<std::size_t>(kRequests);
      },
      120s))
      << ids.size() << " answered";
  EXPECT_LE(most_held, kLimit);
  EXPECT_EQ(answered(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(f.lines("WARN").empty()) << f.lines("WARN").front();
  EXPECT_EQ(t.reconnector->runs(), 0u);
  t.abort();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velomink::relay::session
