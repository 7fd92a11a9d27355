// The launcher's update notice through the real binary in tmux. The manifest hosts are fixed in
// the program, so the test reroutes them for curl alone: an isolated HOME holds a .curlrc that
// connects both hosts to a local openssl s_server, whose certificate (from a test CA trusted
// through CURL_CA_BUNDLE) names them. A curl wrapper first on PATH records each finished fetch,
// so the test knows when the check is over instead of guessing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard output of a shell command; `ok` tells whether it exited with status 0.
std::string sh(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (ok) *ok = status == 0;
  return out;
}

unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

constexpr const char* kPrimaryHost = "updates.velomink.dev";
constexpr const char* kFallbackHost = "updates-fallback.velomink.dev";

class UpdateNoticeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (sh("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/vm-notice-e2e-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* d : {"www/update", "home", "xdg", "bin"}) fs::create_directories(dir / d);
    bool made = false;
    const std::string log = sh("cd '" + dir.string() +
                                   "' && { "
                                   "openssl req -x509 -newkey ec -pkeyopt "
                                   "ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
                                   "-out ca.pem -days 2 -subj /CN=velomink-test-ca && "
                                   "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                                   "-nodes -keyout srv.key -out srv.csr "
                                   "-subj /CN=" +
                                   kPrimaryHost +
                                   " && "
                                   "printf 'subjectAltName=DNS:" +
                                   kPrimaryHost + ",DNS:" + kFallbackHost +
                                   "\\n' > ext && "
                                   "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key "
                                   "-CAcreateserial -out srv.pem -days 2 "
                                   "-extfile ext; } 2>&1",
                               &made);
    ASSERT_TRUE(made) << log;

    port = free_port();
    write_file(dir / "home" / ".curlrc", std::string("connect-to = \"") + kPrimaryHost +
                                             ":443:127.0.0.1:" + std::to_string(port) +
                                             "\"\nconnect-to = \"" + kFallbackHost +
                                             ":443:127.0.0.1:" + std::to_string(port) + "\"\n");
    // Runs the real curl and then records its status and arguments, one line per fetch.
    const std::string real_curl = sh("command -v curl");
    write_file(dir / "bin" / "curl", "#!/bin/sh\n" + real_curl.substr(0, real_curl.find('\n')) +
                                         " \"$@\"\nrc=$?\necho \"$rc $*\" >> '" +
                                         (dir / "fetches").string() + "'\nexit $rc\n");
    fs::permissions(dir / "bin" / "curl", fs::perms::owner_all);
  }

  void TearDown() override {
    sh(tmux() + "kill-server 2>/dev/null");
    if (server > 0) sh("kill " + std::to_string(server) + " 2>/dev/null");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Serves `manifest` at /update/cli.json (as the whole response body) and waits until a curl
  // with the test's .curlrc and CA reaches it through the primary host's name.
  void serve(const std::string& manifest) {
    write_file(dir / "www" / "update" / "cli.json", "HTTP/1.0 200 OK\r\n\r\n" + manifest);
    const std::string pid =
        sh("cd '" + (dir / "www").string() +
           "' && { openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
           " -cert ../srv.pem -key ../srv.key -HTTP >/dev/null 2>&1 & echo $!; }");
    server = std::atoi(pid.c_str());
    ASSERT_GT(server, 0);
    const std::string probe = "HOME='" + (dir / "home").string() + "' CURL_CA_BUNDLE='" +
                              (dir / "ca.pem").string() + "' curl -s --fail -o /dev/null https://" +
                              kPrimaryHost + "/update/cli.json";
    bool up = false;
    for (int i = 0; i < 250 && !up; ++i) {
      sh(probe, &up);
      if (!up) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << "the local manifest server is not reachable through the .curlrc";
  }

  // Starts the launcher (no subcommand) in a 100x30 tmux pane with the isolated environment.
  void launch() {
    const fs::path binary = VELOMINK_BIN;
    write_file(dir / "run.sh", "#!/bin/sh\ncd '" + dir.string() + "'\nenv HOME='" +
                                   (dir / "home").string() + "' XDG_CONFIG_HOME='" +
                                   (dir / "xdg").string() + "' CURL_CA_BUNDLE='" +
                                   (dir / "ca.pem").string() + "' PATH='" + (dir / "bin").string() +
                                   ":'\"$PATH\" SHELL=/bin/sh LC_ALL=C '" + binary.string() +
                                   "' 2>'" + (dir / "err").string() + "'\necho $? > '" +
                                   (dir / "code").string() + "'\nsleep 30\n");
    fs::permissions(dir / "run.sh", fs::perms::owner_all);
    sh(tmux() + "new-session -d -s " + session + " -x 100 -y 30 '" + (dir / "run.sh").string() +
       "'");
  }

  std::string screen() { return sh(tmux() + "capture-pane -p -t " + session); }

  // Polls for up to `limit` until `done` holds.
  template <class Done>
  static bool within(std::chrono::milliseconds limit, Done done) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }
  bool shows(const std::string& text, std::chrono::milliseconds limit) {
    return within(limit, [&] { return screen().find(text) != std::string::npos; });
  }
  int fetches() {
    const std::string log = read_file(dir / "fetches");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  // Quits from the tool screen and returns the launcher's exit status.
  std::string quit() {
    sh(tmux() + "send-keys -t " + session + " q");
    within(5s, [&] { return fs::exists(dir / "code"); });
    return read_file(dir / "code");
  }

  // A tmux server of the test's own: on the shared default one, another test's last session
  // ending takes the server down under this test's new session ("server exited unexpectedly").
  std::string tmux() const { return "tmux -S '" + (dir / "tmux.sock").string() + "' "; }

  fs::path dir;
  std::string session = "vm-notice-" + std::to_string(::getpid());
  int server = -1;
  unsigned short port = 0;
};

TEST_F(UpdateNoticeE2e, ANewerVersionIsShownOnTheToolScreen) {
  serve(R"({"schema":1,"app":"velomink","platform":"cli","latest_version":"0.1.5","downloads":[)"
        R"({"target":"x86_64-unknown-linux-gnu","url":"https://)" +
        std::string(kPrimaryHost) + R"(/velomink-0.1.5","sha256":")" + std::string(64, 'a') +
        R"("}]})");
  launch();
  ASSERT_TRUE(shows("choose a tool to launch", 5s)) << screen();
  // Two fetches of at most 2 s each bound the check; the redraw follows within a tick.
  EXPECT_TRUE(shows("current version: 0.1.4  new version: 0.1.5", 6s)) << screen();
  const std::string fetched = read_file(dir / "fetches");
  EXPECT_EQ(fetched.rfind("0 ", 0), 0u) << fetched;
  EXPECT_NE(fetched.find(std::string("https://") + kPrimaryHost + "/update/cli.json"),
            std::string::npos)
      << fetched;
  EXPECT_EQ(quit(), "0\n");
  EXPECT_EQ(read_file(dir / "err"), "");
}

TEST_F(UpdateNoticeE2e, AFailedCheckShowsNothingAndPrintsNothing) {
  // Cut short mid-object: a reader that scans for the field instead of parsing would show 0.1.5.
  serve(R"({"schema":1,"app":"velomink","platform":"cli","latest_version":"0.1.5","downloads":[)");
  launch();
  ASSERT_TRUE(shows("choose a tool to launch", 5s)) << screen();
  // The primary fails, so the fallback is asked too; once both have answered the check is over
  // and only the redraw could still bring a notice.
  within(6s, [&] { return fetches() >= 2 || screen().find("new version") != std::string::npos; });
  EXPECT_FALSE(shows("new version", 1s)) << screen();
  const std::string fetched = read_file(dir / "fetches");
  EXPECT_EQ(fetches(), 2) << fetched;
  EXPECT_NE(fetched.find(std::string("https://") + kFallbackHost + "/update/cli.json"),
            std::string::npos)
      << fetched;
  EXPECT_NE(screen().find("current version: 0.1.4"), std::string::npos) << screen();
  EXPECT_EQ(quit(), "0\n");
  EXPECT_EQ(read_file(dir / "err"), "") << "the check never prints";
}

}  // namespace
}  // namespace velomink::e2e
