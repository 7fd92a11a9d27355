// Project files that a pairing reads or writes for its own use, planted as an unpacked archive
// could plant them (the real binary): a huge .gitignore is scanned without being held, a huge
// session file is refused, directories open to others are closed, and a FIFO at the log's name
// loses the log's lines instead of hanging the run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

const std::map<std::string, std::optional<std::string>> kEnv = {{"LANG", "C"},
                                                                {"LC_ALL", std::nullopt}};

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One pairing run of `project` to its end: the link appears, the app joins, the child (`true`)
// ends. Returns the program's peak resident memory while it waited for the app (KiB), or 0
// when the link did not appear.
std::size_t pair_once(const std::filesystem::path& project) {
  test_support::TestRelay relay;
  VelominkInPty v({"shell", "--cmd", "true", "--relay", relay.url(), "--project", project.string()},
                  kEnv, {60, 120, 0, 0});
  const bool shown = v.wait_for("Pairing URL:", 20s) && v.wait_for("\u2584", 10s);
  if (!shown) {
    ADD_FAILURE() << "no pairing link:\n" << v.output();
    return 0;
  }
  const std::size_t peak = status_kib(v.pid(), "VmHWM");
  auto link = test_support::parse_link_from_terminal_text(v.output());
  EXPECT_TRUE(link) << link.error().one_line();
  if (!link) return 0;
  test_support::TestApp app(*link);
  EXPECT_TRUE(app.connect(relay::transport::build_ws_url(relay.url(), link->room_id, "app")));
  EXPECT_TRUE(app.wait_for_cli());
  auto st = v.wait_exit(20s);
  EXPECT_TRUE(st && st->code == 0) << v.output();
  return peak;
}

TEST(PairingFilesE2e, AGibibyteGitignoreIsScannedNotHeld) {
  // The same pairing twice: with a small .gitignore, then with one of a gibibyte (a sparse
  // file: four bytes of text, then nothing but holes).
  TempDir small;
  { std::ofstream(small / ".gitignore") << "abc\n"; }
  const std::size_t baseline = pair_once(small.path());
  ASSERT_GT(baseline, 0u);

  TempDir huge;
  constexpr off_t kSize = off_t{1} << 30;
  {
    std::ofstream(huge / ".gitignore") << "abc\n";
    ASSERT_EQ(::truncate((huge / ".gitignore").c_str(), kSize), 0);
  }
  const std::size_t peak = pair_once(huge.path());
  ASSERT_GT(peak, 0u);
  std::cout << "[ memory   ] peak RSS " << baseline / 1024 << " MiB with a small .gitignore, "
            << peak / 1024 << " MiB with a 1 GiB one\n";
  EXPECT_LT(peak, baseline + 16 * 1024);

  // The marker was not found, so it was appended on a line of its own.
  const int fd = ::open((huge / ".gitignore").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  std::string tail(16, '\0');
  const ssize_t n =
      ::pread(fd, tail.data(), tail.size(), st.st_size - static_cast<off_t>(tail.size()));
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(tail.size()));
  EXPECT_EQ(st.st_size, kSize + 12);
  EXPECT_EQ(tail.substr(4), "\n.velomink/\n");
}

TEST(PairingFilesE2e, DirectoriesOpenToOthersAreClosedBeforeTheKeyIsWritten) {
  TempDir project;
  const auto velomink = project / ".velomink";
  const auto pairing = velomink / "pairing";
  std::filesystem::create_directories(pairing);
  ASSERT_EQ(::chmod(velomink.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(pairing.c_str(), 0777), 0);
  ASSERT_GT(pair_once(project.path()), 0u);
  EXPECT_EQ(mode_of(velomink), 0700u);
  EXPECT_EQ(mode_of(pairing), 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(
      relay::pairing_store::session_file_path(project.path(), "shell")));
}

TEST(PairingFilesE2e, AFifoAtTheLogsNameLosesTheLinesAndHangsNothing) {
  TempDir project;
  const auto velomink = project / ".velomink";
  std::filesystem::create_directories(velomink);
  ::chmod(velomink.c_str(), 0700);
  ASSERT_EQ(::mkfifo((velomink / "cli.log").c_str(), 0600), 0);
  ASSERT_GT(pair_once(project.path()), 0u);
  // The FIFO is left as it was, never opened for writing: the log's lines are lost.
  struct stat st {};
  ASSERT_EQ(::lstat((velomink / "cli.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The run stored its session as usual.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      relay::pairing_store::session_file_path(project.path(), "shell")));
}

TEST(PairingFilesE2e, AnOversizedSessionFileIsUnreadable) {
  TempDir project;
  relay::pairing_store::StoredPairingSession s;
  s.created_at_unix = 1'700'000'000;
  s.relay = "https://relay.example.test";
  s.room = "room-1";
  s.kind = "shell";
  s.cli_private_key.fill(1);
  s.cli_public_key.fill(2);
  s.token.fill(3);
  const auto path = relay::pairing_store::session_file_path(project.path(), "shell");
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  // A session file that would parse, padded past the limit with white space.
  {
    std::ofstream out(path, std::ios::binary);
    out << relay::pairing_store::session_file_text(s) << std::string(2u << 20, ' ');
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const auto r =
      run_velomink({"qr", "--kind", "shell", "--project", project.path().string()}, kEnv);
  EXPECT_EQ(r.code, 1) << r.output;
  EXPECT_NE(r.output.find("failed to read pairing session " + path.string()), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("File too large"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("velomink://pair?"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace velomink::e2e
