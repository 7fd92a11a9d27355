// Putting the mirror's screen back on the local terminal after a stop: the order of the child's
// pieces and the paint (pieces kept back while the paint is awaited, the fallback without one, a
// flood that gives the paint up), and the painter's round trip through the event queue.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "relay/runtime/async.hpp"
#include "relay/session/local_paint.hpp"
#include "relay/session/state.hpp"
#include "relay/session_output_support.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// What reached the "terminal", in order.
struct Recorder {
  std::mutex mutex;
  std::string written;
  LocalOutputOrder::Write write() {
    return [this](std::string_view bytes, const base::StopPipe*) -> base::Status {
      std::lock_guard lock(mutex);
      written += bytes;
      return {};
    };
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return written;
  }
};

// A reader's piece: what its step writes now.
void piece(LocalOutputOrder& order, Recorder& terminal, std::string_view bytes) {
  auto step = order.step();
  const std::string_view now = step.pass(bytes);
  if (!now.empty()) {
    ASSERT_TRUE(terminal.write()(now, nullptr));
  }
}

TEST(SessionLocalOutputOrder, PiecesAfterTheCutFollowThePaintAndWithoutOneTheFallback) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "paint" : "no paint");
    LocalOutputOrder order;
    Recorder terminal;
    piece(order, terminal, "before ");
    ASSERT_TRUE(order.begin_hold([] { return std::optional<std::string>("FALLBACK "); }));
    piece(order, terminal, "after-1 ");
    piece(order, terminal, "after-2 ");
    EXPECT_EQ(terminal.text(), "before ");
    ASSERT_TRUE(order.end_hold(answered ? std::optional<std::string>("PAINT ") : std::nullopt,
                               terminal.write(), nullptr));
    piece(order, terminal, "later");
    EXPECT_EQ(terminal.text(), std::string("before ") + (answered ? "PAINT " : "FALLBACK ") +
                                   "after-1 after-2 later");
    EXPECT_FALSE(order.holding());
  }

  // A cut whose request could not be sent holds nothing back.
  LocalOutputOrder order;
  Recorder terminal;
  EXPECT_FALSE(order.begin_hold([] { return std::optional<std::string>(); }));
  piece(order, terminal, "on");
  EXPECT_EQ(terminal.text(), "on");
}

TEST(SessionLocalOutputOrder, AFloodPastTheBoundGivesThePaintUp) {
  LocalOutputOrder order;
  Recorder terminal;
  ASSERT_TRUE(order.begin_hold([] { return std::optional<std::string>("FALLBACK "); }));
  const std::string big(LocalOutputOrder::kMaxKeptBack - 1, 'x');
  piece(order, terminal, big);
  EXPECT_EQ(terminal.text(), "");
  piece(order, terminal, "yz");  // one byte too many
  EXPECT_EQ(terminal.text(), "FALLBACK " + big + "yz");
  EXPECT_FALSE(order.holding());
  // The paint that comes afterwards is older than what the terminal shows: dropped.
  ASSERT_TRUE(order.end_hold(std::string("PAINT"), terminal.write(), nullptr));
  piece(order, terminal, "!");
  EXPECT_EQ(terminal.text(), "FALLBACK " + big + "yz!");
}

struct PainterFixture {
  runtime::Runtime rt;
  test::SessionCells cells{40, 8};
  std::shared_ptr<SessionChannels> channels = make_session_channels(rt.io().get_executor());
  Recorder terminal;
  base::StopPipe stop = std::move(base::StopPipe::create().value());
  std::thread painter;

  PainterFixture() {
    cells.pty->mouse_modes.with([](local::mouse_wheel::MouseReportModes& m) {
      m.observe_output("\x1b[?1049h\x1b[?2004h");
    });
  }
  ~PainterFixture() {
    stop.stop();
    if (painter.joinable()) painter.join();
    rt.shutdown();
  }
  void start(std::chrono::milliseconds limit) {
    painter = std::thread([this, limit] {
      put_back_screen_after_stop(*cells.pty, *channels, terminal.write(),
                                 terminal_core::PaintSize{6, 30}, stop, limit);
    });
  }
  // The request the painter queued, once it is there.
  std::shared_ptr<LocalPaintRequest> request() {
    std::shared_ptr<LocalPaintRequest> got;
    while (!got) {
      if (!channels->pty_events.try_receive([&](error_code, PtyEvent e) {
            got = std::get<PtyEvent::PaintLocal>(e.value).request;
          }))
        std::this_thread::sleep_for(1ms);
    }
    return got;
  }
};

TEST(SessionLocalPaint, ThePainterPutsTheAnsweredScreenInFrontOfWhatTheChildWroteMeanwhile) {
  PainterFixture f;
  f.start(60s);
  const auto request = f.request();
  EXPECT_EQ(request->fit(), (terminal_core::PaintSize{6, 30}));
  ASSERT_TRUE(f.cells.pty->local_order.holding());
  piece(f.cells.pty->local_order, f.terminal, "meanwhile");
  EXPECT_EQ(f.terminal.text(), "");
  request->answer(terminal_core::ScreenPaint{"NORMAL", "ALTERNATE", true});
  f.painter.join();
  EXPECT_EQ(f.terminal.text(), "NORMAL\x1b[?1049h\x1b[?2004hALTERNATEmeanwhile");
}

TEST(SessionLocalPaint, WithoutAnAnswerOrAnOutputTaskThePainterClearsForTheRedraw) {
  {
    PainterFixture f;  // never answered: the limit passes
    f.start(1ms);
    f.painter.join();
    EXPECT_EQ(f.terminal.text(), "\x1b[?1049h\x1b[?2004h\x1b[H\x1b[2J");
    EXPECT_FALSE(f.cells.pty->local_order.holding());
  }
  PainterFixture f;  // the output task has gone: nothing is awaited
  f.channels->close();
  f.start(60s);
  f.painter.join();
  EXPECT_EQ(f.terminal.text(), "\x1b[?1049h\x1b[?2004h\x1b[H\x1b[2J");
}

}  // namespace
}  // namespace velomink::relay::session
