#include "gui_bridge/workspace_terminal_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "gui_bridge/env.hpp"
#include "gui_bridge/recorded_pauses.hpp"
#include "support/gui_host_double.hpp"
#include "support/scoped_env.hpp"

namespace velomink::gui_bridge {
namespace {

using namespace std::chrono_literals;
using test::kHang;
using test::RecordedPauses;
using test_support::GuiHostDouble;
using test_support::HostConnection;
using test_support::ScopedEnv;
using C = GuiWorkspaceTerminalCommand;
using E = GuiWorkspaceTerminalEvent;

// Heartbeats are pushed far out unless a test is about them.
const LinkTiming kQuiet{.connect_timeout = 200ms,
                        .retry_pause = 10ms,
                        .heartbeat_interval = 60s,
                        .receive_timeout = 60s};

E output(std::string id, std::string_view text) {
  return E{E::Output{std::move(id), base::to_bytes(text)}};
}

// Polls for a command for at most `timeout`.
template <class Recv>
std::optional<C> wait_command(Recv&& recv, std::chrono::milliseconds timeout = kHang) {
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
    return rung.wait_for(lock, kHang, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable rung;
  int count = 0;
};

struct Linked {
  explicit Linked(LinkTiming timing = kQuiet, std::function<void()> on_command = {})
      : link(host.socket_address(), "tok", timing, std::move(on_command)),
        conn(host.accept(kHang)) {
    EXPECT_TRUE(conn);
    if (conn) {
      EXPECT_EQ(conn->read_event("tok", kHang), E{E::Ready{}});
    }
  }
  std::optional<C> command(std::chrono::milliseconds timeout = kHang) {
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
  EXPECT_EQ(l.conn->read_line(kHang),
            "{\"token\":\"tok\",\"message\":{\"direction\":\"event\",\"payload\":{\"kind\":"
            "\"started\",\"shell_id\":\"s1\"}}}\n");
  EXPECT_EQ(l.conn->read_event("tok", kHang), output("s1", "hello"));
  EXPECT_EQ(l.conn->read_event("tok", kHang), (E{E::Exit{"s1", 3}}));

  ASSERT_TRUE(l.conn->send_command("tok", C{C::Attach{}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Input{base::to_bytes("pwd\r")}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Resize{100, 30}}));
  EXPECT_EQ(l.command(), C{C::Attach{}});
  EXPECT_EQ(l.command(), C{C::Input{base::to_bytes("pwd\r")}});
  EXPECT_EQ(l.command(), (C{C::Resize{100, 30}}));
  EXPECT_FALSE(l.link.try_recv());
}

// A taker can sleep until the notifier rings: by each ring its command can be taken, and
// event lines ring nothing. The taker here takes one command at each ring, from the ringing
// thread, so a ring that came too early or for an event line takes nothing.
TEST(GuiWorkspaceTerminalLink, EachQueuedCommandRingsTheNotifierOnceItCanBeTaken) {
  std::atomic<WorkspaceTerminalLink*> taker{nullptr};
  std::vector<std::optional<C>> taken;
  Rings rings;
  const auto ring = rings.notifier();
  Linked l(kQuiet, [&] {
    {
      std::lock_guard lock(rings.mutex);
      taken.push_back(taker.load()->try_recv());
    }
    ring();
  });
  ASSERT_TRUE(l.conn);
  taker = &l.link;  // nothing rings before the first command is sent
  ASSERT_TRUE(
      l.conn->write("{\"token\":\"tok\",\"message\":{\"direction\":\"event\",\"payload\":"
                    "{\"kind\":\"started\",\"shell_id\":\"s1\"}}}\n"));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Attach{}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Input{base::to_bytes("pwd\r")}}));
  ASSERT_TRUE(l.conn->send_command("tok", C{C::Detach{}}));
  ASSERT_TRUE(rings.wait_for(3));
  {
    std::lock_guard lock(rings.mutex);
    EXPECT_EQ(taken, (std::vector<std::optional<C>>{
                         C{C::Attach{}}, C{C::Input{base::to_bytes("pwd\r")}}, C{C::Detach{}}}));
  }
  EXPECT_FALSE(l.link.try_recv());
}

// A heartbeat goes out after a quiet interval, and an event starts the interval again: a
// heartbeat read sooner than the interval after the event before it was published is one the
// link sent while busy. (A machine that stalls the test for longer only makes a heartbeat
// between events legitimate.)
TEST(GuiWorkspaceTerminalLink, HeartbeatOnlyWhenIdle) {
  LinkTiming timing = kQuiet;
  timing.heartbeat_interval = 150ms;
  auto last_published = std::chrono::steady_clock::now();
  Linked l(timing);
  ASSERT_TRUE(l.conn);
  EXPECT_EQ(l.conn->read_event("tok", kHang), E{E::Heartbeat{}});
  // Events every 20 ms keep the link busy for far longer than the interval.
  for (int i = 0; i < 20; ++i) {
    const auto published = std::chrono::steady_clock::now();
    l.link.publish(output("s", std::to_string(i)));
    auto e = l.conn->read_event("tok", kHang);
    while (e == E{E::Heartbeat{}}) {
      EXPECT_GE(std::chrono::steady_clock::now() - last_published, timing.heartbeat_interval)
          << "a heartbeat while busy, before event " << i;
      e = l.conn->read_event("tok", kHang);
    }
    EXPECT_EQ(e, output("s", std::to_string(i)));
    last_published = published;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(l.conn->read_event("tok", kHang), E{E::Heartbeat{}});
}

TEST(GuiWorkspaceTerminalLink, FailedSendIsResentAfterTheReadyLineOfANewConnection) {
  Linked l;
  ASSERT_TRUE(l.conn);
  l.conn->abort();
  std::this_thread::sleep_for(50ms);  // let the reset reach the link's socket
  l.link.publish(output("s", "again"));
  auto second = l.host.accept(kHang);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->read_event("tok", kHang), E{E::Ready{}});
  EXPECT_EQ(second->read_event("tok", kHang), output("s", "again"));
  // The new connection has its own reader.
  ASSERT_TRUE(second->send_command("tok", C{C::Close{}}));
  EXPECT_EQ(l.command(), C{C::Close{}});
}

TEST(GuiWorkspaceTerminalLink, AbsentHostGetsTheFirst64EventsOnceListening) {
  GuiHostDouble host;
  host.stop_listening();
  RecordedPauses pauses;
  LinkTiming timing = kQuiet;
  timing.pause = pauses.port();
  WorkspaceTerminalLink link(host.socket_address(), "tok", timing);
  for (int i = 0; i < 100; ++i) link.publish(output("s", std::to_string(i)));
  ASSERT_TRUE(pauses.wait_for(2));  // refused attempts meanwhile
  host.listen_again();
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_event("tok", kHang), E{E::Ready{}});
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(conn->read_event("tok", kHang), output("s", std::to_string(i)));
  }
  // Published now, it comes next: the 36 events beyond the queue were dropped.
  link.publish(output("s", "after"));
  EXPECT_EQ(conn->read_event("tok", kHang), output("s", "after"));
}

TEST(GuiWorkspaceTerminalLink, HostThatNeverReadsCostsDroppedEventsNotAStall) {
  GuiHostDouble host(4096);
  std::unique_ptr<HostConnection> conn;
  constexpr int kPublished = 400;
  {
    WorkspaceTerminalLink link(host.socket_address(), "tok", kQuiet);
    conn = host.accept(kHang);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->read_event("tok", kHang), E{E::Ready{}});
    const std::string chunk(32 * 1024, 'x');
    // Far more than the socket buffers hold: the writer ends up waiting in a send, publishing
    // neither waits nor keeps more than 64 events.
    for (int i = 0; i < kPublished; ++i) link.publish(output(std::to_string(i), chunk));
    // The host reads again: what arrives is in the order of publication, the 64 queued events
    // at least and far from all of them. Once 64 have come, an end mark is published after
    // each (dropped while the queue is full): every numbered event that was kept comes before
    // the first mark that arrives.
    int received = 0;
    int last = -1;
    for (;;) {
      const auto e = conn->read_event("tok", kHang);
      ASSERT_TRUE(e) << "no end mark after " << received << " events";
      const auto* o = std::get_if<E::Output>(&e->value);
      ASSERT_TRUE(o);
      if (o->shell_id == "end") break;
      const int index = std::stoi(o->shell_id);
      ASSERT_GT(index, last);
      last = index;
      ++received;
      if (received >= 64) link.publish(output("end", ""));
    }
    EXPECT_GE(received, 64);
    EXPECT_LT(received, kPublished / 2);
  }
  // The link stopped and joined its threads even though events were left unsent.
}

// After a refused connect the next attempt follows the pause (100 ms by default), and every
// pause is that one: no back-off grows. Once the host listens, the attempt after the pause
// under way connects.
TEST(GuiWorkspaceTerminalLink, RefusedConnectIsRetriedAfterTheShortPause) {
  GuiHostDouble host;
  host.stop_listening();
  RecordedPauses pauses;
  LinkTiming timing;
  timing.heartbeat_interval = 60s;
  timing.pause = pauses.port();
  WorkspaceTerminalLink link(host.socket_address(), "tok", timing);
  link.publish(output("s", "queued"));
  ASSERT_TRUE(pauses.wait_for(3));  // a few refused attempts
  host.listen_again();
  const std::size_t refused = pauses.asked().size();
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_event("tok", kHang), E{E::Ready{}});
  EXPECT_EQ(conn->read_event("tok", kHang), output("s", "queued"));
  const auto asked = pauses.asked();
  // At most the attempt that was already under way when the host listened was refused.
  EXPECT_LE(asked.size(), refused + 1);
  EXPECT_EQ(asked, std::vector(asked.size(), LinkTiming{}.retry_pause)) << "no growing back-off";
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
  EXPECT_EQ(l.conn->read_event("tok", kHang), E{E::Started{"s"}});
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
  // own, here a complete command. A reader kept off the processor for the whole pause takes
  // both halves as one line that does not decode: then the next round shows it. Without the
  // discard no round ever gives the command.
  std::optional<C> got;
  for (int round = 0; round < 5 && !got; ++round) {
    ASSERT_TRUE(l.conn->write(R"({"token":"tok","message":{"direction")"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(l.conn->send_command("tok", C{C::Close{}}));
    got = l.command(1000ms);
  }
  EXPECT_EQ(got, C{C::Close{}});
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
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->read_event("tok", kHang), E{E::Ready{}});
  EXPECT_EQ(conn->read_non_heartbeat("tok", kHang), E{E::Started{"first"}});
  // Once started the environment is not looked at again.
  publish_gui_workspace_terminal_event(E{E::Started{"second"}});
  EXPECT_EQ(conn->read_non_heartbeat("tok", kHang), E{E::Started{"second"}});
  ASSERT_TRUE(conn->send_command("tok", C{C::Close{}}));
  ASSERT_TRUE(rings.wait_for(1));
  EXPECT_EQ(try_recv_gui_workspace_terminal_command(), C{C::Close{}});
}

}  // namespace
}  // namespace velomink::gui_bridge
