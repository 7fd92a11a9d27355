// A live session of the real binary against the test relay and the test app: the app's keys reach
// the child and its output reaches both the app's replica and the local terminal; a resize is
// applied; the child's exit status reaches the app and the local terminal is put back.

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

TEST(SessionE2e, KeysFromTheAppReachTheChildAndItsExitReachesTheApp) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());

  s.type("echo hel''lo\r");
  EXPECT_TRUE(s.screen_shows("\nhello\n")) << s.screen();
  EXPECT_TRUE(s.local_shows("hello\n")) << s.local_output();  // and on the local terminal

  // A resize from the app reaches the child.
  protocol::ResizeEventV2 resize;
  resize.cols = 72;
  resize.rows = 20;
  resize.resize_seq = 1;
  s.send(PlainMsg{resize});
  EXPECT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }));
  s.type("stty size\r");
  EXPECT_TRUE(s.screen_shows("20 72")) << s.screen();

  s.type("exit 3\r");
  std::optional<PlainMsg::ProcessExit> exit;
  EXPECT_TRUE(s.until([&](const PlainMsg& m) {
    if (const auto* e = m.get_if<PlainMsg::ProcessExit>()) exit = *e;
    return exit.has_value();
  }));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 3);

  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
  const termios after = s.cli->modes();
  EXPECT_EQ(after.c_lflag, s.before.c_lflag);
  EXPECT_EQ(after.c_iflag, s.before.c_iflag);
  EXPECT_EQ(after.c_oflag, s.before.c_oflag);
}

TEST(SessionE2e, AChildKilledByASignalHasNoExitCode) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("kill -9 $$\r");
  std::optional<PlainMsg::ProcessExit> exit;
  EXPECT_TRUE(s.until([&](const PlainMsg& m) {
    if (const auto* e = m.get_if<PlainMsg::ProcessExit>()) exit = *e;
    return exit.has_value();
  }));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, std::nullopt);
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
}

}  // namespace
}  // namespace velomink::e2e
