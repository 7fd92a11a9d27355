// The session's SIGWINCH listener (in local mode the PTY follows the local window; a real
// signal), the status-bar refresh with a shortened clock, and the signal pipe of local-only mode.

#include "relay/session/local_tasks.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "relay/local/resize_signal.hpp"
#include "relay/local/term_mode.hpp"
#include "relay/local_session_support.hpp"
#include "relay/runtime/async.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using C = TerminalV2Control;
using local::work_mode::PtyWorkMode;
using local::work_mode::WorkMode;

std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

TEST(LocalWindowSize, FollowedOnlyInLocalModeAndOnlyWhenItChanged) {
  test::LocalSession s;
  const pty::WinSize initial{24, 80, 0, 0};
  s.set_window(pty::WinSize{40, 120, 0, 0});
  EXPECT_FALSE(apply_local_window_size(*s.cells, *s.channels, initial));  // remote: the app's size
  EXPECT_EQ(s.cells->pty_cols.load(), 80);

  s.set_work_mode(PtyWorkMode{WorkMode::Local, std::nullopt, false});
  EXPECT_TRUE(apply_local_window_size(*s.cells, *s.channels, initial));
  EXPECT_FALSE(apply_local_window_size(*s.cells, *s.channels, initial));  // no change
  s.set_window(pty::WinSize{5000, 5000, 0, 0});
  EXPECT_TRUE(apply_local_window_size(*s.cells, *s.channels, initial));
  s.set_window(std::nullopt);  // no window any more: the first size
  EXPECT_TRUE(apply_local_window_size(*s.cells, *s.channels, initial));
  const std::vector<C> expected = {C{C::LocalResize{{40, 120, 0, 0}}},
                                   C{C::LocalResize{{64, 4096, 0, 0}}}, C{C::LocalResize{initial}}};
  EXPECT_EQ(s.take_controls(), expected);
  EXPECT_EQ(s.cells->pty_cols.load(), 80);
}

// A task on a runtime of one thread, aborted as the session aborts its tasks: the emit is posted
// to the task's strand. The task's end owns the signal, which holds the task's cancellation
// state: an abort that fails leaves a task running, never one whose signal is gone.
struct TaskRun {
  runtime::Runtime rt{1, 1};
  boost::asio::any_io_executor strand = rt.new_strand();
  std::shared_ptr<boost::asio::cancellation_signal> cancel =
      std::make_shared<boost::asio::cancellation_signal>();
  std::future<void> done;
  template <class T>
  void start(runtime::Task<T> task) {
    auto ended = std::make_shared<std::promise<void>>();
    done = ended->get_future();
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            cancel->slot(),
            [cancel = cancel, ended](std::exception_ptr, auto&&...) { ended->set_value(); }));
  }
  bool abort() {
    boost::asio::post(strand,
                      [cancel = cancel] { cancel->emit(boost::asio::cancellation_type::all); });
    return done.wait_for(30s) == std::future_status::ready;
  }
};

TEST(SigwinchTask, ASignalInLocalModeResizesThePty) {
  test::LocalSession s;
  s.set_window(pty::WinSize{33, 111, 0, 0});
  s.set_work_mode(PtyWorkMode{WorkMode::Local, std::nullopt, false});
  TaskRun run;
  run.start(sigwinch_task(s.cells, s.channels, {24, 80, 0, 0}));
  // Signalled until the listener has seen one (it may not be listening yet).
  std::vector<C> controls;
  for (int i = 0; i < 100 && controls.empty(); ++i) {
    ::kill(::getpid(), SIGWINCH);
    controls = s.wait_controls(1, 100ms);
  }
  EXPECT_EQ(controls, (std::vector<C>{C{C::LocalResize{{33, 111, 0, 0}}}}));
  EXPECT_TRUE(run.abort());
}

TEST(StatusBarRefreshTask, TicksEverySecondWithTheCurrentModeUnlessTheWarningShows) {
  test::LocalSession s("claude");
  runtime::ScaledSleeper sleeper(100);  // a second passes in 10 ms
  TaskRun run;
  run.start(status_bar_refresh_task(s.cells, {24, 80, 0, 0}, sleeper));
  const auto wait_count = [&](std::string_view text, std::size_t n) {
    for (int i = 0; i < 300 && count(s.output(), text) < n; ++i) std::this_thread::sleep_for(5ms);
    return count(s.output(), text);
  };
  EXPECT_GE(wait_count("Remote/App on", 3), 3u);
  s.set_work_mode(PtyWorkMode{WorkMode::Local, std::nullopt, true});
  EXPECT_GE(wait_count("Local/App off", 2), 2u);

  s.cells->status_bar.set_hint(local::chrome::kDisconnectedHint);
  const std::size_t hint_at = s.output().size();
  for (const auto& d : sleeper.requested()) EXPECT_EQ(d, 1000ms);
  const std::size_t ticks = sleeper.requested().size();
  while (sleeper.requested().size() < ticks + 3) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s.output().substr(hint_at).find("Local/App off"), std::string::npos);  // suppressed
  s.cells->status_bar.clear_hint();
  EXPECT_GT(wait_count("Local/App off", count(s.output(), "Local/App off") + 1), 2u);
  EXPECT_TRUE(run.abort());
}

// A task aborted as the session aborts it (its cancellation emitted on the task's strand, its
// end reported there), at the worst moment: the wait it is parked on has just completed, and
// that completion is queued behind the abort. The context runs on the test's thread, one poll
// at a time, so the order is the same every time.
struct SteppedRun {
  boost::asio::io_context io;
  boost::asio::strand<boost::asio::io_context::executor_type> strand{io.get_executor()};
  std::shared_ptr<boost::asio::cancellation_signal> cancel =
      std::make_shared<boost::asio::cancellation_signal>();
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);

  // The task's end owns the signal (it holds the task's cancellation state and an executor of
  // the context): it goes with the task, also when the context drops a task left running.
  template <class T>
  void start(runtime::Task<T> task) {
    boost::asio::co_spawn(
        strand, std::move(task),
        boost::asio::bind_cancellation_slot(
            cancel->slot(), boost::asio::bind_executor(
                                strand, [cancel = cancel, ended = ended](
                                            std::exception_ptr, auto&&...) { *ended = true; })));
  }
  // Queues the abort, then lets the context run: it runs ahead of every completion that is not
  // queued on the strand yet (a timer that fired since the last poll is picked up only now).
  void abort() {
    boost::asio::post(strand,
                      [cancel = cancel] { cancel->emit(boost::asio::cancellation_type::all); });
    io.poll();
  }
  // Runs the context for a while, long enough for several more of the task's waits to end.
  void run_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (!*ended && std::chrono::steady_clock::now() < until) {
      io.poll();
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(LocalTaskAbort, EndsATaskWhoseWaitHadJustCompleted) {
  {
    test::LocalSession s("claude");
    // A tick of its real second: far longer than the first poll may take on a loaded machine,
    // so the task is parked on it when the poll returns.
    runtime::ScaledSleeper sleeper(1);
    SteppedRun run;
    run.start(status_bar_refresh_task(s.cells, {24, 80, 0, 0}, sleeper));
    run.io.poll();  // the first title, then parked on the first tick
    ASSERT_EQ(sleeper.requested().size(), 1u);
    const std::size_t titles = count(s.output(), "Remote/App on");
    std::this_thread::sleep_for(sleeper.requested().front() + 100ms);  // the tick has passed
    run.abort();
    run.run_for(100ms);
    EXPECT_TRUE(*run.ended);
    EXPECT_EQ(sleeper.requested().size(), 1u);              // no tick after the abort
    EXPECT_EQ(count(s.output(), "Remote/App on"), titles);  // nor a title
  }
  {
    test::LocalSession s;
    s.set_window(pty::WinSize{33, 111, 0, 0});
    s.set_work_mode(PtyWorkMode{WorkMode::Local, std::nullopt, false});
    SteppedRun run;
    run.start(sigwinch_task(s.cells, s.channels, {24, 80, 0, 0}));
    run.io.poll();  // listening
    ::raise(SIGWINCH);
    run.io.poll_one();  // the signal is read (the caught signal's completion is queued)
    run.abort();
    run.run_for(100ms);
    EXPECT_TRUE(*run.ended);
  }
}

TEST(WindowSizeSignal, MakesItsDescriptorReadableUntilItIsGone) {
  struct sigaction before {};
  ::sigaction(SIGWINCH, nullptr, &before);
  {
    auto signal = local::WindowSizeSignal::install();
    ASSERT_TRUE(signal) << signal.error().one_line();
    EXPECT_FALSE(local::WindowSizeSignal::install());  // one at a time
    pollfd p{(*signal)->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ::raise(SIGWINCH);
    ::raise(SIGWINCH);
    auto stop = base::StopPipe::create();
    ASSERT_TRUE(stop);
    EXPECT_TRUE((*signal)->wait(*stop));
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // two signals, one change
    stop->stop();
    EXPECT_FALSE((*signal)->wait(*stop));
  }
  struct sigaction after {};
  ::sigaction(SIGWINCH, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_TRUE(local::WindowSizeSignal::install());  // free again
}

// The redraw after a stop shrinks the child's terminal for a moment and gives it its size back.
// That size is the one wanted at each end of the pause: the window's as it is when the redraw
// starts (a resize while stopped), and as it is when the pause ends (a resize during the pause,
// made here as soon as the shrink arrives), never the master's own from before.
TEST(RedrawBySizeChange, GivesBackTheSizeWantedWhenThePauseEnds) {
  using pty::WinSize;
  auto pair = pty::open_pty(WinSize{30, 100, 0, 0});
  ASSERT_TRUE(pair) << pair.error().one_line();
  auto stop = base::StopPipe::create();
  ASSERT_TRUE(stop);
  const auto size_of = [&] {
    const auto s = pair->master.size();
    return s ? std::make_pair(s->rows, s->cols)
             : std::make_pair<std::uint16_t, std::uint16_t>(0, 0);
  };
  std::vector<std::pair<std::uint16_t, std::uint16_t>> seen;  // the master's size after each use
  WinSize window{40, 120, 0, 0};                              // resized while stopped
  local::term_mode::redraw_by_size_change(
      [&](const std::function<void(const pty::PtyMaster&)>& use) {
        use(pair->master);
        seen.push_back(size_of());
        window = WinSize{45, 130, 0, 0};  // resized again during the pause
      },
      [&]() -> std::optional<WinSize> { return window; }, *stop, 0ms);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected = {{39, 119}, {45, 130}};
  EXPECT_EQ(seen, expected);

  // Without a wanted size, the master's own.
  seen.clear();
  local::term_mode::redraw_by_size_change(
      [&](const std::function<void(const pty::PtyMaster&)>& use) {
        use(pair->master);
        seen.push_back(size_of());
      },
      [] { return std::optional<WinSize>{}; }, *stop, 0ms);
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> own = {{44, 129}, {45, 130}};
  EXPECT_EQ(seen, own);
}

}  // namespace
}  // namespace velomink::relay::session
