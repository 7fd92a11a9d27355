// The pairing run of the real binary against the test relay and the test app: the QR code on
// the terminal and in the PNG carry the printed link, the app joins with it, and `qr` shows the
// same link later without a relay.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/velomink_in_pty.hpp"
#include "relay/pairing/session_store.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PairingE2e, AppJoinsWithTheShownCodeAndQrShowsItAgain) {
  test_support::TestRelay relay;
  TempDir project;
  const std::map<std::string, std::optional<std::string>> env = {{"LANG", "C"},
                                                                 {"LC_ALL", std::nullopt}};
  // The child ends at once: the session that follows the pairing is over as soon as it began.
  VelominkInPty v(
      {"shell", "--cmd", "true", "--relay", relay.url(), "--project", project.path().string()}, env,
      {60, 120, 0, 0});
  ASSERT_TRUE(v.wait_for("Pairing URL:", 20s)) << v.output();
  ASSERT_TRUE(v.wait_for("\u2584", 10s)) << v.output();  // the QR code is drawn
  auto link = test_support::parse_link_from_terminal_text(v.output());
  ASSERT_TRUE(link) << link.error().one_line();
  EXPECT_EQ(link->relay, relay.url());
  EXPECT_EQ(relay.health_requests(), 1u);  // checked before joining

  // The PNG carries the very same link.
  const auto png = relay::pairing_store::latest_pairing_qr_png_path(project.path(), "shell");
  auto decoded = test_support::decode_qr_png(png);
  ASSERT_TRUE(decoded) << decoded.error().one_line();
  auto from_png = test_support::parse_link_from_terminal_text(*decoded);
  ASSERT_TRUE(from_png);
  EXPECT_EQ(*from_png, *link);

  test_support::TestApp app(*link);
  ASSERT_TRUE(app.connect(relay::transport::build_ws_url(relay.url(), link->room_id, "app")));
  ASSERT_TRUE(app.wait_for_cli());
  ASSERT_TRUE(app.keys().has_value());

  auto st = v.wait_exit(20s);
  ASSERT_TRUE(st) << v.output();
  EXPECT_EQ(st->code, 0) << v.output();

  // The project keeps the session out of git; the log names the steps, never the link.
  EXPECT_NE(slurp(project / ".gitignore").find(".velomink/"), std::string::npos);
  const auto logs_at = v.output().find("Logs:\n  ");
  ASSERT_NE(logs_at, std::string::npos) << v.output();
  const auto path_start = logs_at + 8;
  const auto log =
      slurp(v.output().substr(path_start, v.output().find('\n', path_start) - path_start));
  EXPECT_NE(log.find("secure pairing URL:"), std::string::npos) << log;
  EXPECT_NE(log.find("secure session established"), std::string::npos) << log;
  EXPECT_EQ(test_support::pairing_secrets_in(log, *link), std::vector<std::string>{});

  // `qr` needs no relay: it shows the stored link.
  relay.stop();
  auto shown = run_velomink({"qr", "--kind", "shell", "--project", project.path().string()}, env);
  EXPECT_EQ(shown.code, 0) << shown.output;
  auto again = test_support::parse_link_from_terminal_text(shown.output);
  ASSERT_TRUE(again) << shown.output;
  EXPECT_EQ(*again, *link);
}

TEST(PairingE2e, NoRelayEndsTheRunBeforeTheChildStarts) {
  test_support::TestRelay stopped;
  const auto url = stopped.url();
  stopped.stop();
  TempDir project;
  auto r = run_velomink({"shell", "--relay", url, "--project", project.path().string()},
                        {{"LANG", "C"}, {"LC_ALL", std::nullopt}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("Error: initial relay connection failed; "), std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(project / ".velomink/pairing"));
}

}  // namespace
}  // namespace velomink::e2e
