#include "gui_bridge/workspace_terminal_link.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "gui_bridge/env.hpp"
#include "support/gui_host_double.hpp"
#include "support/scoped_env.hpp"

namespace velomink::gui_bridge {
namespace {

using namespace std::chrono_literals;
using test_support::GuiHostDouble;
using test_support::HostConnection;
using test_support::ScopedEnv;
using C = GuiWorkspaceTerminalCommand;
using E = GuiWorkspaceTerminalEvent;

// Heartbeats are pushed far out unless a test is about them.
constexpr LinkTiming kQuiet{.connect_timeout = 200ms,
                            .retry_pause = 10ms,
                            .heartbeat_interval = 60s,
                            .receive_timeout = 60s};

E output(std::string id, std::string_view text) {
  return E{E::Output{std::move(id), base::to_bytes(text)}};
}

// Polls for a command for at most `timeout`.
template <class Recv>
std::optional<C> wait_command(Recv&& recv, std::chrono::milliseconds timeout = 2000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto c = recv()) return c;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// Counts a command notifier's rings.
struct Rings {
  std::function<void()> notifier() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      rung.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    return rung.wait_for(lock, 2s, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable rung;
  int count = 0;
};

struct Linked {
  explicit Linked(LinkTiming timing = kQuiet, std::function<void()> on_command = {})
      : link(host.socket_address(), "tok", timing, std::move(on_command)), conn(host.accept()) {
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_EQ(conn->read_event("tok"), E{E::Ready{}});
    }
  }
  std::optional<C> command(std::chrono::milliseconds timeout = 2000ms) {
    return wait_command([&] { return link.try_recv(); }, timeout);
  }
  GuiHostDouble host;
  WorkspaceTerminalLink link;
  std::unique_ptr<HostConnection> conn;
};

TEST(GuiWorkspaceTerminalLink, ReadyLineThenEventsInOrderAndCommandsBack) {
  Linked l;
  ASSERT_TRUE(l.conn);
  l.link.publish(E{E::Started{"s1"}});
  l.link.publish(output("s1", "hello"));
  l.link.publish(E{E::Exit{"s1", 3}});
  EXPECT_EQ(l.conn->read_line(),
            "{\"token\":\"tok\",\"message\":{\"direction\":\"event\",\"payload\":{\"kind\":"
            "\"started\",\"shell_id\":\"s1\"}}}\n");
  EXPECT_EQ(l.conn->read_event("tok"), output("s1", "hello"));
  EXPECT_EQ(l.conn->read_event("tok"), (E{E::Exit{"s1", 3}}));

  ASSERT_TRUE(l.conn->send_command("tok", C{C::Attach{}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Input{base::to_bytes("pwd\r")}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Resize{100, 30}}));
  EXPECT_EQ(l.command(), C{C::Attach{}});
  EXPECT_EQ(l.command(), C{C::Input{base::to_bytes("pwd\r")}});
  EXPECT_EQ(l.command(), (C{C::Resize{100, 30}}));
  EXPECT_FALSE(l.link.try_recv());
}

// A taker can sleep until the notifier rings: by each ring its command can be taken, and
// event lines ring nothing.
TEST(GuiWorkspaceTerminalLink, EachQueuedCommandRingsTheNotifierOnceItCanBeTaken) {
  Rings rings;
  Linked l(kQuiet, rings.notifier());
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(
      l.conn->write("{\"token\":\"tok\",\"message\":{\"direction\":\"event\",\"payload\":"
                    "{\"kind\":\"started\",\"shell_id\":\"s1\"}}}\n"));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Attach{}}));
  ASSERT_TRUE(rings.wait_for(1));
  EXPECT_EQ(l.link.try_recv(), C{C::Attach{}});
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Input{base::to_bytes("pwd\r")}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Detach{}}));
  ASSERT_TRUE(rings.wait_for(3));
  EXPECT_EQ(l.link.try_recv(), C{C::Input{base::to_bytes("pwd\r")}});
  EXPECT_EQ(l.link.try_recv(), C{C::Detach{}});
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(rings.mutex);
  EXPECT_EQ(rings.count, 3);
}

TEST(GuiWorkspaceTerminalLink, HeartbeatOnlyWhenIdle) {
  LinkTiming timing = kQuiet;
  timing.heartbeat_interval = 150ms;
  Linked l(timing);
  ASSERT_TRUE(l.conn);
  EXPECT_EQ(l.conn->read_event("tok", 1000ms), E{E::Heartbeat{}});
  // Events every 20 ms keep the link busy: no heartbeat between them.
  for (int i = 0; i < 10; ++i) {
    l.link.publish(output("s", std::to_string(i)));
    EXPECT_EQ(l.conn->read_event("tok", 1000ms), output("s", std::to_string(i)));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(l.conn->read_event("tok", 1000ms), E{E::Heartbeat{}});
}

TEST(GuiWorkspaceTerminalLink, FailedSendIsResentAfterTheReadyLineOfANewConnection) {
  Linked l;
  ASSERT_TRUE(l.conn);
  l.conn->abort();
  std::this_thread::sleep_for(50ms);  // let the reset reach the link's socket
  l.link.publish(output("s", "again"));
  auto second = l.host.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_event("tok"), E{E::Ready{}});
  EXPECT_EQ(second->read_event("tok"), output("s", "again"));
  // The new connection has its own reader.
  ASSERT_TRUE(second->send_command("tok", C{C::Close{}}));
  EXPECT_EQ(l.command(), C{C::Close{}});
}

TEST(GuiWorkspaceTerminalLink, AbsentHostGetsTheFirst64EventsOnceListening) {
  GuiHostDouble host;
  host.stop_listening();
  WorkspaceTerminalLink link(host.socket_address(), "tok", kQuiet);
  for (int i = 0; i < 100; ++i) link.publish(output("s", std::to_string(i)));
  std::this_thread::sleep_for(30ms);  // refused attempts meanwhile
  host.listen_again();
  auto conn = host.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_event("tok"), E{E::Ready{}});
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(conn->read_event("tok"), output("s", std::to_string(i)));
  }
  EXPECT_FALSE(conn->read_line(100ms));
}

TEST(GuiWorkspaceTerminalLink, HostThatNeverReadsCostsDroppedEventsNotAStall) {
  GuiHostDouble host(4096);
  std::unique_ptr<HostConnection> conn;
  constexpr int kPublished = 400;
  {
    WorkspaceTerminalLink link(host.socket_address(), "tok", kQuiet);
    conn = host.accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->read_event("tok"), E{E::Ready{}});
    const std::string chunk(32 * 1024, 'x');
    // Far more than the socket buffers hold: the writer ends up waiting in a send, publishing
    // neither waits nor keeps more than 64 events.
    for (int i = 0; i < kPublished; ++i) link.publish(output(std::to_string(i), chunk));
    std::this_thread::sleep_for(100ms);
    // The host reads again: what arrives is in the order of publication, the 64 queued events
    // at least and far from all of them.
    int received = 0;
    int last = -1;
    while (auto e = conn->read_event("tok", 500ms)) {
      const auto* o = std::get_if<E::Output>(&e->value);
      ASSERT_TRUE(o);
      const int index = std::stoi(o->shell_id);
      ASSERT_GT(index, last);
      last = index;
      ++received;
    }
    EXPECT_GE(received, 64);
    EXPECT_LT(received, kPublished / 2);
  }
  // The link stopped and joined its threads even though events were left unsent.
}

// After a refused connect the next attempt follows within the pause (100 ms by default).
TEST(GuiWorkspaceTerminalLink, RefusedConnectIsRetriedAfterTheShortPause) {
  GuiHostDouble host;
  host.stop_listening();
  LinkTiming timing;
  timing.heartbeat_interval = 60s;
  WorkspaceTerminalLink link(host.socket_address(), "tok", timing);
  link.publish(output("s", "queued"));
  std::this_thread::sleep_for(250ms);  // a few refused attempts
  host.listen_again();
  const auto listening = std::chrono::steady_clock::now();
  auto conn = host.accept(2000ms);
  ASSERT_TRUE(conn);
  EXPECT_LT(std::chrono::steady_clock::now() - listening, 600ms) << "no growing back-off";
  EXPECT_EQ(conn->read_event("tok"), E{E::Ready{}});
  EXPECT_EQ(conn->read_event("tok"), output("s", "queued"));
}

// A reader that has ended takes no more commands on its connection.
void expect_reader_ended(Linked& l) {
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Detach{}}));
  EXPECT_FALSE(l.command(200ms));
}

TEST(GuiWorkspaceTerminalLink, WrongTokenEndsTheReaderButEventsGoOn) {
  Linked l;
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Attach{}}));
  ASSERT_TRUE(l.conn->send_command("tokk", C{C::Close{}}));
  ASSERT_TRUE(l.conn->send_command("to", C{C::Close{}}));
  EXPECT_EQ(l.command(), C{C::Attach{}});
  expect_reader_ended(l);
  l.link.publish(E{E::Started{"s"}});
  EXPECT_EQ(l.conn->read_event("tok"), E{E::Started{"s"}});
}

std::string padded_command_line(std::size_t total) {
  const std::string head =
      R"({"token":"tok","message":{"direction":"command","payload":{"kind":"resize","cols":7,"rows":8,"pad":")";
  const std::string tail = "\"}}}\n";
  return head + std::string(total - head.size() - tail.size(), 'p') + tail;
}

TEST(GuiWorkspaceTerminalLink, LinesUpTo524288BytesAreTakenLongerOnesEndTheReader) {
  Linked l;
  ASSERT_TRUE(l.conn);
  const auto exact = padded_command_line(kMaxReceivedLine);
  ASSERT_EQ(exact.size(), 524'288u);
  ASSERT_TRUE(l.conn->write(exact));
  EXPECT_EQ(l.command(), (C{C::Resize{7, 8}}));
  ASSERT_TRUE(l.conn->write(padded_command_line(kMaxReceivedLine + 1)));
  expect_reader_ended(l);
}

TEST(GuiWorkspaceTerminalLink, InvalidUtf8EndsTheReader) {
  Linked l;
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->write("{\"token\":\"tok\",\"x\":\"\xC0\xAF\"}\n"));
  expect_reader_ended(l);
}

TEST(GuiWorkspaceTerminalLink, UndecodableAndEventLinesAreSkipped) {
  Linked l;
  ASSERT_TRUE(l.conn);
  ASSERT_TRUE(l.conn->write("not json\n"));
  ASSERT_TRUE(l.conn->write("\n"));
  ASSERT_TRUE(l.conn->write(
      R"({"token":"tok","token":"tok","message":{"direction":"command","payload":{"kind":"close"}}})"
      "\n"));
  ASSERT_TRUE(l.conn->write(
      R"({"token":"tok","message":{"direction":"command","payload":{"kind":"explode"}}})"
      "\n"));
  const auto event_line = encode_gui_workspace_terminal_line("tok", {E{E::Heartbeat{}}}).value();
  ASSERT_TRUE(l.conn->write(event_line));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Attach{}}));
  EXPECT_EQ(l.command(), C{C::Attach{}});
  EXPECT_FALSE(l.link.try_recv());
}

TEST(GuiWorkspaceTerminalLink, LastLineWithoutLineFeedBeforeCloseIsTaken) {
  Linked l;
  ASSERT_TRUE(l.conn);
  auto line = encode_gui_workspace_terminal_line("tok", {C{C::Resize{5, 6}}}).value();
  line.pop_back();
  ASSERT_TRUE(l.conn->write(line));
  l.conn->close();
  EXPECT_EQ(l.command(), (C{C::Resize{5, 6}}));
}

TEST(GuiWorkspaceTerminalLink, PauseInsideALineDiscardsWhatCameBefore) {
  LinkTiming timing = kQuiet;
  timing.receive_timeout = 100ms;
  Linked l(timing);
  ASSERT_TRUE(l.conn);
  // The first half alone would never decode; after the pause the second half is a line of its
  // own, here a complete command.
  ASSERT_TRUE(l.conn->write(R"({"token":"tok","message":{"direction")"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Close{}}));
  EXPECT_EQ(l.command(), C{C::Close{}});
}

// The process-wide link stays off while the environment is unusable, then starts on the
// first publication that finds it usable; that event is the first after the ready line.
TEST(GuiWorkspaceTerminalProcessLink, StartsOnlyWithUsableEnvironment) {
  // The process-wide link starts once per process and is never torn down.
  static bool started_before = false;
  if (std::exchange(started_before, true)) GTEST_SKIP() << "link already started in this process";
  GuiHostDouble host;
  // Installed before the link starts, it holds for the link started later.
  static Rings rings;  // the link may ring for the rest of the process
  set_gui_workspace_terminal_command_notifier(rings.notifier());
  {
    ScopedEnv a(kWorkspaceTerminalAddrVar, "localhost:" + std::to_string(host.port())),
        t(kWorkspaceTerminalTokenVar, "tok");
    publish_gui_workspace_terminal_event(E{E::Started{"lost"}});
  }
  {
    ScopedEnv a(kWorkspaceTerminalAddrVar, host.address()), t(kWorkspaceTerminalTokenVar, "");
    publish_gui_workspace_terminal_event(E{E::Started{"lost"}});
  }
  EXPECT_FALSE(try_recv_gui_workspace_terminal_command());
  EXPECT_FALSE(host.accept(150ms));

  {
    ScopedEnv a(kWorkspaceTerminalAddrVar, host.address()), t(kWorkspaceTerminalTokenVar, "tok");
    publish_gui_workspace_terminal_event(E{E::Started{"first"}});
  }
  auto conn = host.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_event("tok"), E{E::Ready{}});
  EXPECT_EQ(conn->read_non_heartbeat("tok"), E{E::Started{"first"}});
  // Once started the environment is not looked at again.
  publish_gui_workspace_terminal_event(E{E::Started{"second"}});
  EXPECT_EQ(conn->read_non_heartbeat("tok"), E{E::Started{"second"}});
  ASSERT_TRUE(conn->send_command("tok", C{C::Close{}}));
  ASSERT_TRUE(rings.wait_for(1));
  EXPECT_EQ(try_recv_gui_workspace_terminal_command(), C{C::Close{}});
}

}  // namespace
}  // namespace velomink::gui_bridge
