// The GUI bridge with the real binary: the app opens the workspace shell and drives it as its
// second terminal stream while a GUI host double, linked through the environment, watches and
// drives the same shell; the relay-state link follows the pairing and the session; GUI pipe
// mode runs a session on plain pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/live_session_support.hpp"
#include "gui_bridge/env.hpp"
#include "support/gui_host_double.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace velomink::e2e {
namespace {

using gui_bridge::GuiRelayState;
using gui_bridge::GuiRelayStateKind;
using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using test_support::GuiHostDouble;
using test_support::HostConnection;
using test_support::ScopedEnv;
using Cmd = gui_bridge::GuiWorkspaceTerminalCommand;
using Ev = gui_bridge::GuiWorkspaceTerminalEvent;

constexpr std::string_view kShellStream = "workspace_shell";
constexpr std::string_view kAppStream = "app-shell-input";

void hello_with_streams(LiveApp& s) {
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata,
                        protocol::Capability::TerminalStreams};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
}

// The app's side of the workspace shell's stream, next to the main terminal of `LiveApp`.
struct ShellStreamApp {
  explicit ShellStreamApp(LiveApp& live) : s(live) {}
  LiveApp& s;
  terminal_core::test::Replica replica;
  std::vector<TerminalStreamMessageV2> received;
  std::optional<std::string> project_id;
  std::uint64_t input_seq = 0;

  // Messages until `done` holds for one, for at most `limit` (the program's status messages
  // every few seconds would keep a count-bounded wait going for minutes); the project id and
  // the main terminal's patches are taken on the way.
  bool until_any(const std::function<bool(const PlainMsg&)>& done,
                 std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = s.next();
      if (!m) return false;
      if (m->kind() == K::TerminalSnapshotV2 || m->kind() == K::TerminalPatchV2)
        s.replica.apply(*m);
      if (const auto* meta = m->get_if<protocol::CliMetadata>()) project_id = meta->project_id;
      if (done(*m)) return true;
    }
    return false;
  }
  // Messages until `done` holds for a message of the workspace shell's stream.
  bool until_stream(const std::function<bool(const TerminalStreamMessageV2&)>& done) {
    return until_any([&](const PlainMsg& m) {
      const auto* st = m.get_if<TerminalStreamV2>();
      if (st == nullptr || st->stream_id != kShellStream) return false;
      const auto& v = st->message.value;
      if (const auto* snap = std::get_if<protocol::TerminalSnapshotV2>(&v))
        replica.apply(PlainMsg{*snap});
      if (const auto* patch = std::get_if<protocol::TerminalPatchV2>(&v))
        replica.apply(PlainMsg{*patch});
      received.push_back(st->message);
      return done(st->message);
    });
  }
  template <class T>
  std::optional<T> until_kind() {
    std::optional<T> got;
    until_stream([&](const TerminalStreamMessageV2& m) {
      if (const auto* x = std::get_if<T>(&m.value)) got = *x;
      return got.has_value();
    });
    return got;
  }
  // The main terminal's replica shows `text`.
  bool main_shows(std::string_view text) {
    auto shows = [&] { return s.screen().find(text) != std::string::npos; };
    return shows() || until_any([&](const PlainMsg&) { return shows(); });
  }
  // hello with terminal streams and a resume: the main terminal's snapshot and the project id.
  bool join() {
    hello_with_streams(s);
    bool snapshot = false;
    return until_any([&](const PlainMsg& m) {
      snapshot = snapshot || m.kind() == K::TerminalSnapshotV2;
      return snapshot && project_id;
    });
  }
  void open_shell(std::uint16_t cols, std::uint16_t rows) {
    ASSERT_TRUE(project_id) << "cli_metadata names the project";
    s.send(PlainMsg{protocol::WorkspaceRequestEnvelope{
        "open-shell", *project_id, UINT64_MAX, std::nullopt,
        protocol::WorkspaceRequest{protocol::WorkspaceRequest::ShellCreate{cols, rows}}}});
  }
  std::string screen() const {
    std::string text;
    for (const auto& row : replica.screen) text += terminal_core::test::row_text(row) + "\n";
    return text;
  }
  bool shows(std::string_view text) {
    if (screen().find(text) != std::string::npos) return true;
    return until_stream(
        [&](const TerminalStreamMessageV2&) { return screen().find(text) != std::string::npos; });
  }
  void send(TerminalStreamMessageV2::Variant message,
            std::string stream = std::string(kShellStream)) {
    s.send(
        PlainMsg{TerminalStreamV2{std::move(stream), TerminalStreamMessageV2{std::move(message)}}});
  }
  void type(std::string_view keys) {
    send(TerminalStreamMessageV2::Input{std::string(kAppStream), ++input_seq, bytes_of(keys)});
  }
};

// What a GUI host connection has seen of the shell's output, and waiting for more.
struct GuiWatch {
  GuiWatch(std::unique_ptr<HostConnection> c, std::string t)
      : conn(std::move(c)), token(std::move(t)) {}
  std::unique_ptr<HostConnection> conn;
  std::string token;
  std::string output;
  std::vector<Ev> events;  // everything but heartbeats and output

  bool output_shows(std::string_view text, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      auto e = conn->read_non_heartbeat(token, 500ms);
      if (!e) continue;
      if (const auto* o = std::get_if<Ev::Output>(&e->value)) {
        output.append(o->bytes.begin(), o->bytes.end());
      } else {
        events.push_back(*e);
      }
    }
    return true;
  }
  // The next event that is neither output nor a heartbeat.
  std::optional<Ev> next_other(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!events.empty()) {
        Ev e = events.front();
        events.erase(events.begin());
        return e;
      }
      auto e = conn->read_non_heartbeat(token, 500ms);
      if (!e) continue;
      if (const auto* o = std::get_if<Ev::Output>(&e->value)) {
        output.append(o->bytes.begin(), o->bytes.end());
      } else {
        return e;
      }
    }
    return std::nullopt;
  }
  // True when a heartbeat arrives within the limit (output on the way is kept).
  bool heartbeat(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = conn->read_event(token, 500ms);
      if (!e) continue;
      if (std::holds_alternative<Ev::Heartbeat>(e->value)) return true;
      if (const auto* o = std::get_if<Ev::Output>(&e->value)) {
        output.append(o->bytes.begin(), o->bytes.end());
      } else {
        events.push_back(*e);
      }
    }
    return false;
  }
  void send(Cmd command) { ASSERT_TRUE(conn->send_command(token, command)); }
  void type(std::string_view keys) { send(Cmd{Cmd::Input{bytes_of(keys)}}); }
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A command line of exactly `total` bytes (line feed included): an input command padded with a
// member the link does not know.
std::string padded_input_line(std::string_view token, std::string_view keys, std::size_t total) {
  const auto line =
      gui_bridge::encode_gui_workspace_terminal_line(
          token, gui_bridge::GuiWorkspaceTerminalMessage{Cmd{Cmd::Input{bytes_of(keys)}}})
          .value();
  // {"token":..,"message":{..}} + "\n": the pad goes in before the final brace.
  const std::string head = line.substr(0, line.size() - 2) + ",\"pad\":\"";
  const std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

TEST(GuiBridgeE2e, AppAndGuiHostDriveTheSameWorkspaceShell) {
  GuiHostDouble gui_host;
  GuiHostDouble state_host;
  ScopedEnv wt_addr(gui_bridge::kWorkspaceTerminalAddrVar, gui_host.address());
  ScopedEnv wt_token(gui_bridge::kWorkspaceTerminalTokenVar, "wt-secret");
  ScopedEnv st_addr(gui_bridge::kStateAddrVar, state_host.address());
  ScopedEnv st_token(gui_bridge::kStateTokenVar, "st-secret");
  ScopedEnv shell("SHELL", "/bin/sh");

  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ShellStreamApp app{s};
  ASSERT_TRUE(app.join());

  // The child sees none of the four link variables.
  s.type("echo child-gui-vars:$(env | grep -c '^VELOMINK_GUI_')\r");
  EXPECT_TRUE(app.main_shows("child-gui-vars:0")) << s.screen();

  // The app opens the workspace shell.
  ASSERT_NO_FATAL_FAILURE(app.open_shell(100, 30));
  ASSERT_TRUE(app.until_kind<protocol::TerminalSnapshotV2>()) << "the started shell's snapshot";
  EXPECT_EQ(app.replica.cols, 100);
  EXPECT_EQ(app.replica.rows, 30);

  // The GUI host is told of the start over its link, after the ready line.
  GuiWatch gui{gui_host.accept(5s), "wt-secret"};
  ASSERT_TRUE(gui.conn);
  EXPECT_EQ(gui.conn->read_event("wt-secret"), Ev{Ev::Ready{}});
  auto started = gui.next_other();
  ASSERT_TRUE(started);
  const auto* start = std::get_if<Ev::Started>(&started->value);
  ASSERT_TRUE(start);
  const std::string shell_id = start->shell_id;

  // The app types pwd and sees the project directory in the stream's replica; the GUI host sees
  // the same output.
  const std::string project = std::filesystem::canonical(s.project.path()).string();
  app.type("pwd\r");
  // The prompt after the output is the last thing the shell writes, so once the replica shows
  // it the app holds every patch (the prompt may come in a batch of its own).
  EXPECT_TRUE(app.shows(project + "\n$")) << app.screen();
  EXPECT_TRUE(gui.output_shows(project)) << gui.output;

  // A render ack, then a resume at what the app has: up to date. A resume from nothing gets a
  // fresh snapshot.
  app.send(
      protocol::RenderAckV2{app.replica.run_id, app.replica.snapshot_id, app.replica.state_seq});
  app.send(protocol::ResumeV2{app.replica.run_id, app.replica.state_seq, app.replica.snapshot_id,
                              std::string(kAppStream), app.input_seq});
  auto accepted = app.until_kind<protocol::ResumeAcceptedV2>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->mode, protocol::ResumeAcceptMode::UpToDate);
  EXPECT_EQ(accepted->target_state_seq, app.replica.state_seq);
  const auto old_snapshot = app.replica.snapshot_id;
  app.send(
      protocol::ResumeV2{std::nullopt, 0, std::nullopt, std::string(kAppStream), app.input_seq});
  accepted = app.until_kind<protocol::ResumeAcceptedV2>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->mode, protocol::ResumeAcceptMode::SendingSnapshot);
  ASSERT_TRUE(app.until_kind<protocol::TerminalSnapshotV2>());
  EXPECT_GT(app.replica.snapshot_id, old_snapshot);
  EXPECT_NE(app.screen().find(project), std::string::npos) << app.screen();

  // The app resizes the shell.
  protocol::ResizeEventV2 resize;
  resize.resize_seq = 1;
  resize.cols = 90;
  resize.rows = 25;
  resize.input_stream_id = std::string(kAppStream);
  resize.last_input_ack = app.input_seq;
  app.send(resize);
  EXPECT_TRUE(app.until_kind<protocol::ResizeAckV2>());
  app.type("stty size\r");
  EXPECT_TRUE(app.shows("25 90")) << app.screen();

  // The GUI host's input and resize reach the same shell, and the app sees their effect.
  gui.type("echo gui-$((6*7))\r");
  EXPECT_TRUE(app.shows("gui-42")) << app.screen();
  EXPECT_TRUE(gui.output_shows("gui-42")) << gui.output;
  gui.send(Cmd{Cmd::Resize{70, 21}});
  gui.type("stty size\r");
  EXPECT_TRUE(gui.output_shows("21 70")) << gui.output;

  // The workspace shell sees none of the link variables either.
  gui.type("echo shell-gui-vars:$(env | grep -c '^VELOMINK_GUI_')\r");
  EXPECT_TRUE(gui.output_shows("shell-gui-vars:0")) << gui.output;

  // Lines the link skips, then a command line of exactly 524,288 bytes: taken.
  ASSERT_TRUE(gui.conn->write("{not json\n"));
  ASSERT_TRUE(gui.conn->write(
      R"({"token":"wt-secret","message":{"direction":"command","payload":{"kind":"input","bytes":"ZXhpdAo=","bytes":"ZXhpdAo="}}})"
      "\n"));
  ASSERT_TRUE(gui.conn->write(
      R"({"token":"wt-secret","message":{"direction":"command","payload":{"kind":"Close"}}})"
      "\n"));
  ASSERT_TRUE(gui.conn->write(
      R"({"token":"wt-secret","message":{"direction":"command","payload":{"kind":"reboot"}}})"
      "\n"));
  ASSERT_TRUE(gui.conn->write(padded_input_line("wt-secret", "echo big-$((1+1))\r", 524'288)));
  EXPECT_TRUE(gui.output_shows("big-2")) << gui.output;

  // Bad app requests on the stream (another stream's id, a gap in the input numbering) are
  // logged and dropped; the stream goes on.
  app.send(TerminalStreamMessageV2::Input{std::string(kAppStream), app.input_seq + 1,
                                          bytes_of("echo x\r")},
           "main");
  app.send(TerminalStreamMessageV2::Input{std::string(kAppStream), app.input_seq + 5,
                                          bytes_of("echo gap\r")});
  app.type("echo app-$((7*7))\r");
  EXPECT_TRUE(app.shows("app-49")) << app.screen();
  EXPECT_EQ(gui.output.find("gap"), std::string::npos) << gui.output;

  // The app closes the shell: its exit reaches the app's stream and the GUI host.
  app.send(TerminalStreamMessageV2::Exit{});
  auto exit = app.until_kind<TerminalStreamMessageV2::Exit>();
  ASSERT_TRUE(exit);
  auto gui_exit = gui.next_other();
  ASSERT_TRUE(gui_exit);
  const auto* ended = std::get_if<Ev::Exit>(&gui_exit->value);
  ASSERT_TRUE(ended) << "an exit event";
  EXPECT_EQ(ended->shell_id, shell_id);
  EXPECT_EQ(ended->code, exit->code);

  // Bad shell requests with no shell running are logged and dropped; the session goes on.
  gui.type("echo no-shell\r");
  app.type("echo no-shell\r");
  s.type("echo still-$((2+3))\r");
  EXPECT_TRUE(app.main_shows("still-5")) << s.screen();
  const auto log_path = s.project.path() / ".velomink" / "cli.log";
  std::string log;
  for (int i = 0; i < 100 && log.find("GUI shell command dropped") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = read_file(log_path);
  }
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("GUI shell command dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("app stream request dropped"), std::string::npos) << log;
  EXPECT_EQ(log.find("wt-secret"), std::string::npos) << "the link token is never logged";
  EXPECT_EQ(log.find("st-secret"), std::string::npos) << "the link token is never logged";

  s.type("exit\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
}

TEST(GuiBridgeE2e, OverlongCommandLineEndsTheReaderAndTheHostIsHeardAgainAfterReconnecting) {
  GuiHostDouble gui_host;
  ScopedEnv wt_addr(gui_bridge::kWorkspaceTerminalAddrVar, gui_host.address());
  ScopedEnv wt_token(gui_bridge::kWorkspaceTerminalTokenVar, "wt-secret");
  ScopedEnv shell("SHELL", "/bin/sh");

  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ShellStreamApp app{s};
  ASSERT_TRUE(app.join());
  // The link starts with its first event, so the app opens a shell.
  ASSERT_NO_FATAL_FAILURE(app.open_shell(80, 24));
  GuiWatch gui{gui_host.accept(5s), "wt-secret"};
  ASSERT_TRUE(gui.conn);
  EXPECT_EQ(gui.conn->read_event("wt-secret"), Ev{Ev::Ready{}});
  ASSERT_TRUE(gui.next_other());  // started

  // One byte over the limit: this connection's reader ends, later commands on it are not heard.
  ASSERT_TRUE(gui.conn->write(padded_input_line("wt-secret", "echo lost\r", 524'289)));
  gui.type("echo lost-$((3*3))\r");
  // Events still flow on the connection: a heartbeat arrives, the shell never ran the command.
  EXPECT_TRUE(gui.heartbeat());
  EXPECT_FALSE(gui.output_shows("lost-9", 300ms)) << gui.output;

  // The host drops the connection: the link's next send fails, it reconnects, and a new reader
  // takes the host's commands again.
  gui.conn->abort();
  GuiWatch again{gui_host.accept(5s), "wt-secret"};
  ASSERT_TRUE(again.conn) << "the writer reconnects after a failed send";
  EXPECT_EQ(again.conn->read_event("wt-secret"), Ev{Ev::Ready{}});
  again.type("echo back-$((4*4))\r");
  EXPECT_TRUE(again.output_shows("back-16")) << again.output;

  s.type("exit\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
}

// Lines until one carries `kind`; every revision must be above the one before.
std::vector<GuiRelayState> states_until(HostConnection& conn, GuiRelayStateKind kind,
                                        std::uint64_t& last) {
  std::vector<GuiRelayState> seen;
  for (;;) {
    auto state = conn.read_relay_state("st-secret", 10s);
    if (!state) {
      ADD_FAILURE() << "no relay state line with the expected state";
      return seen;
    }
    EXPECT_GT(state->revision, last);
    last = state->revision;
    seen.push_back(*state);
    if (state->state == kind) return seen;
  }
}

TEST(GuiBridgeE2e, RelayStateLinkFollowsThePairingTheErrorsAndARejoin) {
  GuiHostDouble state_host;
  ScopedEnv st_addr(gui_bridge::kStateAddrVar, state_host.address());
  ScopedEnv st_token(gui_bridge::kStateTokenVar, "st-secret");

  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  auto conn = state_host.accept(5s);
  ASSERT_TRUE(conn);
  std::uint64_t last = 0;
  // The secure session is established: syncing, the first report of the process.
  auto seen = states_until(*conn, GuiRelayStateKind::syncing, last);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (GuiRelayState{1, GuiRelayStateKind::syncing, {}, {}, {}}));

  // The link never reads: what the host writes changes nothing.
  ASSERT_TRUE(conn->write("garbage the program never reads\n"));

  // The app resumes: paired.
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  seen = states_until(*conn, GuiRelayStateKind::paired, last);
  EXPECT_EQ(seen.back().code, std::nullopt);

  // A relay error with its code, the message without control characters.
  s.relay.send_frame_to_cli(protocol::OuterFrame{
      protocol::OuterFrame::Error{"slow\x1b down\n now", protocol::RelayErrorCode::RateLimited}});
  seen = states_until(*conn, GuiRelayStateKind::error, last);
  EXPECT_EQ(seen.back().code, "rate_limited");
  EXPECT_EQ(seen.back().retryable, true);
  EXPECT_EQ(seen.back().message, "slow down now");
  s.relay.send_frame_to_cli(protocol::OuterFrame{protocol::OuterFrame::Error{"odd", std::nullopt}});
  seen = states_until(*conn, GuiRelayStateKind::error, last);
  EXPECT_EQ(seen.back().code, "unknown");
  EXPECT_EQ(seen.back().retryable, false);

  // The app leaves (wait), and a new app joins with its own keys (syncing) and resumes (paired).
  const auto link = s.app->link();
  s.app->close();
  s.relay.send_frame_to_cli(
      protocol::OuterFrame{protocol::OuterFrame::PeerLeft{protocol::Role::App}});
  seen = states_until(*conn, GuiRelayStateKind::wait, last);
  s.app.emplace(link);
  ASSERT_TRUE(s.app->connect(relay::transport::build_ws_url(s.relay.url(), link.room_id, "app")));
  ASSERT_TRUE(s.app->wait_for_cli());
  seen = states_until(*conn, GuiRelayStateKind::syncing, last);
  s.replica = {};
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  seen = states_until(*conn, GuiRelayStateKind::paired, last);
  EXPECT_FALSE(conn->read_line(300ms)) << "the last line carries the latest state";
  EXPECT_FALSE(state_host.accept(10ms)) << "one connection served every report";

  s.type("exit\r");
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
}

// ---- GUI pipe mode ----------------------------------------------------------------------------

// The real binary with pipes for its standard input and output (standard error joins standard
// output), as a GUI host runs it: no terminal anywhere.
class VelominkOnPipes {
 public:
  VelominkOnPipes(std::vector<std::string> args,
                  std::map<std::string, std::optional<std::string>> env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = home_.path().string();
    vars["XDG_CONFIG_HOME"] = (home_ / "config").string();
    vars.erase("TERM");
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{VELOMINK_BIN};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so that the test can end whatever it left running.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(::posix_spawn(&pid_, VELOMINK_BIN, &actions, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard lock(mutex_);
        output_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~VelominkOnPipes() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ADD_FAILURE() << "velomink still running at the end of the test\n" << output();
    }
    ::kill(-pid_, SIGKILL);  // whatever of its group is left
    if (stdin_ >= 0) ::close(stdin_);
    if (reader_.joinable()) reader_.join();
    ::close(stdout_);
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  TempDir home_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
  std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

struct PipeModeCase {
  const char* bridge;
  bool pipe_mode;
};

class GuiPipeModeE2e : public ::testing::TestWithParam<PipeModeCase> {};

TEST_P(GuiPipeModeE2e, SessionOnPipesTakesTheGuiSizeAndReportsTheAppliedAppSize) {
  const auto param = GetParam();
  test_support::TestRelay relay;
  TempDir project;
  VelominkOnPipes cli(
      {"shell", "--cmd", "/bin/sh", "--relay", relay.url(), "--project", project.path().string()},
      {{"VELOMINK_GUI_BRIDGE", param.bridge},
       {"VELOMINK_GUI_BRIDGE_COLS", " 91 "},
       {"VELOMINK_GUI_BRIDGE_ROWS", "+27"},
       {"LANG", "C"},
       {"LC_ALL", std::nullopt},
       {"PS1", "$ "},
       {"ENV", std::nullopt}});
  ASSERT_TRUE(cli.wait_for("Pairing URL:", 20s)) << cli.output();
  ASSERT_TRUE(cli.wait_for("\u2584", 10s)) << cli.output();
  auto link = test_support::parse_link_from_terminal_text(cli.output());
  ASSERT_TRUE(link) << link.error().one_line();
  test_support::TestApp app(*link);
  ASSERT_TRUE(app.connect(relay::transport::build_ws_url(relay.url(), link->room_id, "app")));
  ASSERT_TRUE(app.wait_for_cli());

  terminal_core::test::Replica replica;
  auto until = [&](const std::function<bool(const PlainMsg&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = app.recv_plain();
      if (!m) return false;
      replica.apply(*m);
      if (done(*m)) return true;
    }
    return false;
  };
  auto screen_shows = [&](std::string_view text) {
    auto shows = [&] {
      std::string screen;
      for (const auto& row : replica.screen) screen += terminal_core::test::row_text(row) + "\n";
      return screen.find(text) != std::string::npos;
    };
    return shows() || until([&](const PlainMsg&) { return shows(); });
  };
  std::uint64_t input_seq = 0;
  auto type = [&](std::string_view keys) {
    protocol::InputEventV2 e;
    e.input_seq = ++input_seq;
    e.bytes = bytes_of(keys);
    ASSERT_TRUE(app.send_plain(PlainMsg{e}));
  };

  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  ASSERT_TRUE(app.send_plain(PlainMsg{hello}));
  ASSERT_TRUE(app.send_plain(PlainMsg{protocol::ResumeV2{}}));
  ASSERT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }))
      << cli.output();

  // The size of the GUI's terminal view, with no terminal to ask.
  EXPECT_EQ(replica.cols, 91);
  EXPECT_EQ(replica.rows, 27);
  type("stty size\r");
  EXPECT_TRUE(screen_shows("27 91")) << cli.output();

  protocol::ResizeEventV2 resize;
  resize.resize_seq = 1;
  resize.cols = 72;
  resize.rows = 20;
  ASSERT_TRUE(app.send_plain(PlainMsg{resize}));
  EXPECT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }));
  type("stty size\r");
  EXPECT_TRUE(screen_shows("20 72"));
  type("echo done-$((5*5))\r");
  EXPECT_TRUE(screen_shows("done-25"));
  const std::string report = "\x1b]9780;72;20\x07";
  if (param.pipe_mode) {
    EXPECT_TRUE(cli.wait_for(report, 5s)) << "the applied size reaches the GUI";
  } else {
    EXPECT_TRUE(cli.wait_for("done-25", 5s));
    EXPECT_EQ(cli.output().find("\x1b]9780;"), std::string::npos);
  }

  type("exit\r");
  EXPECT_TRUE(until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
  EXPECT_EQ(cli.wait_exit(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(Bridge, GuiPipeModeE2e,
                         ::testing::Values(PipeModeCase{"PiPe", true}, PipeModeCase{"1", true},
                                           PipeModeCase{"yes", false}),
                         [](const auto& c) {
                           return std::string(c.param.pipe_mode ? "On" : "Off") +
                                  std::to_string(c.index);
                         });

}  // namespace
}  // namespace velomink::e2e
