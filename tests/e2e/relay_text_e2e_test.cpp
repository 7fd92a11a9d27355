// Text that comes from outside (a relay's health document and frames, a project directory's
// name) reaches the user's terminal without control characters, so it can set no window
// title, clear no screen and recolour nothing.

#include <gtest/gtest.h>

#include "e2e/velomink_in_pty.hpp"
#include "support/test_relay.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

// ESC, BEL and the 8-bit CSI (U+009B) in JSON and as they arrive.
constexpr std::string_view kHostileJson = R"(v\u001b]0;PWNED\u0007\u001b[2J\u009b31mRED)";
constexpr std::string_view kHostileCleaned = "v]0;PWNED[2J31mRED";

// The control characters in `text` (line feeds apart), each as its code.
std::vector<unsigned> controls_in(std::string_view text) {
  std::vector<unsigned> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) found.push_back(c);
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) found.push_back(next);
    }
  }
  return found;
}

const std::map<std::string, std::optional<std::string>> kPlainEnv = {
    {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"NO_COLOR", "1"}};

TEST(RelayTextE2e, UpgradeMessagesShowTheHealthDocumentsVersionsWithoutControls) {
  const std::string hostile(kHostileJson);
  const struct {
    const char* what;
    std::string body;
    const char* message;
  } cases[] = {
      {"relay too old", R"({"status":"ok","version":")" + hostile + R"(","protocol_version":0})",
       "Upgrade the relay server"},
      {"CLI below the minimum",
       R"({"status":"ok","version":")" + hostile +
           R"(","protocol_version":1,"min_cli_version":"999.0.0"})",
       "Upgrade velomink CLI"},
      {"newer protocol",
       R"({"status":"ok","version":"1.0.0","protocol_version":2,"min_cli_version":")" + hostile +
           R"("})",
       "Upgrade velomink CLI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TestRelay relay;
    relay.set_health(200, c.body);
    TempDir project;
    const auto r = run_velomink(
        {"shell", "--cmd", "true", "--relay", relay.url(), "--project", project.path().string()},
        kPlainEnv);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(kHostileCleaned), std::string::npos) << r.output;
    EXPECT_EQ(controls_in(r.output), std::vector<unsigned>{}) << r.output;
  }
}

TEST(RelayTextE2e, DecodeErrorOfARelayFrameIsPrintedWithoutControls) {
  test_support::TestRelay relay;
  TempDir project;
  VelominkInPty v(
      {"shell", "--cmd", "true", "--relay", relay.url(), "--project", project.path().string()},
      kPlainEnv, {60, 120, 0, 0});
  ASSERT_TRUE(relay.wait_for_cli_joins(1, 20s)) << v.output();
  ASSERT_TRUE(v.wait_for("Pairing URL:", 10s)) << v.output();
  // A frame that is a bare variant name (a MessagePack fixstr) no frame kind has.
  const std::string name =
      "\x1b]0;PWNED\x07\xc2\x9b"
      "2J";
  base::Bytes frame{static_cast<std::uint8_t>(0xA0 | name.size())};
  frame.insert(frame.end(), name.begin(), name.end());
  relay.send_to_cli(frame);
  auto st = v.wait_exit(20s);
  ASSERT_TRUE(st) << v.output();
  EXPECT_EQ(st->code, 1);
  const auto error_at = v.output().find("failed to decode relay frame");
  ASSERT_NE(error_at, std::string::npos) << v.output();
  const std::string error = v.output().substr(error_at);
  EXPECT_NE(error.find("unknown variant `]0;PWNED2J`"), std::string::npos) << error;
  EXPECT_EQ(controls_in(error), std::vector<unsigned>{}) << error;
}

TEST(RelayTextE2e, ProjectDirectoryNamedWithControlsIsPrintedWithout) {
  test_support::TestRelay relay;
  TempDir parent;
  const auto project = parent / "pr\x1b]2;EVIL\x07oj";
  std::filesystem::create_directory(project);
  VelominkInPty v({"shell", "--cmd", "true", "--relay", relay.url(), "--project", project.string()},
                  kPlainEnv, {60, 120, 0, 0});
  ASSERT_TRUE(v.wait_for("Pairing URL:", 20s)) << v.output();
  ASSERT_TRUE(v.wait_for("QR PNG:", 10s)) << v.output();
  // The QR code is drawn after the line of the image's path and ends with an empty line.
  ASSERT_TRUE(v.wait_for("\n\n", 10s, v.output().find("QR PNG:"))) << v.output();
  const std::size_t qr_at = v.output().find("\n\n", v.output().find("QR PNG:")) + 2;
  ASSERT_TRUE(v.wait_for("\n\n", 10s, qr_at)) << v.output();
  v.type("\x03");  // the pairing wait ends on Ctrl-C
  auto st = v.wait_exit(20s);
  ASSERT_TRUE(st) << v.output();
  const std::string& out = v.output();
  EXPECT_NE(out.find("Logs:\n  " + (parent / "pr]2;EVILoj").string() + "/"), std::string::npos)
      << out;
  EXPECT_NE(out.find("QR PNG:\n  " + (parent / "pr]2;EVILoj").string() + "/"), std::string::npos)
      << out;
  EXPECT_EQ(controls_in(out), std::vector<unsigned>{}) << out;
}

}  // namespace
}  // namespace velomink::e2e
