// A live session of the real binary against the test relay and the test app: the app's keys reach
// the child and its output reaches both the app's replica and the local terminal; a resize is
// applied; the child's exit status reaches the app and the local terminal is put back.

#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "e2e/velomink_in_pty.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"
#include "terminal_core/support.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

struct LiveApp {
  test_support::TestRelay relay;
  TempDir project;
  std::optional<VelominkInPty> cli;
  std::optional<test_support::TestApp> app;
  terminal_core::test::Replica replica;
  std::uint64_t input_seq = 0;
  // The program's terminal is read all the time, as a real one would be: a full PTY buffer
  // would stop the program in the middle of a write.
  std::mutex cli_mutex;
  std::atomic<bool> draining{false};
  std::thread drain;
  termios before{};  // the terminal's modes before the program changed any

  ~LiveApp() { stop_draining(); }

  void start_draining() {
    draining = true;
    drain = std::thread([this] {
      while (draining) {
        {
          std::lock_guard lock(cli_mutex);
          cli->wait_for("\x01\x02never", 10ms);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_draining() {
    draining = false;
    if (drain.joinable()) drain.join();
  }
  std::string local_output() {
    std::lock_guard lock(cli_mutex);
    return cli->output();
  }
  bool local_shows(std::string_view text, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (local_output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<pty::ExitStatus> wait_exit() {
    stop_draining();
    return cli->wait_exit(20s);
  }

  // Starts `velomink shell --cmd sh` against the relay and joins it as the app.
  void start() {
    cli.emplace(std::vector<std::string>{"shell", "--cmd", "/bin/sh", "--relay", relay.url(),
                                         "--project", project.path().string()},
                std::map<std::string, std::optional<std::string>>{
                    {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PS1", "$ "}, {"ENV", std::nullopt}},
                pty::WinSize{30, 100, 0, 0});
    before = cli->modes();
    ASSERT_TRUE(cli->wait_for("Pairing URL:", 20s)) << cli->output();
    ASSERT_TRUE(cli->wait_for("\u2584", 10s)) << cli->output();
    auto link = test_support::parse_link_from_terminal_text(cli->output());
    ASSERT_TRUE(link) << link.error().one_line();
    start_draining();
    app.emplace(*link);
    ASSERT_TRUE(app->connect(relay::transport::build_ws_url(relay.url(), link->room_id, "app")));
    ASSERT_TRUE(app->wait_for_cli());
  }

  void send(PlainMsg msg) { ASSERT_TRUE(app->send_plain(msg)); }

  // The next message the program sends, skipping what the test does not look at.
  base::Result<PlainMsg> next() { return app->recv_plain(); }

  // Messages until `done` holds for one (at most `limit` of them).
  bool until(const std::function<bool(const PlainMsg&)>& done, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      auto m = next();
      if (!m) return false;
      if (m->kind() == K::TerminalSnapshotV2 || m->kind() == K::TerminalPatchV2) replica.apply(*m);
      if (done(*m)) return true;
    }
    return false;
  }

  std::string screen() const {
    std::string s;
    for (const auto& row : replica.screen) s += terminal_core::test::row_text(row) + "\n";
    return s;
  }

  bool screen_shows(std::string_view text, int limit = 400) {
    if (screen().find(text) != std::string::npos) return true;
    return until([&](const PlainMsg&) { return screen().find(text) != std::string::npos; }, limit);
  }

  void type(std::string_view keys) {
    protocol::InputEventV2 e;
    e.input_seq = ++input_seq;
    e.bytes = bytes_of(keys);
    send(PlainMsg{e});
  }

  // hello, then a resume from nothing: the program answers with a snapshot.
  void hello_and_resume() {
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                          protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata};
    send(PlainMsg{hello});
    send(PlainMsg{protocol::ResumeV2{}});
    ASSERT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }))
        << local_output();
  }
};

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
