#include "gui_bridge/relay_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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
using test_support::ScopedEnv;

const LinkTiming kFast{.connect_timeout = 200ms, .retry_pause = 10ms};

TEST(GuiRelayStateLine, KeysInOrderAndErrorMembersOnlyWhenPresent) {
  EXPECT_EQ(encode_gui_relay_state_line("tk", {1, GuiRelayStateKind::wait, {}, {}, {}}).value(),
            "{\"token\":\"tk\",\"snapshot\":{\"revision\":1,\"state\":\"wait\"}}\n");
  EXPECT_EQ(encode_gui_relay_state_line("tk", {7, GuiRelayStateKind::paired, {}, {}, {}}).value(),
            "{\"token\":\"tk\",\"snapshot\":{\"revision\":7,\"state\":\"paired\"}}\n");
  EXPECT_EQ(
      encode_gui_relay_state_line("t\"k", {18446744073709551615ULL, GuiRelayStateKind::error,
                                           "rate_limited", false, "slow \"down\""})
          .value(),
      "{\"token\":\"t\\\"k\",\"snapshot\":{\"revision\":18446744073709551615,\"state\":\"error\","
      "\"code\":\"rate_limited\",\"retryable\":false,\"message\":\"slow \\\"down\\\"\"}}\n");
  EXPECT_FALSE(encode_gui_relay_state_line("\xFF", {1, GuiRelayStateKind::wait, {}, {}, {}}));
}

nlohmann::ordered_json snapshot_of(const std::optional<std::string>& line,
                                   const char* token = "tok") {
  EXPECT_TRUE(line);
  if (!line) return {};
  const auto j = nlohmann::ordered_json::parse(*line);
  EXPECT_EQ(j.at("token"), token);
  return j.at("snapshot");
}

TEST(GuiRelayStateReporter, StatesArriveInOrderOnOneConnection) {
  GuiHostDouble host;
  RelayStateReporter reporter(host.socket_address(), "tok", kFast);
  reporter.publish(GuiRelayStateKind::wait);
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  // The first line may already be newer than "wait" (only the newest state is kept), but
  // revisions only grow and the last line carries the last state.
  std::uint64_t last_revision = 0;
  auto expect_newest = [&](GuiRelayStateKind kind, const char* name) {
    reporter.publish(kind);
    for (;;) {
      const auto s = snapshot_of(conn->read_line(kHang));
      if (s.is_null()) return;
      const auto revision = s.at("revision").get<std::uint64_t>();
      EXPECT_GT(revision, last_revision);
      last_revision = revision;
      if (s.at("state") == name) return;
    }
  };
  expect_newest(GuiRelayStateKind::syncing, "syncing");
  expect_newest(GuiRelayStateKind::paired, "paired");
  EXPECT_EQ(last_revision, 3u);

  reporter.publish(GuiRelayStateKind::error, "", true, "boom");
  const auto s = snapshot_of(conn->read_line(kHang));
  EXPECT_EQ(s.dump(),
            R"({"revision":4,"state":"error","code":"","retryable":true,"message":"boom"})");
  EXPECT_FALSE(host.accept(50ms)) << "one connection serves every report";
}

TEST(GuiRelayStateReporter, UnreachableHostGetsOnlyTheNewestStateOnceListening) {
  GuiHostDouble host;
  host.stop_listening();
  RecordedPauses pauses;
  LinkTiming timing = kFast;
  timing.pause = pauses.port();
  RelayStateReporter reporter(host.socket_address(), "tok", timing);
  reporter.publish(GuiRelayStateKind::wait);
  reporter.publish(GuiRelayStateKind::syncing);
  reporter.publish(GuiRelayStateKind::paired);
  ASSERT_TRUE(pauses.wait_for(2));  // a few refused attempts
  host.listen_again();
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  const auto s = snapshot_of(conn->read_line(kHang));
  EXPECT_EQ(s.dump(), R"({"revision":3,"state":"paired"})");
  // A report published now comes next: none of the older ones followed the newest.
  reporter.publish(GuiRelayStateKind::wait);
  EXPECT_EQ(snapshot_of(conn->read_line(kHang)).dump(), R"({"revision":4,"state":"wait"})");
}

TEST(GuiRelayStateReporter, ReportAfterHostClosedGoesOutOnNewConnection) {
  GuiHostDouble host;
  RelayStateReporter reporter(host.socket_address(), "tok", kFast);
  reporter.publish(GuiRelayStateKind::wait);
  auto first = host.accept(kHang);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->read_line(kHang));
  first->close();
  // The first write after the close may still be taken by the kernel; keep reporting until
  // one of them arrives on a new connection.
  std::unique_ptr<test_support::HostConnection> second;
  for (int i = 0; i < 50 && !second; ++i) {
    reporter.publish(GuiRelayStateKind::syncing);
    second = host.accept(50ms);
  }
  ASSERT_TRUE(second);
  const auto s = snapshot_of(second->read_line(kHang));
  EXPECT_EQ(s.at("state"), "syncing");
  EXPECT_GE(s.at("revision").get<std::uint64_t>(), 2u);
}

TEST(GuiRelayStateReporter, HostThatNeverReadsGetsOnlyTheNewestOnceItReads) {
  GuiHostDouble host(4096);
  RelayStateReporter reporter(host.socket_address(), "tok", kFast);
  reporter.publish(GuiRelayStateKind::wait);
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  // Far more lines than the socket buffers take: the reporter ends up waiting in a send, and
  // publishing goes on without waiting for it.
  constexpr std::uint64_t kReports = 200'000;
  for (std::uint64_t i = 1; i < kReports; ++i) reporter.publish(GuiRelayStateKind::syncing);
  reporter.publish(GuiRelayStateKind::paired);
  std::uint64_t lines = 0;
  std::uint64_t last = 0;
  for (;;) {
    const auto s = conn->read_relay_state("tok", kHang);
    if (!s) break;
    EXPECT_GT(s->revision, last);
    last = s->revision;
    ++lines;
    if (s->state == GuiRelayStateKind::paired) break;
  }
  EXPECT_EQ(last, kReports + 1) << "the newest report arrives once the host reads";
  EXPECT_LT(lines, kReports / 2) << "the reports published while the thread waited were dropped";
}

// After a refused connect the next attempt follows the pause (100 ms by default), and every
// pause is that one: no back-off grows. Once the host listens, the attempt after the pause
// under way connects.
TEST(GuiRelayStateReporter, RefusedConnectIsRetriedAfterTheShortPause) {
  GuiHostDouble host;
  host.stop_listening();
  RecordedPauses pauses;
  LinkTiming timing;
  timing.pause = pauses.port();
  RelayStateReporter reporter(host.socket_address(), "tok", timing);
  reporter.publish(GuiRelayStateKind::wait);
  ASSERT_TRUE(pauses.wait_for(3));  // a few refused attempts
  host.listen_again();
  const std::size_t refused = pauses.asked().size();
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->read_relay_state("tok", kHang));
  const auto asked = pauses.asked();
  // At most the attempt that was already under way when the host listened was refused.
  EXPECT_LE(asked.size(), refused + 1);
  EXPECT_EQ(asked, std::vector(asked.size(), LinkTiming{}.retry_pause)) << "no growing back-off";
}

// The process-wide link: it stays off while the environment is unusable, then starts on the
// first publish that finds it usable, and numbers that first report 1.
TEST(GuiRelayStateProcessLink, StartsOnlyWithUsableEnvironment) {
  // The process-wide link starts once per process and is never torn down.
  static bool started_before = false;
  if (std::exchange(started_before, true)) GTEST_SKIP() << "link already started in this process";
  GuiHostDouble host;
  {
    ScopedEnv a(kStateAddrVar, host.address()), t(kStateTokenVar, "");
    publish_gui_relay_state(GuiRelayStateKind::wait);
  }
  {
    ScopedEnv a(kStateAddrVar, "localhost:" + std::to_string(host.port())),
        t(kStateTokenVar, "tok");
    publish_gui_relay_state(GuiRelayStateKind::wait);
  }
  EXPECT_FALSE(host.accept(150ms));

  ScopedEnv a(kStateAddrVar, host.address()), t(kStateTokenVar, "tok");
  publish_gui_relay_error("", false, "bad\x1b[31m\n\xC2\x9Fthing\x7F \xC3\xA9");
  auto conn = host.accept(kHang);
  ASSERT_TRUE(conn);
  const auto s = snapshot_of(conn->read_line(kHang));
  EXPECT_EQ(s.dump(),
            "{\"revision\":1,\"state\":\"error\",\"code\":\"unknown\",\"retryable\":false,"
            "\"message\":\"bad[31mthing \xC3\xA9\"}");
}

}  // namespace
}  // namespace velomink::gui_bridge
