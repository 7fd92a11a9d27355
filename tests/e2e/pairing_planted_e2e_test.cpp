// A pairing session file that the program did not write, as a cloned project could ship it, is
// not shown by `qr` (the real binary): the file is named in a warning and `qr` finds no session.
// The file a real pairing wrote is still shown.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "e2e/live_session_support.hpp"
#include "relay/pairing/session_store.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PairingPlantedE2e, QrShowsOnlyTheFileThePairingWrote) {
  test_support::TestRelay relay;
  TempDir project;
  const std::map<std::string, std::optional<std::string>> env = {{"LANG", "C"},
                                                                 {"LC_ALL", std::nullopt}};
  // The child ends at once, once the app has joined; the pairing has written its session file.
  VelominkInPty v(
      {"shell", "--cmd", "true", "--relay", relay.url(), "--project", project.path().string()}, env,
      {60, 120, 0, 0});
  std::optional<test_support::PairingMaterial> link;
  ASSERT_NO_FATAL_FAILURE(pair_to_the_end(v, relay, &link));
  relay.stop();

  const std::vector<std::string> qr = {"qr", "--kind", "shell", "--project",
                                       project.path().string()};
  const auto written = run_velomink(qr, env);
  EXPECT_EQ(written.code, 0) << written.output;
  auto shown = test_support::parse_link_from_terminal_text(written.output);
  ASSERT_TRUE(shown) << written.output;
  EXPECT_EQ(*shown, *link);

  const auto session = relay::pairing_store::session_file_path(project.path(), "shell");
  const std::string text = slurp(session);
  const std::string warning =
      "WARN velomink: ignoring pairing session file that is not private: " + session.string();
  std::filesystem::remove(session);
  { std::ofstream(project / "planted.json", std::ios::binary) << text; }
  ::chmod((project / "planted.json").c_str(), 0600);
  const std::pair<const char*, std::function<void()>> planted[] = {
      {"mode 0644",
       [&] {
         std::ofstream(session, std::ios::binary) << text;
         ::chmod(session.c_str(), 0644);
       }},
      {"a symbolic link",
       [&] { std::filesystem::create_symlink(project / "planted.json", session); }},
  };
  for (const auto& [what, plant] : planted) {
    std::filesystem::remove(session);
    plant();
    const auto r = run_velomink(qr, env);
    EXPECT_EQ(r.code, 1) << what << "\n" << r.output;
    EXPECT_NE(r.output.find(warning), std::string::npos) << what << "\n" << r.output;
    EXPECT_NE(r.output.find("Error: no pairing session for `shell` in "), std::string::npos)
        << what << "\n"
        << r.output;
    EXPECT_EQ(r.output.find("velomink://pair?"), std::string::npos) << what << "\n" << r.output;
  }
}

}  // namespace
}  // namespace velomink::e2e
