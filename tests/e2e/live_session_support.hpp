#pragma once
// A live session of the real binary against the test relay and the test app: the program runs
// in a pseudo-terminal the test owns (read all the time, as a real terminal would be), and the
// test joins it as the app.

#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "e2e/velomink_in_pty.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"
#include "terminal_core/support.hpp"

namespace velomink::e2e {

using namespace std::chrono_literals;
using protocol::PlainMsg;
using K = protocol::PlainMsgKind;

inline base::Bytes bytes_of(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

struct LiveApp {
  test_support::TestRelay relay;
  TempDir project;
  std::optional<VelominkInPty> cli;
  std::optional<test_support::TestApp> app;
  terminal_core::test::Replica replica;
  std::uint64_t input_seq = 0;
  // The program's terminal is read all the time, as a real one would be: a full PTY buffer
  // would stop the program in the middle of a write. The test's own thread and others may use
  // `cli` meanwhile: it takes its own locks.
  std::atomic<bool> draining{false};
  std::thread drain;
  termios before{};                         // the terminal's modes before the program changed any
  std::optional<termios> modes;             // the terminal's modes at start, when not the kernel's
  std::vector<std::string> launch_through;  // what the terminal runs velomink with, if anything
  // Queries the terminal answers, and how (see VelominkInPty::answer).
  std::vector<std::pair<std::string, std::string>> answers;

  ~LiveApp() { stop_draining(); }

  void start_draining() {
    draining = true;
    drain = std::thread([this] {
      while (draining) {
        cli->wait_for("\x01\x02never", 10ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_draining() {
    draining = false;
    if (drain.joinable()) drain.join();
  }
  std::string local_output() { return cli->output(); }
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

  // Types on the program's own (local) terminal.
  void type_locally(std::string_view keys) { cli->type(keys); }

  // Starts `velomink shell --cmd sh` against the relay and joins it as the app.
  void start() { start_target({"shell", "--cmd", "/bin/sh"}); }

  // Starts velomink with `target` (a subcommand and its own options), the relay and the project,
  // in the session environment with `extra_env` on top, and joins it as the app.
  void start_target(std::vector<std::string> target,
                    std::map<std::string, std::optional<std::string>> extra_env = {}) {
    target.insert(target.end(), {"--relay", relay.url(), "--project", project.path().string()});
    std::map<std::string, std::optional<std::string>> env{
        {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"PS1", "$ "}, {"ENV", std::nullopt}};
    for (auto& [name, value] : extra_env) env[name] = value;
    cli.emplace(std::move(target), std::move(env), pty::WinSize{30, 100, 0, 0}, modes,
                launch_through);
    for (const auto& [query, reply] : answers) cli->answer(query, reply);
    before = cli->initial_modes();
    ASSERT_TRUE(cli->wait_for("Pairing URL:", 20s)) << cli->output();
    ASSERT_TRUE(cli->wait_for("\u2584", 10s)) << cli->output();
    join();
  }

  // Joins the running program as the app with the pairing link its terminal shows; from then
  // on the terminal is drained.
  void join() {
    auto parsed = test_support::parse_link_from_terminal_text(cli->output());
    ASSERT_TRUE(parsed) << parsed.error().one_line();
    link = *parsed;
    start_draining();
    app.emplace(*link);
    ASSERT_TRUE(app->connect(app_url()));
    ASSERT_TRUE(app->wait_for_cli());
  }

  // The pairing link the program showed, and the app's WebSocket address of its room.
  std::optional<test_support::PairingMaterial> link;
  std::string app_url() const {
    return relay::transport::build_ws_url(relay.url(), link->room_id, "app");
  }

  // The app leaves as the relay would tell the program (`peer_left`), then closes its socket.
  void app_leaves() {
    ASSERT_TRUE(
        app->send_frame(protocol::OuterFrame{protocol::OuterFrame::PeerLeft{protocol::Role::App}}));
    app->close();
  }

  // The session log of the project (empty while there is none).
  std::string session_log() const {
    std::ifstream in(project / ".velomink/cli.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool log_shows(std::string_view text, std::chrono::milliseconds limit = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (session_log().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  void send(PlainMsg msg) { ASSERT_TRUE(app->send_plain(msg)); }

  // The next message the program sends, skipping what the test does not look at.
  base::Result<PlainMsg> next() { return app->recv_plain(); }

  // Messages until `done` holds for one: at most `limit` of them, and no more once `time_limit`
  // has passed. A count alone bounds nothing: the program sends cli_status every 3 s, within the
  // test app's 5 s receive time-out, so 400 messages can take 20 minutes to run out.
  bool until(const std::function<bool(const PlainMsg&)>& done, int limit = 400,
             std::chrono::milliseconds time_limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    for (int i = 0; i < limit && std::chrono::steady_clock::now() < deadline; ++i) {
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

  bool screen_shows(std::string_view text, int limit = 400,
                    std::chrono::milliseconds time_limit = 30s) {
    if (screen().find(text) != std::string::npos) return true;
    return until([&](const PlainMsg&) { return screen().find(text) != std::string::npos; }, limit,
                 time_limit);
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
    hello.capabilities = {
        protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
        protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata};
    send(PlainMsg{hello});
    send(PlainMsg{protocol::ResumeV2{}});
    ASSERT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }))
        << local_output();
  }

  // A hello that asks for workspace requests and terminal streams as well, then the resume.
  void send_workspace_hello() {
    protocol::HelloV2 hello;
    hello.protocol_versions = {2};
    hello.capabilities = {
        protocol::Capability::TerminalState,    protocol::Capability::SnapshotRecovery,
        protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata,
        protocol::Capability::WorkspaceRpc,     protocol::Capability::TerminalStreams};
    send(PlainMsg{hello});
    send(PlainMsg{protocol::ResumeV2{}});
  }

  // The project the program's cli_metadata names: where workspace requests go.
  std::string project_id;
  // send_workspace_hello(), then the messages up to the program's cli_metadata (project_id).
  void hello_with_workspace() {
    send_workspace_hello();
    ASSERT_NO_FATAL_FAILURE(wait_for_project_id());
  }
  // The messages up to the program's cli_metadata, which names the project (project_id).
  void wait_for_project_id() {
    std::optional<protocol::CliMetadata> metadata;
    ASSERT_TRUE(until([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    }));
    ASSERT_TRUE(metadata && metadata->project_id);
    project_id = *metadata->project_id;
  }

  // start(), with more variables in the program's environment.
  void start_with(const std::map<std::string, std::optional<std::string>>& extra_env) {
    start_target({"shell", "--cmd", "/bin/sh"}, extra_env);
  }
};

// Waits for the link and the code on the terminal of a pairing run of `v` against `relay`,
// joins with the test app (the link it joined with in `joined`, when given) and waits for
// velomink to end.
inline void pair_to_the_end(VelominkInPty& v, const test_support::TestRelay& relay,
                            std::optional<test_support::PairingMaterial>* joined = nullptr) {
  ASSERT_TRUE(v.wait_for("Pairing URL:", 20s) && v.wait_for("\u2584", 10s)) << v.output();
  auto link = test_support::parse_link_from_terminal_text(v.output());
  ASSERT_TRUE(link) << link.error().one_line();
  if (joined != nullptr) *joined = *link;
  test_support::TestApp app(*link);
  ASSERT_TRUE(app.connect(relay::transport::build_ws_url(relay.url(), link->room_id, "app")));
  ASSERT_TRUE(app.wait_for_cli());
  auto st = v.wait_exit(20s);
  ASSERT_TRUE(st) << v.output();
  EXPECT_EQ(st->code, 0) << v.output();
}

}  // namespace velomink::e2e
