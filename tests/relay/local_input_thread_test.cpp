// The local keyboard thread over a pipe as standard input and a real PTY: what reaches the
// child, Ctrl-G's mode switches with their control requests, sizes and titles, Ctrl-C by the
// kind's rule, the lone ESC released when due, and the thread ending on its stop pipe.

#include "relay/session/local_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>

#include "cli/session_kind.hpp"
#include "pty/thread.hpp"
#include "relay/local_session_support.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using C = TerminalV2Control;
using local::work_mode::PtyWorkMode;
using local::work_mode::WorkMode;

// Column and row counts come first here, the reverse of pty::WinSize. Tests compare whole controls
// for equality, so the stream id and the two zeros are part of what a switch must send.
C resize(std::uint16_t cols, std::uint16_t rows) {
  return C{C::Resize{make_resize_request(std::string(kRemoteModeStreamId), 0, 0, cols, rows)}};
}

// The thread running over a pipe the test types into.
struct KeyboardRun {
  // The session, its channels and the pipe's read end overwrite whatever extra carries, so a test
  // passes only fields such as clock or child_pid. The session's kind fills in only when extra
  // names none.
  explicit KeyboardRun(test::LocalSession& s, LocalInputArgs extra = {}) : session(s) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    keys_in = base::UniqueFd(fds[0]);
    keys_out = base::UniqueFd(fds[1]);
    args = std::move(extra);
    args.cells = s.cells;
    args.channels = s.channels;
    args.input_fd = keys_in.get();
    if (args.kind.empty()) args.kind = s.cells->session_kind;
    // The thread works on this object's args and result through the captured pointer, so it starts
    // once they are filled in, and a KeyboardRun must stay where it was built while the thread
    // runs.
    auto started = pty::StoppableThread::start("test-keys", [this](const base::StopPipe& stop) {
      result.set_value(local_input_thread(args, stop));
    });
    EXPECT_TRUE(started.has_value());
    thread = std::move(*started);
  }
  void type(std::string_view bytes) {
    // A failed ASSERT leaves only type(), so the calling test carries on.
    ASSERT_EQ(::write(keys_out.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  // The thread's result once it has ended by itself.
  std::optional<base::Status> ended(std::chrono::milliseconds limit = 30s) {
    // A timeout leaves the future usable and the call may be repeated. Once a status is returned,
    // get() has consumed it and ended() must not be called again.
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  test::LocalSession& session;
  base::UniqueFd keys_in, keys_out;
  LocalInputArgs args;
  std::promise<base::Status> result;
  // Needs result to be declared before it, since members are initialised in declaration order.
  std::future<base::Status> future = result.get_future();
  // Declared last, so it is destroyed first, while the pipe, args and promise it uses still exist.
  pty::StoppableThread thread;
};

TEST(LocalInputThread, KeysReachTheChildWithoutTheTerminalsOwnAnswers) {
  test::LocalSession s;
  KeyboardRun k(s);
  // Focus events, a device-attribute answer and an OSC colour answer (whose BEL belongs to the
  // string) are taken out; a cursor-position report and arrow keys pass.
  k.type(
      "ab\x1b[I\x1b[?1;2c\x1b]11;rgb:0000/0000/0000\x07"
      "c\x1b[12;5R\x1bOA\x1b[A");
  EXPECT_EQ(s.child_reads("\x1b[A"), "abc\x1b[12;5R\x1bOA\x1b[A");
  // Had the BEL that closes the colour answer counted as Ctrl-G, there would be controls here and
  // the mode would be Local.
  EXPECT_TRUE(s.take_controls().empty());
  EXPECT_EQ(s.work_mode().mode, WorkMode::Remote);
}

TEST(LocalInputThread, CtrlGEntersLocalModeAtTheLocalWindowsSize) {
  test::LocalSession s;
  // WinSize takes rows first: 30 rows by 100 columns, which is why pty_cols is 100 below.
  s.set_window(pty::WinSize{30, 100, 0, 0});
  KeyboardRun k(s);
  k.type("x\x07y");
  EXPECT_EQ(s.child_reads("xy"), "xy");  // the BEL never reaches the child
  // The switch runs on the keyboard thread, so the test has to wait for its controls. The new size
  // must stand between the end of one output burst and the start of the next.
  const auto controls = s.wait_controls(4);
  const std::vector<C> expected = {C{C::EnterLocalMode{}}, C{C::EndOutputBurst{}},
                                   C{C::LocalResize{pty::WinSize{30, 100, 0, 0}}},
                                   C{C::BeginOutputBurst{}}};
  EXPECT_EQ(controls, expected);
  EXPECT_EQ(s.work_mode().mode, WorkMode::Local);
  EXPECT_EQ(s.cells->pty_cols.load(), 100);
  EXPECT_EQ(s.cells->pty_rows.load(), 30);
  // OSC 2 sets the window title; the escaped bytes are the UTF-8 forms of the brackets around the
  // mode text.
  EXPECT_NE(s.output().find("\x1b]2;shell \xe3\x80\x90Local/App off\xe3\x80\x91"),
            std::string::npos)
      << s.output();
  EXPECT_EQ(s.take_reconnects(), 0u);
}

TEST(LocalInputThread, TwoCtrlGInOneReadSwitchTwiceAndReconnect) {
  test::LocalSession s;
  KeyboardRun k(s);
  k.type("\x07\x07");
  // Four controls enter local mode and three leave it: burst end, burst begin, EnterRemoteMode.
  // The return carries no resize because no remote size was established, which also leaves
  // accept_app_size true.
  const auto controls = s.wait_controls(7);
  ASSERT_EQ(controls.size(), 7u);
  EXPECT_EQ(controls[0], C{C::EnterLocalMode{}});
  EXPECT_EQ(controls[6], C{C::EnterRemoteMode{}});
  EXPECT_EQ(s.work_mode().mode, WorkMode::Remote);
  EXPECT_TRUE(s.work_mode().accept_app_size);
  EXPECT_EQ(s.wait_reconnects(1), 1u);
}

TEST(SwitchWorkMode, ReturnToRemoteModeReappliesTheEstablishedSize) {
  // remote and applied are columns then rows, while window is rows then columns.
  struct Case {
    const char* kind;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> remote;
    std::optional<pty::WinSize> window;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> applied;
    bool cleared;
  };
  // A size is cut to the window: 120x40 in 100 columns by 30 rows becomes 100x30, and with no
  // window 300x100 stays whole. The screen is cleared only if the kind asks for it and the applied
  // size is smaller than the window, so claude at 80x24 clears, shell at 80x24 does not, and
  // neither does claude at 100x30.
  const std::vector<Case> cases = {
      {"claude", std::nullopt, pty::WinSize{30, 100, 0, 0}, std::nullopt, false},
      {"claude", std::pair{19, 40}, pty::WinSize{30, 100, 0, 0}, std::nullopt, false},
      {"claude", std::pair{80, 24}, pty::WinSize{30, 100, 0, 0}, std::pair{80, 24}, true},
      {"shell", std::pair{80, 24}, pty::WinSize{30, 100, 0, 0}, std::pair{80, 24}, false},
      {"claude", std::pair{120, 40}, pty::WinSize{30, 100, 0, 0}, std::pair{100, 30}, false},
      {"codex", std::pair{40, 30}, pty::WinSize{50, 100, 0, 0}, std::pair{53, 30}, true},
      {"claude", std::pair{300, 100}, std::nullopt, std::pair{300, 100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + (c.remote ? std::to_string(c.remote->first) : "none"));
    test::LocalSession s(c.kind);
    s.set_window(c.window);
    // Starting in Local makes the single switch below the return to remote. accept_app_size starts
    // false, so the case without a remote size shows that the switch turns it on.
    s.set_work_mode(PtyWorkMode{WorkMode::Local, c.remote, false});
    LocalInputArgs a{c.kind,     std::nullopt,   s.cells,
                     s.channels, {24, 80, 0, 0}, cli::session_kind_rules(c.kind).clear_on_clamp,
                     false};
    switch_work_mode(a);

    std::vector<C> expected = {C{C::EndOutputBurst{}}};
    if (c.applied) expected.push_back(resize(c.applied->first, c.applied->second));
    expected.push_back(C{C::BeginOutputBurst{}});
    expected.push_back(C{C::EnterRemoteMode{}});
    EXPECT_EQ(s.take_controls(), expected);
    EXPECT_EQ(s.wait_reconnects(1), 1u);
    EXPECT_EQ(s.work_mode().mode, WorkMode::Remote);
    // Depends on whether a remote size is known, not on whether it was applied: 19x40 sends no
    // resize, yet still leaves this false.
    EXPECT_EQ(s.work_mode().accept_app_size, !c.remote.has_value());
    if (c.applied) {
      EXPECT_EQ(s.cells->pty_cols.load(), c.applied->first);
    }
    EXPECT_EQ(s.output().find("\x1b[2J") != std::string::npos, c.cleared) << s.output();
    EXPECT_NE(s.output().find("Remote/App on"), std::string::npos);
  }
}

TEST(SwitchWorkMode, TheWarningTitleGivesWayOnlyToLocalMode) {
  test::LocalSession s;
  LocalInputArgs a{"shell", std::nullopt, s.cells, s.channels, {24, 80, 0, 0}, false, false};
  s.cells->status_bar.set_hint(local::chrome::kDisconnectedHint);
  switch_work_mode(a);  // to local: the status title replaces the warning
  EXPECT_FALSE(s.cells->status_bar.hint_active());
  EXPECT_NE(s.output().find("Local/App off"), std::string::npos);
  s.cells->status_bar.set_hint(local::chrome::kDisconnectedHint);
  switch_work_mode(a);  // back to remote: the warning stays
  EXPECT_TRUE(s.cells->status_bar.hint_active());
  // The title that a return normally writes is held back while the hint is active.
  EXPECT_EQ(s.output().find("Remote/App on"), std::string::npos);
}

TEST(SwitchWorkMode, GuiPipeModeTellsTheHostTheRemoteSize) {
  test::LocalSession s;
  s.set_window(pty::WinSize{30, 100, 0, 0});
  s.set_work_mode(PtyWorkMode{WorkMode::Remote, std::pair{60, 20}, false});
  LocalInputArgs a{"shell", std::nullopt, s.cells, s.channels, {24, 80, 0, 0}, false, true};
  // Leaves Remote, so the host is told 0;0. The second switch returns and reports the kept size,
  // columns first: 60;20.
  switch_work_mode(a);
  EXPECT_NE(s.output().find("\x1b]9780;0;0\x07"), std::string::npos);
  switch_work_mode(a);
  EXPECT_NE(s.output().find("\x1b]9780;60;20\x07"), std::string::npos);
}

TEST(LocalInputThread, FirstCtrlCEndsAClaudeSessionAndKillsTheChild) {
  auto pair = pty::open_pty({24, 80, 0, 0});
  ASSERT_TRUE(pair);
  pty::CommandBuilder sleeper("sleep");
  sleeper.args({"30"});
  auto child = pair->slave.spawn(sleeper);
  ASSERT_TRUE(child);
  // The session holds the killer and the thread gets the pid of the same child, a real process
  // whose exit status can be checked.
  test::LocalSession s("claude", child->killer());
  KeyboardRun k(s, LocalInputArgs{.child_pid = child->process_id()});
  k.type("a\x03");
  auto r = k.ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // The signal shows that the child was killed rather than left to finish its sleep.
  EXPECT_EQ(status->signal, "SIGKILL");
  EXPECT_FALSE(s.cells->pty_master.with([](auto& m) { return m.has_value(); }));
  EXPECT_EQ(s.child_reads("a", 50ms), "");  // the read's bytes are not written
}

TEST(LocalInputThread, CtrlCTwiceWithinTheWindowEndsOtherKinds) {
  test::ManualClock clock;
  test::LocalSession s("shell");
  KeyboardRun k(s, LocalInputArgs{.clock = &clock});
  k.type("\x03");
  // Waiting for the byte also ensures that the first press was handled before the clock moves.
  EXPECT_EQ(s.child_reads("\x03"), "\x03");
  clock.advance(1000ms);
  k.type("\x03");  // too late to count: it reaches the child too
  EXPECT_EQ(s.child_reads("\x03\x03"), "\x03\x03");
  // The late press opened a new window. The third comes 900 ms after it but 1900 ms after the
  // first, so it ends the session only because the second press counts as a first one.
  clock.advance(900ms);
  k.type("\x03");
  auto r = k.ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(s.cells->pty_master.with([](auto& m) { return m.has_value(); }));
}

TEST(LocalInputThread, ALoneEscIsPassedOnceItsDelayHasPassed) {
  test::ManualClock clock;
  test::LocalSession s;
  KeyboardRun k(s, LocalInputArgs{.clock = &clock});
  k.type("\x1b");
  // The manual clock stands still between the two writes, so the ESC cannot fall due before its
  // tail arrives.
  k.type("[A");  // a sequence split over two reads goes on whole
  EXPECT_EQ(s.child_reads("\x1b[A"), "\x1b[A");
  // The time moves on only once the keyboard has stamped the ESC with it.
  const std::size_t reads = clock.reads();
  k.type("\x1b");
  // Without this wait the clock could advance first; the ESC would then be stamped with the later
  // time and stay held for good.
  ASSERT_TRUE(clock.read_since(reads));
  EXPECT_EQ(s.child_reads("\x1b[A\x1b", 100ms), "\x1b[A");  // held: it may start a sequence
  clock.advance(60ms);
  EXPECT_EQ(s.child_reads("\x1b[A\x1b"), "\x1b[A\x1b");
}

TEST(LocalInputThread, AStringOpenerTypedAloneNeverStopsTheKeyboard) {
  test::ManualClock clock;
  test::LocalSession s;
  KeyboardRun k(s, LocalInputArgs{.clock = &clock});
  const std::size_t reads = clock.reads();
  // ESC P opens a device control string, so keys typed after it would be taken as its contents if
  // it were not released.
  k.type("\x1bP");  // Alt+Shift+P
  ASSERT_TRUE(clock.read_since(reads));
  EXPECT_EQ(s.child_reads("\x1bP", 100ms), "");  // held: the terminal's answers start so
  clock.advance(60ms);
  EXPECT_EQ(s.child_reads("\x1bP"), "\x1bP");
  k.type("ls\r");
  EXPECT_EQ(s.child_reads("\x1bPls\r"), "\x1bPls\r");
}

TEST(LocalInputThread, EndsAtTheEndOfInputAndOnItsStopPipe) {
  {
    test::LocalSession s;
    KeyboardRun k(s);
    // Closing the write end makes the thread's next read report end of input, which counts as a
    // normal end.
    k.keys_out.reset();
    auto r = k.ended();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
  test::LocalSession s;
  KeyboardRun k(s);
  EXPECT_FALSE(k.ended(20ms));  // blocked on its input
  // The write end is still open and nothing was typed, so only the stop request can end the thread
  // here.
  k.thread.request_stop();
  auto r = k.ended();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace velomink::relay::session
