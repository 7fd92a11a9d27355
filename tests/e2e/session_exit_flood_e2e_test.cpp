// The session's end reaches the app whatever the workspace shell's stream does: with the app's
// workspace shell flooding its terminal (`yes`), the main terminal's last output and
// process_exit still arrive, whether the child exits or velomink is told to end (SIGTERM, and
// SIGHUP twice at once, as a closing window sends it), with an app that pauses or one that reads
// and answers all the time.

#include <signal.h>

#include <fmt/format.h>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e::exit_flood {
namespace {

using protocol::WorkspaceRequest;
using Stream = protocol::TerminalStreamMessageV2;

PlainMsg on_shell_stream(Stream::Variant message) {
  return PlainMsg{protocol::TerminalStreamV2{"workspace_shell", Stream{std::move(message)}}};
}

enum class End { ChildExit, Sigterm, WindowClosed, SigtermWhileTheAppReads };

class SessionExitFloodE2e : public ::testing::TestWithParam<End> {};

TEST_P(SessionExitFloodE2e, LongExitAndLastOutputArriveWhileTheWorkspaceShellFloods) {
  const End end = GetParam();
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());

  protocol::WorkspaceRequestEnvelope create;
  create.request_id = "shell";
  create.project_id = s.project_id;
  create.deadline_unix_ms = now_unix_ms() + 60'000;
  // A large terminal: every chunk of the flood redraws a big screen.
  create.operation.value = WorkspaceRequest::ShellCreate{200, 60};
  s.send(PlainMsg{create});
  ASSERT_TRUE(s.until([](const PlainMsg& m) {
    const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>();
    return r != nullptr && r->request_id == "shell";
  }));
  s.send(on_shell_stream(Stream::Input{"app-ws", 1, bytes_of("yes\n")}));
  // The flood has begun once the stream carries a good number of frames.
  int stream_frames = 0;
  ASSERT_TRUE(s.until(
      [&](const PlainMsg& m) {
        if (m.kind() == K::TerminalStreamV2) ++stream_frames;
        return stream_frames >= 50;
      },
      100000, 30s))
      << "the workspace shell's stream never flooded";

  // The app talks all the time (heartbeats), so what it sent may lie unread in the program's
  // socket when the session ends.
  const auto talk_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      if (!s.app->send_plain(PlainMsg{PlainMsg::Heartbeat{}})) return;
      std::this_thread::sleep_for(20ms);
    }
  };
  std::thread signaller;
  if (end == End::SigtermWhileTheAppReads) {
    // The app goes on reading, a little slower than the flood comes, and answers each message;
    // SIGTERM comes in the middle of that.
    s.type("echo bye-$((8*8)); sleep 600\r");
    signaller = std::thread([pid = s.cli->pid()] {
      std::this_thread::sleep_for(1500ms);
      ::kill(pid, SIGTERM);
    });
  } else if (end == End::ChildExit) {
    // Otherwise the app reads nothing for a while, as on a slow link: the stream's output queues
    // up in the program and on the way, and the session ends behind it.
    s.type("echo bye-$((8*8)); sleep 3; exit 3\r");
    talk_for(5s);
  } else {
    s.type("echo bye-$((8*8)); sleep 600\r");
    talk_for(2s);
    if (end == End::Sigterm) {
      ASSERT_EQ(::kill(s.cli->pid(), SIGTERM), 0);
    } else {
      // Milliseconds apart, so that the second is not merged into the first while it is pending.
      ASSERT_EQ(::kill(s.cli->pid(), SIGHUP), 0);
      std::this_thread::sleep_for(20ms);
      ASSERT_EQ(::kill(s.cli->pid(), SIGHUP), 0);
    }
    talk_for(3s);
  }
  std::optional<PlainMsg::ProcessExit> exited;
  const bool arrived = s.until(
      [&](const PlainMsg& m) {
        if (end == End::SigtermWhileTheAppReads) {
          std::this_thread::sleep_for(1ms);
          [[maybe_unused]] auto answered = s.app->send_plain(PlainMsg{PlainMsg::Heartbeat{}});
        }
        if (const auto* x = m.get_if<PlainMsg::ProcessExit>()) exited = *x;
        return exited.has_value();
      },
      1'000'000, 30s);
  if (signaller.joinable()) signaller.join();
  EXPECT_TRUE(arrived) << "no process_exit; the main terminal shows:\n" << s.screen();
  if (exited && end == End::ChildExit) {
    EXPECT_EQ(exited->code, std::optional<std::int32_t>(3));
  }
  EXPECT_NE(s.screen().find("bye-64"), std::string::npos) << s.screen();
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  const int status = end == End::ChildExit      ? 0
                     : end == End::WindowClosed ? 128 + SIGHUP
                                                : 128 + SIGTERM;
  EXPECT_EQ(st->code, status);
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionExitFloodE2e,
                         ::testing::Values(End::ChildExit, End::Sigterm, End::WindowClosed,
                                           End::SigtermWhileTheAppReads),
                         [](const ::testing::TestParamInfo<End>& e) {
                           switch (e.param) {
                             case End::ChildExit:
                               return std::string("ChildExit");
                             case End::Sigterm:
                               return std::string("Sigterm");
                             case End::WindowClosed:
                               return std::string("WindowClosed");
                             case End::SigtermWhileTheAppReads:
                               break;
                           }
                           return std::string("SigtermWhileTheAppReads");
                         });

}  // namespace
}  // namespace velomink::e2e::exit_flood
