// The local terminal during a live session of the real binary: Ctrl-G typed on it switches to
// local mode (the title says so, the PTY takes the local window's size and follows its resizes)
// and back; two quick Ctrl-C end a shell session; and the local-only mode follows a resized
// window too.

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

// Types `stty size` until the child reports `expected` (a resize reaches it asynchronously); the
// tries only bound a hang.
template <class Type, class Shows>
bool child_reports_size(Type type, Shows shows, std::string_view expected) {
  for (int i = 0; i < 60; ++i) {
    type("stty size\r");
    if (shows(expected)) return true;
  }
  return false;
}

TEST(LocalSessionE2e, CtrlGSwitchesToLocalModeWhereThePtyFollowsTheLocalWindow) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  EXPECT_TRUE(
      s.local_shows("\xe3\x80\x90Remote/App on\xe3\x80\x91"
                    "Ctrl+G to toggle\x07"))
      << s.local_output();

  protocol::ResizeEventV2 resize;
  resize.cols = 72;
  resize.rows = 20;
  resize.resize_seq = 1;
  s.send(PlainMsg{resize});
  ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }));
  s.type("stty size\r");
  EXPECT_TRUE(s.screen_shows("20 72")) << s.screen();

  // Ctrl-G on the local keyboard: local mode at the local terminal's size, the title says so.
  s.type_locally("\x07");
  EXPECT_TRUE(s.local_shows("\xe3\x80\x90Local/App off\xe3\x80\x91")) << s.local_output();
  const auto local_type = [&](std::string_view k) { s.type_locally(k); };
  const auto local_shows = [&](std::string_view t) { return s.local_shows(t, 500ms); };
  EXPECT_TRUE(child_reports_size(local_type, local_shows, "30 100")) << s.local_output();

  // A resized local window reaches the child while in local mode.
  s.cli->resize(pty::WinSize{40, 120, 0, 0});
  EXPECT_TRUE(child_reports_size(local_type, local_shows, "40 120")) << s.local_output();

  // Ctrl-G again: back to remote mode.
  const std::size_t mark = s.local_output().size();
  s.type_locally("\x07");
  const auto remote_title_again = [&] {
    return s.local_output().find("Remote/App on", mark) != std::string::npos;
  };
  for (int i = 0; i < 2000 && !remote_title_again(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(remote_title_again()) << s.local_output().substr(mark);

  s.type_locally("exit 0\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
  EXPECT_NE(s.cli->output().find("\x1b]2;velomink\x07", mark), std::string::npos);  // title back
}

TEST(LocalSessionE2e, TwoCtrlCOnTheLocalKeyboardEndAShellSession) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type_locally("\x03");
  std::this_thread::sleep_for(100ms);
  s.type_locally("\x03");
  std::optional<PlainMsg::ProcessExit> exit;
  EXPECT_TRUE(s.until([&](const PlainMsg& m) {
    if (const auto* e = m.get_if<PlainMsg::ProcessExit>()) exit = *e;
    return exit.has_value();
  }));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, std::nullopt);  // killed
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
}

TEST(LocalSessionE2e, LocalOnlyModeFollowsAResizedWindow) {
  VelominkInPty v({"shell"}, {{"SHELL", "/bin/sh"}, {"PS1", "vm$ "}, {"ENV", std::nullopt}});
  ASSERT_TRUE(v.wait_for("vm$ ")) << v.output();
  const auto type = [&](std::string_view k) { v.type(k); };
  const auto shows = [&](std::string_view t) { return v.wait_for(t, 300ms); };
  EXPECT_TRUE(child_reports_size(type, shows, "24 80")) << v.output();
  v.resize(pty::WinSize{40, 120, 0, 0});
  EXPECT_TRUE(child_reports_size(type, shows, "40 120")) << v.output();
  v.type("exit\r");
  EXPECT_TRUE(v.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
