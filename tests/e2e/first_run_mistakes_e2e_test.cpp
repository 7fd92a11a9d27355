// What a new user gets wrong on a first run, against the real binary, the test relay and the
// test app: a relative project is remembered as the directory it names and `run` opens that
// directory from anywhere; a project or a program that is not there, and a relay address
// without its scheme, are refused before anything is connected or written; a code taller than
// the window says which image to scan instead.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/store_file.hpp"
#include "e2e/live_session_support.hpp"
#include "relay/pairing/session_store.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::e2e {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

using Env = std::map<std::string, std::optional<std::string>>;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// What the terminal runs instead of velomink: a shell that changes to `dir` first.
std::vector<std::string> from_directory(const fs::path& dir) {
  return {"/bin/sh", "-c", "cd " + quoted(dir) + " && exec \"$0\" \"$@\""};
}

// The project directory, the configuration and a relay for one test.
struct Place {
  TempDir root;
  test_support::TestRelay relay;
  Env env() const {
    return {
        {"LANG", "C"}, {"LC_ALL", std::nullopt}, {"XDG_CONFIG_HOME", (root / "config").string()}};
  }
  fs::path recent() const { return root / "config" / "velomink" / "recent.json"; }
};

TEST(FirstRunE2e, ARelativeProjectIsRememberedAsItsDirectoryAndRunOpensItFromAnywhere) {
  Place place;
  for (const char* d : {"work/A", "work/B", "elsewhere/C"}) fs::create_directories(place.root / d);
  const fs::path ran_in = place.root / "ran-in";
  const fs::path script = place.root / "where.sh";
  std::ofstream(script) << "#!/bin/sh\npwd >> " << quoted(ran_in) << "\n";
  fs::permissions(script, fs::perms::owner_all);
  const fs::path real_b = fs::canonical(place.root / "work" / "B");

  {
    VelominkInPty v(
        {"shell", "--cmd", script.string(), "--relay", place.relay.url(), "--project", "../B"},
        place.env(), {60, 120, 0, 0}, {}, from_directory(place.root / "work" / "A"));
    ASSERT_NO_FATAL_FAILURE(pair_to_the_end(v, place.relay));
  }
  const std::string recent = read_text(place.recent());
  EXPECT_NE(recent.find("\"project\": \"" + real_b.string() + "\""), std::string::npos) << recent;

  // `recent` tells the user to type `velomink run 1`; from another directory it opens B.
  {
    VelominkInPty v({"run", "1"}, place.env(), {60, 120, 0, 0}, {},
                    from_directory(place.root / "elsewhere" / "C"));
    ASSERT_NO_FATAL_FAILURE(pair_to_the_end(v, place.relay));
  }
  EXPECT_EQ(read_text(ran_in), real_b.string() + "\n" + real_b.string() + "\n");
  EXPECT_FALSE(fs::exists(place.root / "elsewhere" / "B"));
  EXPECT_FALSE(fs::exists(place.root / "elsewhere" / "C" / ".velomink"));
}

// A typing mistake in the project, or an agent that is not installed: one error line, status 1,
// and nothing created, connected or remembered; with a relay as without one.
TEST(FirstRunE2e, AMissingProjectOrProgramIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "{relay}" is the test relay's address
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"missing project, with a relay",
       {"shell", "--project", "src/mypaj", "--relay", "{relay}"},
       {"Error: project directory does not exist: src/mypaj"}},
      {"missing project, local",
       {"shell", "--project", "src/mypaj"},
       {"Error: project directory does not exist: src/mypaj"}},
      {"missing program, with a relay",
       {"claude", "--relay", "{relay}"},
       {"Error: failed to spawn claude", "`claude` was not found on PATH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place place;
    fs::create_directories(place.root / "src");
    auto env = place.env();
    env["PATH"] = "/usr/bin:/bin";  // where no agent is installed
    if (fs::exists("/usr/bin/claude") || fs::exists("/bin/claude")) GTEST_SKIP();
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "{relay}") a = place.relay.url();
    VelominkInPty v(args, env, {24, 80, 0, 0}, {}, from_directory(place.root.path()));
    auto st = v.wait_exit(20s);
    ASSERT_TRUE(st) << v.output();
    EXPECT_EQ(st->code, 1) << v.output();
    for (const auto& line : c.lines)
      EXPECT_NE(v.output().find(line), std::string::npos) << v.output();
    EXPECT_EQ(v.output().find("Velomink pairing"), std::string::npos) << v.output();
    EXPECT_EQ(v.output().find("\u2584"), std::string::npos) << "no code: " << v.output();
    EXPECT_FALSE(fs::exists(place.root / "src" / "mypaj"));
    EXPECT_FALSE(fs::exists(place.root / ".velomink"));
    EXPECT_FALSE(fs::exists(place.recent()));
    EXPECT_FALSE(place.relay.wait_for_cli_joins(1, 100ms));
  }
}

// The forms of a relay address a user types or pastes: one without its scheme is refused with
// the address as given; blanks around it and an upper-case scheme pair as the address does.
TEST(FirstRunE2e, RelayAddressForms) {
  Place place;
  const std::string port = place.relay.url().substr(place.relay.url().rfind(':') + 1);
  struct Case {
    std::string given;
    bool pairs;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, false},
      {"localhost:" + port, false},
      {" ws://127.0.0.1:" + port, true},
      {"ws://127.0.0.1:" + port + " ", true},
      {"ws://127.0.0.1:" + port + "\n", true},
      {"WS://127.0.0.1:" + port, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    VelominkInPty v(
        {"shell", "--cmd", "true", "--relay", c.given, "--project", place.root.path().string()},
        place.env(), {60, 120, 0, 0});
    if (!c.pairs) {
      auto st = v.wait_exit(20s);
      ASSERT_TRUE(st) << v.output();
      EXPECT_EQ(st->code, 1);
      EXPECT_EQ(v.output(), "Error: relay URL must start with ws:// or wss://: " + c.given + "\n");
      continue;
    }
    ASSERT_TRUE(v.wait_for("\u2584", 20s)) << v.output();
    auto link = test_support::parse_link_from_terminal_text(v.output());
    ASSERT_TRUE(link) << link.error().one_line();
    EXPECT_EQ(link->relay, place.relay.url());
    v.type("\x03");
    auto st = v.wait_exit(20s);
    ASSERT_TRUE(st) << v.output();
  }
  EXPECT_FALSE(fs::exists(place.recent()));
}

// At 80x24 the code (about 28 lines) does not fit: one line after it names the image, and that
// image holds the link. At 120x40 it fits and nothing is added.
TEST(FirstRunE2e, ACodeTallerThanTheWindowNamesTheImageToScan) {
  for (const pty::WinSize size : {pty::WinSize{24, 80, 0, 0}, pty::WinSize{40, 120, 0, 0}}) {
    SCOPED_TRACE(size.cols);
    Place place;
    VelominkInPty v({"shell", "--cmd", "true", "--relay", place.relay.url(), "--project",
                     place.root.path().string()},
                    place.env(), size);
    ASSERT_TRUE(v.wait_for("\u2584", 20s)) << v.output();
    v.wait_for("\x01\x02never", 500ms);  // the rest of the code, and what follows it
    const std::string out = v.output();
    const std::string after = out.substr(out.rfind("\u2584"));
    auto link = test_support::parse_link_from_terminal_text(out);
    ASSERT_TRUE(link) << link.error().one_line();
    const auto png =
        relay::pairing_store::pairing_qr_png_path(fs::canonical(place.root.path()), *link);
    const std::string said = "; scan the image instead: " + png.string() + "\n";
    if (size.cols == 80) {
      EXPECT_NE(after.find("The QR code needs "), std::string::npos) << after;
      EXPECT_NE(after.find("and this terminal is 80x24" + said), std::string::npos) << after;
      auto decoded = test_support::decode_qr_png(png);
      ASSERT_TRUE(decoded) << decoded.error().one_line();
      EXPECT_EQ(decoded->rfind("velomink://pair?", 0), 0u);
      EXPECT_NE(decoded->find(link->room_id), std::string::npos);
    } else {
      EXPECT_EQ(after.find("QR code needs"), std::string::npos) << after;
    }
    v.type("\x03");
    ASSERT_TRUE(v.wait_exit(20s));
  }
}

}  // namespace
}  // namespace velomink::e2e
