#include "relay/session/pumps.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/runtime/async.hpp"
#include "workspace/service/workspace_service.hpp"

namespace velomink::relay::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gui_bridge::GuiWorkspaceTerminalCommand;
using workspace::ShellTransportEvent;
using Cmd = GuiWorkspaceTerminalCommand;

ShellTransportEvent output(std::string id, std::string_view text) {
  return ShellTransportEvent{ShellTransportEvent::Output{std::move(id), base::to_bytes(text)}};
}

protocol::WorkspaceEventEnvelope workspace_event(std::uint64_t seq) {
  protocol::WorkspaceEventEnvelope e;
  e.project_id = "p";
  e.event_seq = seq;
  return e;
}

PtyEvent shell_item(std::string id, std::string_view text) {
  return PtyEvent{PtyEvent::Shell{output(std::move(id), text)}};
}
PtyEvent event_item(std::uint64_t seq) {
  return PtyEvent{PtyEvent::Plain{protocol::PlainMsg{workspace_event(seq)}}};
}

// The notifier a pump installed, rung from the test's thread as a real queue rings.
class Bell {
 public:
  void set(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }
  void ring() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      notify = notify_;
    }
    if (notify) notify();
  }
  bool installed() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(notify_);
  }

 private:
  std::mutex mutex_;
  std::function<void()> notify_;
};

// Queues the test fills from its own thread (without ringing: the test rings when it means to);
// counts the pump's drains. `between` runs inside a drain, after the shells' queue was taken
// and before the workspace events are.
struct FakeEvents {
  std::mutex mutex;
  std::vector<ShellTransportEvent> shells;
  std::vector<protocol::WorkspaceEventEnvelope> events;
  int drains = 0;
  std::function<void(int drain)> between;
  Bell bell;

  void add(ShellTransportEvent e) {
    std::lock_guard lock(mutex);
    shells.push_back(std::move(e));
  }
  void add(protocol::WorkspaceEventEnvelope e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  int drained() {
    std::lock_guard lock(mutex);
    return drains;
  }
  WorkspaceEventSource source() {
    return {[this] {
              std::vector<ShellTransportEvent> out;
              int drain = 0;
              {
                std::lock_guard lock(mutex);
                drain = ++drains;
                out = std::exchange(shells, {});
              }
              if (between) between(drain);
              return out;
            },
            [this] {
              std::lock_guard lock(mutex);
              return std::exchange(events, {});
            },
            [this](std::function<void()> notify) { bell.set(std::move(notify)); }};
  }
};

// GUI commands the test queues; counts the pump's takes.
struct FakeCommands {
  std::mutex mutex;
  std::deque<Cmd> queue;
  int takes = 0;
  Bell bell;

  void add(Cmd c) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(c));
  }
  int taken() {
    std::lock_guard lock(mutex);
    return takes;
  }
  GuiCommandSource source() {
    return {[this]() -> std::optional<Cmd> {
              std::lock_guard lock(mutex);
              ++takes;
              if (queue.empty()) return std::nullopt;
              Cmd c = std::move(queue.front());
              queue.pop_front();
              return c;
            },
            [this](std::function<void()> notify) { bell.set(std::move(notify)); }};
  }
};

// A pump on a strand of its own with a cancellation signal, as the driver runs it.
class Running {
 public:
  Running(runtime::Runtime& rt, runtime::Task<void> task) : strand_(rt.new_strand()) {
    done_ = asio::co_spawn(strand_, std::move(task),
                           asio::bind_cancellation_slot(signal_->slot(), asio::use_future));
  }
  ~Running() {
    if (ended(0ms)) return;
    abort();
    (void)ended(5s);
  }
  void abort() {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
  }
  bool ended(std::chrono::milliseconds within = 30s) {
    return done_.valid() && done_.wait_for(within) == std::future_status::ready;
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::cancellation_signal> signal_ =
      std::make_shared<asio::cancellation_signal>();
  std::future<void> done_;
};

bool comes_true(const std::function<bool()>& cond, std::chrono::milliseconds within = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Takes from the queue until `n` items have come (or 5 s pass).
template <class Channel, class Item>
std::vector<Item> take(Channel& channel, std::size_t n) {
  std::vector<Item> out;
  (void)comes_true([&] {
    while (out.size() < n && channel.try_receive([&](boost::system::error_code, Item item) {
      out.push_back(std::move(item));
    })) {
    }
    return out.size() >= n;
  });
  return out;
}

class SessionPumps : public ::testing::Test {
 protected:
  std::vector<PtyEvent> events(std::size_t n) {
    return take<PtyEvents, PtyEvent>(channels->pty_events, n);
  }
  std::vector<TerminalV2Control> controls(std::size_t n) {
    return take<ControlRequests, TerminalV2Control>(channels->control_requests, n);
  }
  // What has arrived after a quiet while.
  std::size_t events_after_quiet() {
    std::this_thread::sleep_for(150ms);
    std::size_t n = 0;
    while (channels->pty_events.try_receive([](boost::system::error_code, PtyEvent) {})) ++n;
    return n;
  }

  runtime::Runtime rt{2, 1};
  std::shared_ptr<SessionChannels> channels = make_session_channels(rt.io().get_executor());
};

TEST_F(SessionPumps, EventPumpSendsShellEventsBeforeWorkspaceEventsOnEachWakeAndSleepsWhenIdle) {
  FakeEvents fake;
  fake.add(workspace_event(1));
  fake.add(output("shell-1", "a"));
  fake.add(output("shell-1", "b"));
  Running pump(rt, workspace_event_pump(fake.source(), channels));

  // What was queued before the start goes at once.
  EXPECT_EQ(events(3), (std::vector<PtyEvent>{shell_item("shell-1", "a"),
                                              shell_item("shell-1", "b"), event_item(1)}));
  ASSERT_TRUE(fake.bell.installed());

  // Idle, it never wakes: no tick drains an empty queue.
  EXPECT_EQ(events_after_quiet(), 0u);
  EXPECT_EQ(fake.drained(), 1);

  // One ring wakes it: the shell's output goes before the workspace event queued earlier.
  fake.add(workspace_event(2));
  fake.add(output("shell-2", "c"));
  // That the ring, not some later tick, woke it shows in the count of drains: one for the start,
  // one for the ring, none for idle wakes.
  fake.bell.ring();
  EXPECT_EQ(events(2), (std::vector<PtyEvent>{shell_item("shell-2", "c"), event_item(2)}));
  EXPECT_EQ(fake.drained(), 2);
  EXPECT_FALSE(pump.ended(0ms));
}

// A ring that comes while the pump drains (after it has taken a queue, before it parks) must
// bring it round once more, and rings from another thread at full speed must lose nothing.
TEST_F(SessionPumps, EventPumpLosesNoRingThatRacesItsDrain) {
  FakeEvents fake;
  fake.add(output("shell-1", "a"));
  fake.between = [&](int drain) {
    if (drain != 1) return;
    fake.add(output("shell-1", "late"));  // behind the drain of the shells' queue
    fake.bell.ring();
  };
  Running pump(rt, workspace_event_pump(fake.source(), channels));
  EXPECT_EQ(events(2),
            (std::vector<PtyEvent>{shell_item("shell-1", "a"), shell_item("shell-1", "late")}));
  EXPECT_EQ(fake.drained(), 2);
  EXPECT_EQ(events_after_quiet(), 0u);

  // A ring while the pump waits for room on a full pty_events (not parked for a ring).
  for (std::size_t i = 0; i < kPtyEventsCapacity; ++i)
    ASSERT_TRUE(channels->pty_events.try_send({}, event_item(i)));
  fake.add(output("shell-1", "blocked"));
  fake.bell.ring();
  ASSERT_TRUE(comes_true([&] { return fake.drained() == 3; }));
  std::this_thread::sleep_for(20ms);
  fake.add(output("shell-1", "behind"));
  fake.bell.ring();
  std::this_thread::sleep_for(20ms);
  const auto behind_full = events(kPtyEventsCapacity + 2);
  ASSERT_EQ(behind_full.size(), kPtyEventsCapacity + 2);
  EXPECT_EQ(behind_full[kPtyEventsCapacity], shell_item("shell-1", "blocked"));
  EXPECT_EQ(behind_full[kPtyEventsCapacity + 1], shell_item("shell-1", "behind"));

  // More than pty_events holds, each rung on its own: the pump also waits for room meanwhile.
  constexpr int kEvents = 3000;
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) {
      fake.add(output("shell-1", std::to_string(i)));
      fake.bell.ring();
    }
  });
  const auto got = events(kEvents);
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(got[i], shell_item("shell-1", std::to_string(i))) << i;
  EXPECT_EQ(events_after_quiet(), 0u);
}

TEST_F(SessionPumps, EventPumpEndsOnlyWhenItHasSomethingForAClosedChannel) {
  FakeEvents fake;
  channels->close();
  Running pump(rt, workspace_event_pump(fake.source(), channels));
  // Idle, the pump keeps waiting...
  EXPECT_FALSE(pump.ended(100ms));

  // ...and the first wake with an event ends it, dropping what it drained.
  fake.add(output("shell-1", "a"));
  fake.add(output("shell-1", "b"));
  fake.add(workspace_event(1));
  fake.bell.ring();
  EXPECT_TRUE(pump.ended());
  std::lock_guard lock(fake.mutex);
  EXPECT_TRUE(fake.shells.empty());
  EXPECT_EQ(fake.events.size(), 1u) << "workspace events stay queued in the service";
}

// An abort ends the pump whether it waits for a ring or for room on pty_events; a ring that
// comes after it has ended (as a shell's reader may ring) does nothing.
TEST_F(SessionPumps, EventPumpEndsAtAnAbortWhileWaitingForARingOrForRoom) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "waiting for room" : "waiting for a ring");
    auto own = make_session_channels(rt.io().get_executor());
    FakeEvents fake;
    std::optional<Running> pump;
    pump.emplace(rt, workspace_event_pump(fake.source(), own));
    ASSERT_TRUE(comes_true([&] { return fake.drained() == 1; }));
    if (full) {
      for (std::size_t i = 0; i < kPtyEventsCapacity; ++i)
        ASSERT_TRUE(own->pty_events.try_send({}, event_item(i)));
      fake.add(output("shell-1", "stuck"));
      fake.bell.ring();
      ASSERT_TRUE(comes_true([&] { return fake.drained() == 2; }));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(pump->ended(0ms));
    pump->abort();
    EXPECT_TRUE(pump->ended());
    pump.reset();
    fake.bell.ring();
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(SessionPumps, CommandPumpForwardsEveryQueuedCommandInOrderAndSleepsWhenIdle) {
  FakeCommands fake;
  const std::vector<Cmd> first{Cmd{Cmd::Attach{}}, Cmd{Cmd::Input{base::to_bytes("ls\r")}},
                               Cmd{Cmd::Resize{100, 30}}, Cmd{Cmd::Detach{}}, Cmd{Cmd::Close{}}};
  for (const auto& c : first) fake.add(c);
  Running pump(rt, gui_workspace_command_pump(channels, fake.source()));
  auto as_controls = [](const std::vector<Cmd>& cmds) {
    std::vector<TerminalV2Control> out;
    for (const auto& c : cmds)
      out.push_back(TerminalV2Control{TerminalV2Control::GuiWorkspaceCommand{c}});
    return out;
  };
  EXPECT_EQ(controls(first.size()), as_controls(first));

  // One take more finds the source empty; after it the pump sleeps until a ring.
  ASSERT_TRUE(comes_true([&] { return fake.taken() == static_cast<int>(first.size()) + 1; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fake.taken(), static_cast<int>(first.size()) + 1) << "no take without a ring";

  // Commands queued while it sleeps, one ring for two of them, one ring racing the take.
  const std::vector<Cmd> later{Cmd{Cmd::Input{base::to_bytes("pwd\r")}}, Cmd{Cmd::Resize{80, 24}},
                               Cmd{Cmd::Input{base::to_bytes("x")}}};
  fake.add(later[0]);
  fake.add(later[1]);
  fake.bell.ring();
  fake.add(later[2]);
  fake.bell.ring();
  EXPECT_EQ(controls(later.size()), as_controls(later));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(
      channels->control_requests.try_receive([](boost::system::error_code, TerminalV2Control) {}));
}

TEST_F(SessionPumps, CommandPumpEndsAtTheFirstCommandForAClosedChannelOrAtAnAbort) {
  {
    FakeCommands fake;
    channels->close();
    Running pump(rt, gui_workspace_command_pump(channels, fake.source()));
    EXPECT_FALSE(pump.ended(100ms));
    fake.add(Cmd{Cmd::Input{base::to_bytes("x")}});
    fake.add(Cmd{Cmd::Input{base::to_bytes("y")}});
    fake.bell.ring();
    EXPECT_TRUE(pump.ended());
    EXPECT_EQ(fake.taken(), 2) << "the pump takes no further command once the output task has gone";
  }
  {
    FakeCommands fake;
    auto own = make_session_channels(rt.io().get_executor());
    std::optional<Running> pump;
    pump.emplace(rt, gui_workspace_command_pump(own, fake.source()));
    ASSERT_TRUE(comes_true([&] { return fake.taken() == 1; }));
    pump->abort();
    EXPECT_TRUE(pump->ended());
    pump.reset();
    fake.bell.ring();
  }
}

// The driver's entry point against a real service: a shell's start and output, and an event
// queued from another thread, arrive on pty_events without any polling; once the output task
// has gone, the shell's exit ends the pump.
TEST_F(SessionPumps, EventPumpCarriesARealWorkspaceServiceUntilTheOutputTaskHasGone) {
  char tmpl[] = "/tmp/velomink-pump-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const auto dir = std::filesystem::canonical(tmpl);
  workspace::ServiceOptions options;
  options.shells = workspace::ShellOptions{"/bin/sh", 200ms};
  auto service = workspace::WorkspaceService::create(workspace::ProjectRoot(dir, "p1"), options);
  std::optional<Running> pump;
  pump.emplace(rt, workspace_event_pump(service, channels));

  auto shell = service->ensure_workspace_shell(80, 24);
  ASSERT_TRUE(shell.has_value());
  ASSERT_TRUE(service->shells().write_active(base::to_bytes("echo pump-$((3+4))\n")).has_value());
  bool started = false;
  std::string text;
  const bool echoed = comes_true([&] {
    for (auto& e : events(1)) {
      const auto& event = std::get<PtyEvent::Shell>(e.value).event;
      if (const auto* s = std::get_if<ShellTransportEvent::Started>(&event.value)) {
        started = s->descriptor.shell_id == shell->shell_id;
      } else if (const auto* o = std::get_if<ShellTransportEvent::Output>(&event.value)) {
        EXPECT_TRUE(started) << "output before the shell's start";
        text.append(o->bytes.begin(), o->bytes.end());
      }
    }
    return text.find("pump-7") != std::string::npos;
  });
  ASSERT_TRUE(echoed) << text;

  std::thread([&] {
    service->push_event({protocol::WorkspaceEvent::GitStatusChanged{"f"}});
  }).join();
  std::optional<PtyEvent> plain;
  const bool queued = comes_true([&] {
    for (auto& e : events(1))
      if (std::holds_alternative<PtyEvent::Plain>(e.value)) plain = std::move(e);
    return plain.has_value();
  });
  ASSERT_TRUE(queued);
  const auto* envelope =
      std::get<PtyEvent::Plain>(plain->value).msg.get_if<protocol::WorkspaceEventEnvelope>();
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->event_seq, 1u);

  channels->close();
  ASSERT_TRUE(service->close_workspace_shell().has_value());
  EXPECT_TRUE(pump->ended());
  pump.reset();
  service.reset();  // the shells' notifier goes with the service, after the pump
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace velomink::relay::session
