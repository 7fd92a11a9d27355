// A GUI host that closes a link's connection loses nothing: the next report or event goes out
// on a new connection, and what was written into a connection that then failed before the host
// had taken it is written again on the next.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gui_bridge/recorded_pauses.hpp"
#include "gui_bridge/relay_state.hpp"
#include "gui_bridge/workspace_terminal_link.hpp"
#include "support/gui_host_double.hpp"

namespace velomink::gui_bridge {
namespace {

using namespace std::chrono_literals;
using test::kHang;
using test_support::GuiHostDouble;
using Ev = GuiWorkspaceTerminalEvent;

const LinkTiming kReconnectTiming{.connect_timeout = 200ms,
                                  .retry_pause = 10ms,
                                  .heartbeat_interval = 60s,
                                  .receive_timeout = 60s};

Ev output_event(std::string_view text) {
  return Ev{Ev::Output{"s", base::to_bytes(text)}};
}

std::string text_of(const Ev& e) {
  const auto* o = std::get_if<Ev::Output>(&e.value);
  return o ? std::string(o->bytes.begin(), o->bytes.end()) : std::string("<not output>");
}

TEST(GuiLinkReconnect, ReportAfterTheHostClosedArrivesOnTheNextConnection) {
  GuiHostDouble host;
  RelayStateReporter reporter(host.socket_address(), "tok", kReconnectTiming);
  reporter.publish(GuiRelayStateKind::paired);
  auto first = host.accept(kHang);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->read_relay_state("tok", kHang));
  first->close();
  std::this_thread::sleep_for(50ms);  // the close has reached the reporter's socket

  reporter.publish(GuiRelayStateKind::wait);  // once
  auto second = host.accept(kHang);
  ASSERT_TRUE(second) << "the report after the close is not written into the closed connection";
  const auto state = second->read_relay_state("tok", kHang);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, GuiRelayStateKind::wait);
  EXPECT_EQ(state->revision, 2u);
}

TEST(GuiLinkReconnect, EventAfterTheHostClosedArrivesAfterTheReadyLineOfTheNextConnection) {
  GuiHostDouble host;
  WorkspaceTerminalLink link(host.socket_address(), "tok", kReconnectTiming);
  link.publish(output_event("first"));
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->read_event("tok", kHang), Ev{Ev::Ready{}});
  ASSERT_EQ(conn->read_event("tok", kHang), output_event("first"));
  conn->close();
  std::this_thread::sleep_for(50ms);

  link.publish(output_event("second"));
  link.publish(output_event("third"));
  auto again = host.accept(kHang);
  ASSERT_TRUE(again) << "the event after the close is not written into the closed connection";
  EXPECT_EQ(again->read_event("tok", kHang), Ev{Ev::Ready{}});
  EXPECT_EQ(again->read_event("tok", kHang), output_event("second"));
  EXPECT_EQ(again->read_event("tok", kHang), output_event("third"));
}

// A host that stops reading and then closes: the lines it never took (still unacknowledged by
// its side when it reset the connection) come again, in order, on the next connection.
TEST(GuiLinkReconnect, EventsTheHostNeverTookAreSentAgainInOrder) {
  GuiHostDouble host(4096);
  WorkspaceTerminalLink link(host.socket_address(), "tok", kReconnectTiming);
  link.publish(output_event("start"));
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->read_event("tok", kHang), Ev{Ev::Ready{}});
  ASSERT_EQ(conn->read_event("tok", kHang), output_event("start"));

  // Far more than the host's small window: most of it waits on the link's side.
  constexpr int kEvents = 20;
  const std::string pad(2000, 'x');
  for (int i = 0; i < kEvents; ++i) {
    link.publish(output_event(std::to_string(i) + ":" + pad));
    std::this_thread::sleep_for(2ms);
  }
  std::this_thread::sleep_for(100ms);
  conn->close();  // with unread data: a reset
  std::this_thread::sleep_for(50ms);
  link.publish(output_event("after"));

  auto again = host.accept(kHang);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->read_event("tok", kHang), Ev{Ev::Ready{}});
  std::vector<std::string> got;
  for (;;) {
    auto e = again->read_event("tok", kHang);
    ASSERT_TRUE(e) << "no \"after\" event; got " << got.size();
    const std::string text = text_of(*e);
    if (text == "after") break;
    got.push_back(text.substr(0, text.find(':')));
  }
  ASSERT_FALSE(got.empty()) << "the unacknowledged events are sent again";
  // A contiguous run ending with the last one published before the close.
  const int first = std::stoi(got.front());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::to_string(first + static_cast<int>(i)));
  }
  EXPECT_EQ(got.back(), std::to_string(kEvents - 1));
}

// The same for the relay state: the newest report, written into a window the host never
// opened, comes again on a new connection once the host resets the old one, with no report
// published after it.
TEST(GuiLinkReconnect, ReportTheHostNeverTookIsWrittenAgainOnANewConnection) {
  GuiHostDouble host(4096);
  RelayStateReporter reporter(host.socket_address(), "tok", kReconnectTiming);
  reporter.publish(GuiRelayStateKind::syncing);
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  // Reports one by one, each written on its own, until the host's window is long full.
  std::uint64_t published = 1;
  for (int i = 0; i < 600; ++i, ++published) {
    reporter.publish(GuiRelayStateKind::syncing);
    std::this_thread::sleep_for(1ms);
  }
  reporter.publish(GuiRelayStateKind::paired);
  ++published;
  std::this_thread::sleep_for(100ms);
  conn->close();  // unread data: a reset

  auto again = host.accept(kHang);
  ASSERT_TRUE(again) << "the report the host never took is written again";
  const auto state = again->read_relay_state("tok", kHang);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, GuiRelayStateKind::paired);
  EXPECT_EQ(state->revision, published);
}

}  // namespace
}  // namespace velomink::gui_bridge
