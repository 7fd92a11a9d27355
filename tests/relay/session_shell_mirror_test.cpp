#include "relay/session/shell_mirror.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/runtime/async.hpp"
#include "relay/session/output_core.hpp"
#include "relay/session_output_support.hpp"
#include "terminal_core/support.hpp"
#include "workspace/service/workspace_service.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;
using gui_bridge::GuiWorkspaceTerminalCommand;
using gui_bridge::GuiWorkspaceTerminalEvent;
using protocol::PlainMsg;
using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;
using workspace::ShellTransportEvent;
using Cmd = GuiWorkspaceTerminalCommand;
using Messages = std::vector<PlainMsg>;

ShellTransportEvent started(std::string id, std::uint16_t cols = 40, std::uint16_t rows = 10) {
  protocol::ShellDescriptor d;
  d.shell_id = std::move(id);
  d.title = "Shell";
  d.cols = cols;
  d.rows = rows;
  return ShellTransportEvent{ShellTransportEvent::Started{d}};
}
ShellTransportEvent output(std::string id, std::string_view text) {
  return ShellTransportEvent{ShellTransportEvent::Output{std::move(id), base::to_bytes(text)}};
}
ShellTransportEvent exited(std::string id, std::optional<std::int32_t> code) {
  return ShellTransportEvent{ShellTransportEvent::Exit{std::move(id), code}};
}

// The stream messages' kinds, checking that each is a terminal_stream_v2 of the workspace stream.
std::vector<std::string> stream_kinds(const Messages& messages) {
  std::vector<std::string> kinds;
  for (const auto& m : messages) {
    const auto* s = m.get_if<TerminalStreamV2>();
    if (s == nullptr || s->stream_id != "workspace_shell")
      return {"not a workspace stream message"};
    kinds.emplace_back(s->message.kind_name());
  }
  return kinds;
}

bool holds(const Messages& messages, std::string_view kind) {
  auto kinds = stream_kinds(messages);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string size_of(const protocol::ShellDescriptor& shell) {
  return std::to_string(shell.cols) + "x" + std::to_string(shell.rows);
}

std::optional<std::string> mirrored_id(const WorkspaceShellMirror& mirror) {
  if (!mirror.slot().mirrored) return std::nullopt;
  return mirror.slot().mirrored->shell_id;
}

TEST(WorkspaceShellMirror, MirrorsTheMostRecentlyStartedShellUntilItsExit) {
  WorkspaceShellMirror mirror(nullptr, nullptr);
  auto first = mirror.on_shell_event(started("shell-1"));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_FALSE(first->empty());
  EXPECT_EQ(stream_kinds(*first).front(), "snapshot");
  const auto& snapshot = std::get<protocol::TerminalSnapshotV2>(
      first->front().get_if<TerminalStreamV2>()->message.value);
  EXPECT_EQ(snapshot.terminal_run_id, "workspace_shell-run");
  EXPECT_FALSE(snapshot.reset_app_cache);
  EXPECT_EQ(mirrored_id(mirror), "shell-1");

  auto fed = mirror.on_shell_event(output("shell-1", "hello"));
  ASSERT_TRUE(fed.has_value());
  EXPECT_TRUE(holds(*fed, "patch"));
  // A repeated start of the mirrored shell (it was mirrored from the app's request first) keeps
  // the mirror and the stream's numbering.
  EXPECT_EQ(mirror.on_shell_event(started("shell-1")), Messages{});
  EXPECT_TRUE(holds(*mirror.on_shell_event(output("shell-1", "!")), "patch"));

  // A newer shell takes the slot; the older one's output and exit are no longer mirrored.
  ASSERT_TRUE(mirror.on_shell_event(started("shell-2")).has_value());
  EXPECT_EQ(mirror.on_shell_event(output("shell-1", "late")), Messages{});
  EXPECT_EQ(mirror.on_shell_event(exited("shell-1", 0)), Messages{});
  EXPECT_EQ(mirrored_id(mirror), "shell-2");

  auto exit = mirror.on_shell_event(exited("shell-2", 3));
  ASSERT_TRUE(exit.has_value());
  const Messages one_exit{PlainMsg{TerminalStreamV2{
      "workspace_shell", TerminalStreamMessageV2{TerminalStreamMessageV2::Exit{3}}}}};
  EXPECT_EQ(*exit, one_exit);
  EXPECT_EQ(mirrored_id(mirror), std::nullopt);
  EXPECT_EQ(mirror.on_shell_event(output("shell-2", "after")), Messages{});
  // A shell id is compared byte for byte.
  ASSERT_TRUE(mirror.on_shell_event(started("shell-3")).has_value());
  EXPECT_EQ(mirror.on_shell_event(exited("Shell-3", 1)), Messages{});
}

TEST(WorkspaceShellMirror, GuiHostSeesEveryShellEventMirroredOrNot) {
  std::vector<GuiWorkspaceTerminalEvent> seen;
  WorkspaceShellMirror mirror(nullptr,
                              [&](GuiWorkspaceTerminalEvent e) { seen.push_back(std::move(e)); });
  for (const auto& e : {started("shell-1"), output("shell-1", "a"), output("shell-9", "b"),
                        exited("shell-9", std::nullopt), exited("shell-1", 2)}) {
    ASSERT_TRUE(mirror.on_shell_event(e).has_value());
  }
  using E = GuiWorkspaceTerminalEvent;
  const std::vector<E> expected{E{E::Started{"shell-1"}},
                                E{E::Output{"shell-1", base::to_bytes("a")}},
                                E{E::Output{"shell-9", base::to_bytes("b")}},
                                E{E::Exit{"shell-9", std::nullopt}}, E{E::Exit{"shell-1", 2}}};
  EXPECT_EQ(seen, expected);
}

// In the output task: the GUI host sees the shell whether or not the app uses terminal streams;
// the app gets the stream only when it does.
TEST(WorkspaceShellMirror, OutputTaskSendsTheStreamOnlyToAnAppThatUsesStreams) {
  test::SessionCells cells;
  std::vector<GuiWorkspaceTerminalEvent> seen;
  OutputCoreConfig config;
  config.terminal_run_id = "RunA";
  config.gui_shell_events = [&](GuiWorkspaceTerminalEvent e) { seen.push_back(std::move(e)); };
  OutputTaskCore core(config, cells.secure, cells.pty, std::make_shared<test::RecordingTransport>(),
                      std::nullopt);
  const OutputTime now{std::chrono::seconds(1)};
  auto shell_event = [&](ShellTransportEvent e) {
    auto step = core.on_pty_event(PtyEvent{PtyEvent::Shell{std::move(e)}}, now);
    EXPECT_TRUE(step.has_value() && step->has_value());
    return step && *step ? **step : Messages{};
  };

  EXPECT_EQ(shell_event(started("shell-1")), Messages{});
  cells.secure->terminal_streams_enabled.store(true);
  EXPECT_TRUE(holds(shell_event(output("shell-1", "hi")), "patch"))
      << "the mirror followed while streams were off";
  EXPECT_EQ(seen.size(), 2u);

  // A GUI command with no workspace service finds no shell: dropped, the task goes on.
  auto gui = core.on_control(TerminalV2Control{TerminalV2Control::GuiWorkspaceCommand{
                                 Cmd{Cmd::Input{base::to_bytes("x")}}}},
                             now);
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(*gui, std::optional<Messages>{Messages{}});
}

// A project directory with a real workspace service whose shell is /bin/sh.
class WorkspaceShellMirrorLive : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velomink-mirror-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = std::filesystem::canonical(tmpl);
    workspace::ServiceOptions options;
    options.shells = workspace::ShellOptions{"/bin/sh", close_grace};
    service = workspace::WorkspaceService::create(workspace::ProjectRoot(dir, "p1"), options);
    mirror = std::make_unique<WorkspaceShellMirror>(
        service, [this](GuiWorkspaceTerminalEvent e) { gui_events.push_back(std::move(e)); });
  }
  void TearDown() override {
    if (service) [[maybe_unused]]
      auto closed = service->shells().close_all();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Drains the shells' events into the mirror (as the pump and the output task would) until the
  // output so far holds `text`, for at most 5 s.
  bool mirror_until_output(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : service->shells().drain_transport_events()) {
        if (const auto* o = std::get_if<ShellTransportEvent::Output>(&e.value)) {
          seen_output.append(o->bytes.begin(), o->bytes.end());
        }
        auto messages = mirror->on_shell_event(e);
        if (!messages)
          ADD_FAILURE() << messages.error().message();
        else
          follow(*messages);
      }
      if (seen_output.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The app's replica of the stream follows its snapshots and patches.
  void follow(const Messages& messages) {
    for (const auto& m : messages) {
      const auto& v = m.get_if<TerminalStreamV2>()->message.value;
      if (const auto* s = std::get_if<protocol::TerminalSnapshotV2>(&v))
        replica.apply(PlainMsg{*s});
      if (const auto* p = std::get_if<protocol::TerminalPatchV2>(&v)) replica.apply(PlainMsg{*p});
    }
  }
  std::string replica_text() const {
    std::string text;
    for (const auto& row : replica.screen) text += terminal_core::test::row_text(row) + "\n";
    return text;
  }

  Messages stream(TerminalStreamMessageV2::Variant message, std::string id = "workspace_shell") {
    auto answer = mirror->on_stream(
        TerminalStreamV2{std::move(id), TerminalStreamMessageV2{std::move(message)}});
    EXPECT_TRUE(answer.has_value()) << "a stream request never ends the output task";
    return answer.value_or(Messages{});
  }

  static TerminalStreamMessageV2::Input input(std::uint64_t seq, std::string_view text) {
    return {"app-input", seq, base::to_bytes(text)};
  }

  std::chrono::milliseconds close_grace = 200ms;
  std::filesystem::path dir;
  std::shared_ptr<workspace::WorkspaceService> service;
  std::unique_ptr<WorkspaceShellMirror> mirror;
  std::vector<GuiWorkspaceTerminalEvent> gui_events;
  std::string seen_output;
  terminal_core::test::Replica replica;
};

TEST_F(WorkspaceShellMirrorLive, AppStreamMirrorsARunningShellAndDrivesIt) {
  // Nothing runs: the request is dropped without an answer.
  EXPECT_EQ(stream(input(1, "pwd\n")), Messages{});

  // A shell started before the app used its stream: the first request mirrors it, then is answered.
  auto shell = service->ensure_workspace_shell(80, 24);
  ASSERT_TRUE(shell.has_value());
  auto acked = stream(input(1, "pwd\n"));
  EXPECT_EQ(stream_kinds(acked), std::vector<std::string>{"input_ack"});
  EXPECT_EQ(mirrored_id(*mirror), shell->shell_id);
  auto snapshot = stream(protocol::RequestSnapshotV2{});
  ASSERT_TRUE(holds(snapshot, "snapshot"));
  follow(snapshot);
  EXPECT_TRUE(mirror_until_output(dir.string())) << seen_output;
  EXPECT_NE(replica_text().find(dir.string()), std::string::npos) << replica_text();
  EXPECT_FALSE(replica.needs_snapshot);

  // Bad requests are dropped and leave the mirror and the shell as they were.
  EXPECT_EQ(stream(input(1, "pwd\n"), "main"), Messages{});
  EXPECT_EQ(stream(input(5, "echo gap\n")), Messages{});
  EXPECT_EQ(stream(protocol::TerminalPatchV2{}), Messages{});
  EXPECT_EQ(stream_kinds(stream(input(2, "echo ok-$((40+2))\n"))),
            std::vector<std::string>{"input_ack"});
  EXPECT_TRUE(mirror_until_output("ok-42")) << seen_output;
  EXPECT_EQ(seen_output.find("gap"), std::string::npos);

  protocol::ResizeEventV2 resize;
  resize.resize_seq = 1;
  resize.cols = 100;
  resize.rows = 30;
  resize.input_stream_id = "app-input";
  resize.last_input_ack = 2;
  EXPECT_TRUE(holds(stream(resize), "resize_ack"));
  auto listed = service->shells().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(size_of(listed[0]), "100x30");

  // The app closes the shell; its exit comes back as an event and empties the slot.
  EXPECT_EQ(stream(TerminalStreamMessageV2::Exit{}), Messages{});
  EXPECT_TRUE(service->shells().list().empty());
  bool exit_mirrored = false;
  for (auto& e : service->shells().drain_transport_events()) {
    auto messages = mirror->on_shell_event(e);
    ASSERT_TRUE(messages.has_value());
    exit_mirrored = exit_mirrored || holds(*messages, "exit");
  }
  EXPECT_TRUE(exit_mirrored);
  EXPECT_EQ(mirrored_id(*mirror), std::nullopt);
}

TEST_F(WorkspaceShellMirrorLive, GuiCommandsDriveTheWorkspaceShell) {
  // No shell yet: input is dropped (and the session goes on).
  mirror->on_gui_command(Cmd{Cmd::Input{base::to_bytes("echo lost\n")}});
  mirror->on_gui_command(Cmd{Cmd::Resize{90, 20}});
  EXPECT_TRUE(service->shells().list().empty());

  mirror->on_gui_command(Cmd{Cmd::Attach{}});
  auto listed = service->shells().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(size_of(listed[0]), "80x24");
  const std::string id = listed[0].shell_id;
  mirror->on_gui_command(Cmd{Cmd::Attach{}});
  mirror->on_gui_command(Cmd{Cmd::Detach{}});
  listed = service->shells().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].shell_id, id) << "attach leaves a running shell as it is";

  mirror->on_gui_command(Cmd{Cmd::Input{base::to_bytes("echo gui-$((6*7))\n")}});
  EXPECT_TRUE(mirror_until_output("gui-42")) << seen_output;
  ASSERT_FALSE(gui_events.empty());
  EXPECT_EQ(gui_events.front(), GuiWorkspaceTerminalEvent{GuiWorkspaceTerminalEvent::Started{id}});

  mirror->on_gui_command(Cmd{Cmd::Resize{90, 20}});
  listed = service->shells().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(size_of(listed[0]), "90x20");

  mirror->on_gui_command(Cmd{Cmd::Close{}});
  EXPECT_TRUE(service->shells().list().empty());
  mirror->on_gui_command(Cmd{Cmd::Close{}});  // none runs: nothing happens
  EXPECT_EQ(seen_output.find("lost"), std::string::npos);
}

// As in a live session: the shell's actions go through the queue, off the caller, and what
// follows them comes back on pty_events.
class WorkspaceShellMirrorQueued : public WorkspaceShellMirrorLive {
 protected:
  void SetUp() override {
    close_grace = queued_close_grace;
    WorkspaceShellMirrorLive::SetUp();
    channels = std::make_shared<SessionChannels>(rt.io().get_executor());
    actions = std::make_shared<ShellActionQueue>(channels);
    mirror = std::make_unique<WorkspaceShellMirror>(service, nullptr, actions);
  }
  void TearDown() override {
    WorkspaceShellMirrorLive::TearDown();
    // The queue's channels belong to this runtime and go before it.
    mirror.reset();
    actions.reset();
    channels.reset();
  }

  // The stream messages that came back on pty_events so far, appended to `answers`.
  void collect() {
    while (channels->pty_events.try_receive([&](boost::system::error_code, PtyEvent e) {
      if (auto* p = std::get_if<PtyEvent::Plain>(&e.value)) answers.push_back(std::move(p->msg));
    })) {
    }
  }
  // The acknowledged input sequence numbers so far, in the order they came.
  std::vector<std::uint64_t> acked() {
    collect();
    std::vector<std::uint64_t> out;
    for (const auto& m : answers)
      if (const auto* ack =
              std::get_if<protocol::InputAckV2>(&m.get_if<TerminalStreamV2>()->message.value))
        out.push_back(ack->highest_contiguous_input_seq);
    return out;
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // Starts the shell and has it run `script` after switching its terminal to raw mode.
  void start_shell(std::string_view script) {
    ASSERT_TRUE(service->ensure_workspace_shell(80, 24).has_value());
    EXPECT_EQ(stream(input(++seq, fmt::format("stty raw -echo; echo ar''med; {}\n", script))),
              Messages{});
    ASSERT_TRUE(mirror_until_output("armed")) << seen_output;
    ASSERT_TRUE(eventually([&] { return acked() == std::vector<std::uint64_t>{seq}; }));
  }

  runtime::Runtime rt;
  std::shared_ptr<SessionChannels> channels;
  std::shared_ptr<ShellActionQueue> actions;
  Messages answers;
  std::uint64_t seq = 0;
  std::chrono::milliseconds queued_close_grace = 2000ms;
};

// Whether `pid` is a process that has not ended: one killed and not yet reaped is a zombie.
bool lives(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

// A close whose grace no machine's load could use up: whether the caller waited for it shows in
// whether the process that takes the grace still lives when the caller is back.
class WorkspaceShellMirrorQueuedLongGrace : public WorkspaceShellMirrorQueued {
 protected:
  WorkspaceShellMirrorQueuedLongGrace() { queued_close_grace = std::chrono::minutes(1); }
};

// Input waits in the queue while the shell does not read it, and its acknowledgement leaves only
// once it was written; meanwhile the caller waits for nothing and a snapshot is answered at once.
TEST_F(WorkspaceShellMirrorQueued, InputAckFollowsItsWriteAndTheCallerNeverWaitsForTheShell) {
  ASSERT_NO_FATAL_FAILURE(start_shell("while [ ! -e go ]; do sleep 0.05; done; exec cat > got"));
  constexpr std::size_t kBig = 256 * 1024;
  // The shell reads nothing until "go" exists, and the test makes it only after these calls have
  // returned: a caller that waited for the shell would never come back. The ceiling only bounds
  // that hang.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stream(input(++seq, std::string(kBig, 'x'))), Messages{});
  EXPECT_EQ(stream(input(++seq, "y")), Messages{});
  EXPECT_TRUE(holds(stream(protocol::RequestSnapshotV2{}), "snapshot"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(acked(), std::vector<std::uint64_t>{1}) << "acknowledged before the shell read it";
  EXPECT_GE(actions->queued_input(), kBig);

  { std::ofstream(dir / "go") << ""; }
  ASSERT_TRUE(eventually([&] { return acked().size() >= 2; }));
  // The shell has read all but what the terminal still buffers of what was written.
  EXPECT_GE(std::filesystem::file_size(dir / "got"), kBig / 2);
  ASSERT_TRUE(eventually([&] { return acked().size() == 3; }));
  EXPECT_EQ(acked(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(actions->queued_input(), 0u);
}

// A shell that does not read: input beyond 1 MiB is dropped, and a close (whose processes take
// their grace) neither waits for the input before it nor holds up the caller.
TEST_F(WorkspaceShellMirrorQueuedLongGrace,
       InputBeyondTheBoundIsDroppedAndACloseGoesAheadOffTheCaller) {
  ASSERT_NO_FATAL_FAILURE(
      start_shell("(trap '' HUP; exec sleep 1000) & echo $! > pid; exec sleep 1001"));
  pid_t ignorer = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(dir / "pid");
    return static_cast<bool>(in >> ignorer);
  }));
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 24; ++i) EXPECT_EQ(stream(input(++seq, chunk)), Messages{});
  EXPECT_GT(actions->queued_input(), ShellActionQueue::kInputLimit);
  EXPECT_LE(actions->queued_input(), ShellActionQueue::kInputLimit + chunk.size());
  EXPECT_FALSE(
      actions->push(ShellActionQueue::Item{[] { return workspace::WsStatus{}; }, "test", {}, 1}));

  EXPECT_EQ(stream(TerminalStreamMessageV2::Exit{}), Messages{});
  // A caller that ran the close would be back only once the grace was over and the process
  // that ignores the hang-up killed.
  EXPECT_TRUE(lives(ignorer)) << "the caller waited for the close's grace";
  // Its end stops the close's wait for the grace.
  ASSERT_EQ(::kill(ignorer, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !lives(ignorer); })) << "an ended process seen as living";
  ASSERT_TRUE(eventually([&] { return service->shells().list().empty(); }));
  ASSERT_TRUE(eventually([&] { return actions->queued_input() == 0; }));
  EXPECT_EQ(acked(), std::vector<std::uint64_t>{1})
      << "input the shell never read was acknowledged";
  // Once the queue has emptied, input is taken again.
  EXPECT_TRUE(
      actions->push(ShellActionQueue::Item{[] { return workspace::WsStatus{}; }, "test", {}, 1}));
}

}  // namespace
}  // namespace velomink::relay::session
