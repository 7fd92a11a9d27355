// The PTY output reader against a real pseudo-terminal and short children: both shares of the
// output, the end of output when the child side closes, answers to terminal queries, the
// welcome card held at the end, back-pressure and the closed event queue, failures, and the
// driver's bounded wait for a reader that stays blocked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty/pty.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/cursor_report.hpp"
#include "relay/session/pty_reader.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {
namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

struct LogEntry {
  std::string level, message;
};

struct ReaderFixture {
  runtime::Runtime rt;
  std::shared_ptr<SessionChannels> channels = make_session_channels(rt.io().get_executor());
  std::shared_ptr<PtyCells> cells;
  std::optional<pty::Child> child;
  std::optional<pty::PtyReader> reader;

  std::mutex mutex;
  std::string local;
  std::vector<LogEntry> logs;

  ~ReaderFixture() {
    if (child) (void)child->killer().signal_process_group(SIGKILL);
    rt.shutdown();
  }

  void spawn(const std::string& script, std::string kind = "shell") {
    const pty::WinSize size{.rows = 24, .cols = 80};
    auto pair = pty::open_pty(size);
    ASSERT_TRUE(pair) << pair.error().one_line();
    pty::CommandBuilder cmd("/bin/sh");
    cmd.arg("-c").arg(script);
    auto spawned = pair->slave.spawn(cmd);
    ASSERT_TRUE(spawned) << spawned.error().one_line();
    child.emplace(std::move(*spawned));
    pair->slave.close();
    auto r = pair->master.clone_reader();
    ASSERT_TRUE(r) << r.error().one_line();
    reader.emplace(std::move(*r));
    auto w = pair->master.take_writer();
    ASSERT_TRUE(w) << w.error().one_line();
    local::chrome::ChromeOutput quiet{
        .write = [](std::string_view) {},
        .local_size = [] { return std::optional<pty::WinSize>{}; },
        .language = [] { return cli::i18n::CliLanguage{}; },
    };
    cells = make_pty_cells(PtyCellsInit{
        .pty_writer = std::move(*w),
        .pty_master = std::move(pair->master),
        .child_killer = child->killer(),
        .session_kind = std::move(kind),
        .title_context = {},
        .cols = size.cols,
        .rows = size.rows,
        .chrome_output = std::move(quiet),
    });
  }

  PtyOutputReaderArgs args() {
    PtyOutputReaderArgs a{.reader = std::move(*reader),
                          .cells = cells,
                          .channels = channels,
                          .child_palette = {},
                          .normalise_codex_welcome = false,
                          .answer_queries = false,
                          .local = {}};
    a.local.write = [this](std::string_view bytes, const base::StopPipe*) -> base::Status {
      std::lock_guard lock(mutex);
      local += bytes;
      return {};
    };
    a.local.local_size = [](std::uint16_t, std::uint16_t) { return pty::WinSize{}; };
    a.local.log = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mutex);
      logs.push_back({std::string(level), std::string(message)});
    };
    return a;
  }

  // Every queued Output event, in order.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    while (channels->pty_events.try_receive([&](error_code, PtyEvent e) {
      const auto& bytes = std::get<PtyEvent::Output>(e.value).bytes;
      out.emplace_back(bytes.begin(), bytes.end());
    })) {
    }
    return out;
  }
  static std::string joined(const std::vector<std::string>& pieces) {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

TEST(SessionPtyReader, OutputReachesBothSidesAndEndsWhenTheChildSideCloses) {
  ReaderFixture f;
  f.spawn("printf hello");
  auto result = pty_output_reader_thread(f.args());
  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(f.local, "hello");
  EXPECT_EQ(ReaderFixture::joined(f.take_events()), "hello");
  ASSERT_EQ(f.logs.size(), 2u);
  EXPECT_EQ(f.logs[0].message, "PTY output first read: 5 bytes raw=68 65 6C 6C 6F");
  EXPECT_EQ(f.logs[1].message, "PTY output filtered: local=5 remote=5");
  EXPECT_EQ(f.logs[0].level, "INFO");
}

TEST(SessionPtyReader, WhileAPaintIsAwaitedTheLocalShareWaitsBehindItAndTheAppsShareGoesOn) {
  ReaderFixture f;
  f.spawn("printf '\\033[?2004hhello'");
  ASSERT_TRUE(
      f.cells->local_order.begin_hold([] { return std::optional<std::string>("FALLBACK"); }));
  ASSERT_TRUE(pty_output_reader_thread(f.args()));
  EXPECT_EQ(f.local, "");
  EXPECT_EQ(ReaderFixture::joined(f.take_events()), "\x1b[?2004hhello");
  EXPECT_TRUE(f.cells->mouse_modes.with([](const local::mouse_wheel::MouseReportModes& m) {
    return m.on(local::child_modes::DecMode::BracketedPaste);
  }));
  ASSERT_TRUE(f.cells->local_order.end_hold(
      std::string("PAINT"),
      [&](std::string_view bytes, const base::StopPipe*) -> base::Status {
        f.local += bytes;
        return {};
      },
      nullptr));
  EXPECT_EQ(f.local, "PAINT\x1b[?2004hhello");
}

TEST(SessionPtyReader, LargeOutputComesInReadsOfAtMost8KiB) {
  ReaderFixture f;
  f.spawn("head -c 100000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(pty_output_reader_thread(f.args()));
  const auto events = f.take_events();
  std::size_t total = 0;
  for (const auto& e : events) {
    EXPECT_LE(e.size(), kPtyReadBytes);
    total += e.size();
  }
  EXPECT_EQ(total, 100000u);
  EXPECT_EQ(f.local.size(), 100000u);
  EXPECT_EQ(f.logs.size(), 2u) << "first-piece lines are written once";
}

TEST(SessionPtyReader, SilentChildProducesNothing) {
  ReaderFixture f;
  f.spawn("exit 0");
  ASSERT_TRUE(pty_output_reader_thread(f.args()));
  EXPECT_TRUE(f.logs.empty());
  EXPECT_TRUE(f.take_events().empty());
  EXPECT_TRUE(f.local.empty());
}

TEST(SessionPtyReader, AnswersTerminalQueriesIntoThePty) {
  ReaderFixture f;
  // The child reads the answer to its size query back and prints it with ESC made visible.
  f.spawn("stty raw -echo; printf '\\033[18t'; head -c 10 | tr '\\033' E", "codex");
  auto a = f.args();
  a.answer_queries = true;
  ASSERT_TRUE(pty_output_reader_thread(std::move(a)));
  EXPECT_NE(ReaderFixture::joined(f.take_events()).find("E[8;24;80t"), std::string::npos);
  bool logged = false;
  for (const auto& l : f.logs) logged |= l.message == "answered terminal query with 10 bytes";
  EXPECT_TRUE(logged);
}

// With the PTY smaller than the window the mirror answers for the child's cursor: the output
// before the request goes to the output task first, the request reaches neither terminal, and
// the answer reaches the child before the rest of the piece is handled.
TEST(SessionPtyReader, ACursorRequestGoesToTheMirrorBehindTheOutputBeforeIt) {
  ReaderFixture f;
  // The child reads its answer back and prints it with ESC made visible.
  f.spawn("stty raw -echo; printf 'before\\033[6nafter'; head -c 6 | tr '\\033' E; echo ' done'");
  auto a = f.args();
  a.local.local_size = [](std::uint16_t, std::uint16_t) {
    return pty::WinSize{.rows = 30, .cols = 100};
  };
  auto thread = PtyOutputThread::start(std::move(a));
  ASSERT_TRUE(thread) << thread.error().one_line();
  // The output task's part: the events in order, each request answered as it comes.
  std::string events;
  int requests = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;  // bounds a hang only
  while (events.find("done") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const bool got = f.channels->pty_events.try_receive([&](error_code, PtyEvent e) {
      if (auto* out = std::get_if<PtyEvent::Output>(&e.value)) {
        events.append(out->bytes.begin(), out->bytes.end());
      } else if (auto* cpr = std::get_if<PtyEvent::CursorReport>(&e.value)) {
        ++requests;
        events += "{CPR}";
        cpr->request->answer(cpr->request->dec_private() ? "wrong form" : "\x1b[7;9R");
      }
    });
    if (!got) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(events.starts_with("before{CPR}after")) << events;
  EXPECT_NE(events.find("E[7;9R done"), std::string::npos) << events;
  thread->stop_and_join();
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.local.starts_with("beforeafter")) << f.local;
  EXPECT_EQ(f.local.find("\x1b[6n"), std::string::npos) << "the local terminal was asked";
}

TEST(SessionPtyReader, TracksMouseModesForOpencode) {
  ReaderFixture f;
  f.spawn("printf '\\033[?1000h\\033[?1006h'", "opencode");
  auto a = f.args();
  ASSERT_TRUE(pty_output_reader_thread(std::move(a)));
  f.cells->mouse_modes.with([](const local::mouse_wheel::MouseReportModes& m) {
    EXPECT_TRUE(m.tracking);
    EXPECT_TRUE(m.sgr);
  });
}

TEST(SessionPtyReader, WelcomeCardHeldAtTheEndIsReleasedUnchanged) {
  ReaderFixture f;
  // A card's top corner and border that never completes before the child exits.
  const std::string start = "\xE2\x95\xAD\xE2\x94\x80\xE2\x94\x80";
  f.spawn("printf '\\342\\225\\255\\342\\224\\200\\342\\224\\200'", "codex");
  auto a = f.args();
  a.normalise_codex_welcome = true;
  ASSERT_TRUE(pty_output_reader_thread(std::move(a)));
  EXPECT_EQ(ReaderFixture::joined(f.take_events()), start);
  EXPECT_EQ(f.local, start);
}

TEST(SessionPtyReader, LocalWriteFailureEndsTheThreadBeforeTheAppShare) {
  ReaderFixture f;
  f.spawn("printf hello; sleep 5");
  auto a = f.args();
  a.local.write = [](std::string_view, const base::StopPipe*) -> base::Status {
    return std::unexpected(base::Error("stdout gone"));
  };
  auto result = pty_output_reader_thread(std::move(a));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stdout gone");
  EXPECT_TRUE(f.take_events().empty());
}

TEST(SessionPtyReader, FullQueueHoldsTheReaderAndAClosedQueueOnlyStopsTheEvents) {
  ReaderFixture f;
  // Far more reads than the queue holds, then a last line.
  f.spawn("yes | head -c 4000000; echo the-''end");
  auto thread = PtyOutputThread::start(f.args());
  ASSERT_TRUE(thread) << thread.error().one_line();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(thread->finished()) << "nobody takes events: the reader must wait for room";
  {
    std::lock_guard lock(f.mutex);
    EXPECT_EQ(f.local.find("the-end"), std::string::npos);
  }
  // The output task has gone: the local terminal still gets the rest, to the end of output.
  f.channels->pty_events.close();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!thread->finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(thread->finished());
  const auto joined = thread->join();
  EXPECT_TRUE(joined.result);
  EXPECT_FALSE(joined.panic);
  std::lock_guard lock(f.mutex);
  EXPECT_NE(f.local.find("the-end"), std::string::npos) << "the local terminal froze";
}

// A stop reaches the reader wherever it waits: on a local terminal that reads nothing and on
// an event queue nobody takes from; its owner's join then returns at once.
TEST(SessionPtyReader, AStoppedReaderEndsWhereverItWaits) {
  for (const bool terminal_full : {true, false}) {
    SCOPED_TRACE(terminal_full ? "the local terminal reads nothing" : "nobody takes events");
    ReaderFixture f;
    f.spawn("yes | head -c 4000000; sleep 30");
    auto a = f.args();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    base::UniqueFd read_end(fds[0]), write_end(fds[1]);
    if (terminal_full) {
      a.local.write = [fd = write_end.get()](std::string_view bytes, const base::StopPipe* stop) {
        return base::write_all_stoppable(fd, base::as_bytes(bytes), *stop);
      };
    }
    auto thread = PtyOutputThread::start(std::move(a));
    ASSERT_TRUE(thread) << thread.error().one_line();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(thread->finished()) << "the reader did not wait";
    // Without the stop the reader would wait until the child's 30 s sleep is over (or, with the
    // terminal full, for ever); the ceiling, well short of that, only bounds the hang.
    const auto started = std::chrono::steady_clock::now();
    thread->stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(thread->started());
  }
}

TEST(SessionPtyReader, GuiPipeModeGivesTheFilterThePtySize) {
  ::setenv("VELOMINK_GUI_BRIDGE", "pipe", 1);
  const pty::WinSize size = PtyReaderLocal::system().local_size(91, 37);
  EXPECT_EQ(size.rows, 37);
  EXPECT_EQ(size.cols, 91);
  ::unsetenv("VELOMINK_GUI_BRIDGE");
}

TEST(SessionPtyReader, DriverStopsWaitingForABlockedReader) {
  ReaderFixture f;
  // The child keeps the PTY's child side open, so the read never reports the end.
  f.spawn("sleep 30");
  auto thread = PtyOutputThread::start(f.args());
  ASSERT_TRUE(thread);
  std::vector<LogEntry> logs;
  const auto log = [&](std::string_view level, std::string_view message) {
    logs.push_back({std::string(level), std::string(message)});
  };
  // A driver that never gave up would wait until the child's 30 s sleep is over; the ceiling,
  // well short of that, only bounds the hang.
  const auto started = std::chrono::steady_clock::now();
  join_pty_output_thread(*thread, log, 100ms, 5ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "WARN");
  EXPECT_EQ(logs[0].message,
            "PTY output thread still blocked after child exit; detaching to restore local "
            "terminal");
  // Told to stop when the wait gave up, it ends soon; its owner joins it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!thread->finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(thread->finished());
  EXPECT_TRUE(thread->started()) << "the thread is still to be joined";
  thread->stop_and_join();
  EXPECT_FALSE(thread->started());

  // A reader that ends in time is joined without a line.
  ReaderFixture g;
  g.spawn("printf x");
  auto quick = PtyOutputThread::start(g.args());
  ASSERT_TRUE(quick);
  logs.clear();
  join_pty_output_thread(*quick, log, 5s, 5ms);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(ReaderFixture::joined(g.take_events()), "x");
}

}  // namespace
}  // namespace velomink::relay::session
