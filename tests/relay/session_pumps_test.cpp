#include "relay/session/pumps.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/runtime/async.hpp"
#include "workspace/workspace_service.hpp"

namespace velomink::relay::session {
namespace {

using gui_bridge::GuiWorkspaceTerminalCommand;
using workspace::ShellTransportEvent;
using Cmd = GuiWorkspaceTerminalCommand;

// The pump's clock: each wait is recorded and returns at once after running the test's step for
// that tick; after `ticks` waits it reports the wait as cut short, as the driver's abort would.
class TickSleeper final : public runtime::Sleeper {
 public:
  TickSleeper(int ticks, std::function<void(int)> step = {}) : ticks_(ticks), step_(std::move(step)) {}
  runtime::Task<bool> sleep(runtime::Millis duration) const override {
    waits.push_back(duration);
    const int tick = static_cast<int>(waits.size());
    if (step_) step_(tick);
    co_return tick < ticks_;
  }
  mutable std::vector<runtime::Millis> waits;

 private:
  int ticks_;
  std::function<void(int)> step_;
};

ShellTransportEvent output(std::string id, std::string_view text) {
  return ShellTransportEvent{ShellTransportEvent::Output{std::move(id), base::to_bytes(text)}};
}

protocol::WorkspaceEventEnvelope workspace_event(std::uint64_t seq) {
  protocol::WorkspaceEventEnvelope e;
  e.project_id = "p";
  e.event_seq = seq;
  return e;
}

// A source whose queues the test fills between ticks; counts its drains.
struct QueuedSource {
  std::vector<ShellTransportEvent> shells;
  std::vector<protocol::WorkspaceEventEnvelope> events;
  int drains = 0;
  WorkspaceEventSource source() {
    return {[this] {
              ++drains;
              return std::exchange(shells, {});
            },
            [this] { return std::exchange(events, {}); }};
  }
};

std::vector<PtyEvent> received(PtyEvents& events) {
  std::vector<PtyEvent> out;
  while (events.try_receive([&](boost::system::error_code, PtyEvent e) { out.push_back(std::move(e)); })) {
  }
  return out;
}

std::vector<TerminalV2Control> received(ControlRequests& requests) {
  std::vector<TerminalV2Control> out;
  while (requests.try_receive([&](boost::system::error_code, TerminalV2Control c) { out.push_back(std::move(c)); })) {
  }
  return out;
}

class SessionPumps : public ::testing::Test {
 protected:
  runtime::Runtime rt{1, 1};
  std::shared_ptr<SessionChannels> channels = make_session_channels(rt.io().get_executor());
};

TEST_F(SessionPumps, EventPumpSendsShellEventsBeforeWorkspaceEventsEachTickAndNothingWhenIdle) {
  QueuedSource queued;
  std::vector<std::vector<PtyEvent>> per_tick;
  queued.events = {workspace_event(1)};
  queued.shells = {output("shell-1", "a"), output("shell-1", "b")};
  TickSleeper sleeper(3, [&](int tick) {
    per_tick.push_back(received(channels->pty_events));
    if (tick == 1) queued.shells = {output("shell-2", "c")};  // tick 2: shell output alone; tick 3: idle
  });
  rt.block_on(workspace_event_pump(queued.source(), channels, sleeper));

  ASSERT_EQ(per_tick.size(), 3u);
  const std::vector<PtyEvent> first{PtyEvent{PtyEvent::Shell{output("shell-1", "a")}},
                                    PtyEvent{PtyEvent::Shell{output("shell-1", "b")}},
                                    PtyEvent{PtyEvent::Plain{protocol::PlainMsg{workspace_event(1)}}}};
  EXPECT_EQ(per_tick[0], first);
  EXPECT_EQ(per_tick[1], std::vector<PtyEvent>{PtyEvent{PtyEvent::Shell{output("shell-2", "c")}}});
  EXPECT_TRUE(per_tick[2].empty());
  EXPECT_EQ(sleeper.waits, std::vector<runtime::Millis>(3, runtime::Millis{50}));
}

TEST_F(SessionPumps, EventPumpEndsOnlyWhenItHasSomethingForAClosedChannel) {
  QueuedSource queued;
  channels->close();
  // Idle, the pump keeps ticking until it is stopped...
  TickSleeper idle(4);
  rt.block_on(workspace_event_pump(queued.source(), channels, idle));
  EXPECT_EQ(idle.waits.size(), 4u);

  // ...and the first tick with an event ends it, dropping what it drained.
  queued.shells = {output("shell-1", "a"), output("shell-1", "b")};
  queued.events = {workspace_event(1)};
  TickSleeper busy(4);
  rt.block_on(workspace_event_pump(queued.source(), channels, busy));
  EXPECT_TRUE(busy.waits.empty());
  EXPECT_TRUE(queued.shells.empty());
  EXPECT_EQ(queued.events.size(), 1u) << "workspace events stay queued in the service";
}

TEST_F(SessionPumps, CommandPumpForwardsEveryQueuedCommandInOneTickInOrder) {
  std::deque<Cmd> queue{Cmd{Cmd::Attach{}}, Cmd{Cmd::Input{base::to_bytes("ls\r")}}, Cmd{Cmd::Resize{100, 30}},
                        Cmd{Cmd::Detach{}}, Cmd{Cmd::Close{}}};
  const std::vector<Cmd> sent(queue.begin(), queue.end());
  auto source = [&]() -> std::optional<Cmd> {
    if (queue.empty()) return std::nullopt;
    Cmd c = queue.front();
    queue.pop_front();
    return c;
  };
  std::vector<std::size_t> per_tick;
  std::vector<TerminalV2Control> first;
  TickSleeper recorder(2, [&](int tick) {
    auto got = received(channels->control_requests);
    if (tick == 1) first = std::move(got);
    else per_tick.push_back(got.size());
  });
  rt.block_on(gui_workspace_command_pump(channels, source, recorder));

  std::vector<TerminalV2Control> expected;
  for (const auto& c : sent) expected.push_back(TerminalV2Control{TerminalV2Control::GuiWorkspaceCommand{c}});
  EXPECT_EQ(first, expected);
  EXPECT_EQ(per_tick, std::vector<std::size_t>{0});
  EXPECT_EQ(recorder.waits, std::vector<runtime::Millis>(2, runtime::Millis{20}));
}

TEST_F(SessionPumps, CommandPumpEndsAtTheFirstCommandForAClosedChannel) {
  channels->close();
  int asked = 0;
  bool has_command = false;
  auto source = [&]() -> std::optional<Cmd> {
    ++asked;
    if (!has_command) return std::nullopt;
    return Cmd{Cmd::Input{base::to_bytes("x")}};
  };
  TickSleeper idle(3);
  rt.block_on(gui_workspace_command_pump(channels, source, idle));
  EXPECT_EQ(idle.waits.size(), 3u);

  has_command = true;
  asked = 0;
  TickSleeper busy(3);
  rt.block_on(gui_workspace_command_pump(channels, source, busy));
  EXPECT_TRUE(busy.waits.empty());
  EXPECT_EQ(asked, 1) << "the pump takes no further command once the output task has gone";
}

// The driver's entry point against a real service: a shell's start and output arrive on
// pty_events; once the output task has gone, the shell's exit ends the pump.
TEST_F(SessionPumps, EventPumpCarriesARealWorkspaceShellUntilTheOutputTaskHasGone) {
  using namespace std::chrono_literals;
  char tmpl[] = "/tmp/velomink-pump-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const auto dir = std::filesystem::canonical(tmpl);
  workspace::ServiceOptions options;
  options.shells = workspace::ShellOptions{"/bin/sh", 200ms};
  auto service = workspace::WorkspaceService::create(workspace::ProjectRoot(dir, "p1"), options);
  auto done = boost::asio::co_spawn(rt.new_strand(), workspace_event_pump(service, channels), boost::asio::use_future);

  auto shell = service->ensure_workspace_shell(80, 24);
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(service->shells().write_active(base::to_bytes("echo pump-$((3+4))\n")).has_value());
  bool started = false;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (text.find("pump-7") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    for (auto& e : received(channels->pty_events)) {
      const auto& event = std::get<PtyEvent::Shell>(e.value).event;
      if (const auto* s = std::get_if<ShellTransportEvent::Started>(&event.value)) {
        started = s->descriptor.shell_id == shell->shell_id;
      } else if (const auto* o = std::get_if<ShellTransportEvent::Output>(&event.value)) {
        EXPECT_TRUE(started) << "output before the shell's start";
        text.append(o->bytes.begin(), o->bytes.end());
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(text.find("pump-7"), std::string::npos) << text;

  channels->close();
  ASSERT_TRUE(service->close_workspace_shell().has_value());
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velomink::relay::session
