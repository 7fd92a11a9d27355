// A cloned repository that ships .velomink, .velomink/pairing or .gitignore as links out of
// the project (the real binary, the test relay and the test app): the pairing run changes no
// file outside the project. A linked .velomink or pairing directory stops the run before it
// writes anything; a linked .gitignore is left as it is and the pairing goes on.

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "e2e/velomink_in_pty.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Kind, modification time and bytes of every entry below `root`, links not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string what =
        std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) what += ":" + file_bytes(it->path());
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

// A repository beside the user's own files: a directory with old PNGs and notes, and a text
// file.
struct Victim {
  TempDir root;
  fs::path repo = root / "repo";
  fs::path dir = root / "victim";
  fs::path text = root / "victim.txt";

  Victim() {
    fs::create_directories(repo);
    fs::create_directories(dir);
    for (const char* png : {"holiday.png", "latest-shell.png"}) {
      std::ofstream(dir / png, std::ios::binary) << "the user's picture " << png;
      const timeval old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      EXPECT_EQ(::lutimes((dir / png).c_str(), old), 0);
    }
    std::ofstream(dir / "notes.txt", std::ios::binary) << "notes\n";
    std::ofstream(text, std::ios::binary) << "the user's own text\n";
  }
  std::map<std::string, std::string> outside() const {
    auto all = tree_of(root.path());
    std::erase_if(all,
                  [](const auto& e) { return e.first == "repo" || e.first.starts_with("repo/"); });
    return all;
  }
};

const std::map<std::string, std::optional<std::string>> kEnv = {{"LANG", "C"},
                                                                {"LC_ALL", std::nullopt}};

TEST(PairingBoundaryE2e, ALinkedVelominkOrPairingDirectoryStopsTheRunBeforeAnyWrite) {
  test_support::TestRelay relay;
  for (const std::string name : {".velomink", ".velomink/pairing"}) {
    SCOPED_TRACE(name);
    Victim v;
    if (name == ".velomink/pairing") fs::create_directory(v.repo / ".velomink");
    fs::create_directory_symlink(v.dir, v.repo / name);
    const auto before = v.outside();
    const auto repo_before = tree_of(v.repo);

    VelominkInPty run(
        {"shell", "--cmd", "true", "--relay", relay.url(), "--project", v.repo.string()}, kEnv,
        {60, 120, 0, 0});
    const auto st = run.wait_exit(20s);
    ASSERT_TRUE(st) << "the run did not stop\n" << run.output();
    EXPECT_EQ(st->code, 1) << run.output();
    EXPECT_NE(run.output().find("Error: refusing to use " + (v.repo / name).string() +
                                ": it is not a directory of this project"),
              std::string::npos)
        << run.output();
    EXPECT_EQ(run.output().find("Pairing URL:"), std::string::npos) << run.output();
    EXPECT_EQ(v.outside(), before);
    EXPECT_EQ(tree_of(v.repo), repo_before) << "the run wrote into the project";
  }
}

TEST(PairingBoundaryE2e, ALinkedGitignoreIsLeftAloneAndThePairingGoesOn) {
  test_support::TestRelay relay;
  Victim v;
  fs::create_symlink(v.text, v.repo / ".gitignore");
  const auto before = v.outside();

  VelominkInPty run(
      {"shell", "--cmd", "true", "--relay", relay.url(), "--project", v.repo.string()}, kEnv,
      {60, 120, 0, 0});
  ASSERT_TRUE(run.wait_for("Pairing URL:", 20s)) << run.output();
  ASSERT_TRUE(run.wait_for("\u2584", 10s)) << run.output();
  auto link = test_support::parse_link_from_terminal_text(run.output());
  ASSERT_TRUE(link) << link.error().one_line();
  test_support::TestApp app(*link);
  ASSERT_TRUE(app.connect(relay::transport::build_ws_url(relay.url(), link->room_id, "app")));
  ASSERT_TRUE(app.wait_for_cli());
  const auto st = run.wait_exit(20s);
  ASSERT_TRUE(st) << run.output();
  EXPECT_EQ(st->code, 0) << run.output();

  EXPECT_EQ(v.outside(), before);
  EXPECT_TRUE(fs::is_symlink(v.repo / ".gitignore"));
  EXPECT_TRUE(fs::is_regular_file(v.repo / ".velomink" / "session_shell.json"));
  EXPECT_TRUE(fs::is_regular_file(v.repo / ".velomink" / "pairing" / "latest-shell.png"));
  const std::string log = file_bytes(v.repo / ".velomink" / "cli.log");
  EXPECT_NE(log.find("WARN velomink: failed to update " + (v.repo / ".gitignore").string() +
                     ": it is not a regular file of this project"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace velomink::e2e
