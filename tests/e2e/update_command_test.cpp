// `velomink update` through the real binary: a copy of it is updated from a local HTTPS
// server (openssl s_server with a test CA that curl trusts through CURL_CA_BUNDLE, set for the
// child only).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Builds a small world for each test under /tmp: a throwaway certificate authority, an HTTPS
// server and a copy of the program that may be overwritten. SetUp starts the server and waits for
// its port, then records the copy's digest and places a shell script that stands in for the new
// release. A test calls publish to write the manifest, then update to run the copy against it, and
// judges the result by exit code, output and digests. The server reads plain files, so a later
// publish or serve_file changes the next answer without a restart.
extern char** environ;

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// The code stays -1 when the program could not be started or was ended by a signal, so a check for
// 0 or 1 also catches those cases.
struct Ran {
  int code = -1;
  std::string output;  // standard output and error together
};

// Runs a program to its end with `env` added to the inherited environment.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string v(*e);
    // An inherited entry is kept only if its name, the part before '=', is not in `env`. With HOME
    // given, "HOME=/root" is dropped here and the new value is added below, so the child never
    // sees two entries for one name.
    if (!env.contains(v.substr(0, v.find('=')))) vars.push_back(v);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // These hold bare pointers into `vars` and `argv_copy`, so both must be complete before the
  // pointers are taken and must outlive the spawn. Adding a string later could move the earlier
  // ones.
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the two pipe ends themselves out of the child. The copies made by dup2 as
  // descriptors 1 and 2 do not inherit the flag and stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams share one pipe, so messages arrive in the order they were written. The parent
  // closes its own write end after the spawn, because the read loop sees the end only when no
  // writer is left.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran r;
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  // The pipe is emptied before waitpid: a child that prints more than the pipe holds would
  // otherwise block on its write while the parent waits for it to end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n > 0)
      r.output.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string sha256_of(const fs::path& p) {
  // sha256sum prints 64 hexadecimal digits and then the file name, so the first 64 characters are
  // the digest.
  auto r = run({"sha256sum", p.string()});
  return r.output.substr(0, 64);
}

unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, which makes bind pick an unused one; getsockname then
  // reads the choice back, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tells by a real connection whether something listens on the port. SetUp polls it because the
// spawn returns before openssl has begun to listen.
bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class UpdateCommandE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vm-update-e2e-XXXXXX";
    dir = ::mkdtemp(tmpl);
    for (const char* d : {"www/update", "bin", "cfg"}) fs::create_directories(dir / d);
    const std::string tls = dir.string();
    const std::string setup =
        "cd '" + tls +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=velomink-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out "
        "srv.csr "
        "-subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days "
        "2 "
        "-extfile ext";
    auto made = run({"sh", "-c", setup});
    ASSERT_EQ(made.code, 0) << made.output;

    port = free_port();
    const std::string serve =
        "cd '" + tls +
        "/www' && exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
        " -cert ../srv.pem -key ../srv.key -HTTP";
    std::vector<std::string> argv = {"sh", "-c", serve};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawnp(&server, "sh", &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Up to 250 tries with 20 ms between them give the server about 5 seconds to start; the
    // assertion after the loop makes the final decision.
    for (int i = 0; i < 250 && !accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(accepts(port));

    exe = dir / "bin" / "velomink";
    // The update replaces the executable it runs from, so the tests work on a copy and the built
    // binary stays as it was.
    fs::copy_file(VELOMINK_BIN, exe);
    fs::permissions(exe, fs::perms(0755));
    original = sha256_of(exe);
    serve_file("velomink-0.1.5", "#!/bin/sh\necho 'velomink 0.1.5'\n");
    // Must follow its serve_file call directly: "body" holds only the last body served, and the
    // next call overwrites it.
    stand_in_digest = sha256_of(dir / "body");
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the server may not have been
    // started; a kill with pid -1 would signal every process the user may signal.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
  }
  // The server sends each file as it is: status line, headers, body.
  void serve_file(const std::string& path, const std::string& body,
                  const std::string& head = "HTTP/1.0 200 OK\r\n") {
    // The body is also stored without headers, so that a digest can be taken of exactly the bytes
    // a client saves.
    write_file(dir / "body", body);
    // `head` ends its last header line itself, so the "\r\n" added here is the empty line that
    // closes the headers. A custom `head` must keep to that.
    write_file(dir / "www" / path, head + "\r\n" + body);
  }
  void publish(const std::string& latest, const std::string& download_url,
               const std::string& digest) {
    // The values go into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    serve_file("update/cli.json",
               R"({"schema":1,"app":"velomink","platform":"cli","latest_version":")" + latest +
                   R"(","downloads":[{"target":"x86_64-unknown-linux-gnu","url":")" + download_url +
                   R"(","sha256":")" + digest + R"("}]})");
  }
  Ran update(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {exe.string(), "update", "--manifest-url",
                                     url("update/cli.json")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // HOME and the configuration directory lie inside the test directory, which keeps the user's
    // own files out of the run and fixes where downloads land.
    return run(argv, {{"HOME", dir.string()},
                      {"XDG_CONFIG_HOME", (dir / "cfg").string()},
                      {"CURL_CA_BUNDLE", (dir / "ca.pem").string()},
                      {"LC_ALL", "C"}});
  }

  fs::path dir, exe;
  pid_t server = -1;
  unsigned short port = 0;
  std::string original, stand_in_digest;
};

TEST_F(UpdateCommandE2e, ReplacesTheRunningCopyAndTheNewOneRuns) {
  publish("0.1.5", url("velomink-0.1.5"), stand_in_digest);
  // Follows from XDG_CONFIG_HOME being "cfg" in update().
  const fs::path downloaded = dir / "cfg" / "velomink" / "update" / "velomink-0.1.5";

  // The first run must fetch the file and leave the executable alone; the digest check below tells
  // this apart from a full update.
  auto only = update({"--download-only"});
  ASSERT_EQ(only.code, 0) << only.output;
  EXPECT_THAT(only.output, HasSubstr("Downloaded update: " + downloaded.string() + "\n"));
  EXPECT_EQ(sha256_of(exe), original);

  auto r = update();
  ASSERT_EQ(r.code, 0) << r.output;
  // The whole output is compared, not a part of it, so an extra, missing or reordered line fails
  // the test.
  EXPECT_EQ(r.output, "Checking update manifest: " + url("update/cli.json") +
                          "\nDownloading 0.1.5 -> " + downloaded.string() +
                          "\nChecksum verified.\nVelomink updated to 0.1.5\n");
  EXPECT_EQ(sha256_of(dir / "bin" / "velomink.old"), original);
  EXPECT_EQ(run({exe.string(), "--version"}).output, "velomink 0.1.5\n");
}

TEST_F(UpdateCommandE2e, UpToDateAndRefusedDownloadsLeaveTheExecutable) {
  // The URL and digest point to a valid download, so only the version comparison can keep the
  // program from installing it.
  publish("0.1.4", url("velomink-0.1.5"), stand_in_digest);
  auto current = update();
  EXPECT_EQ(current.code, 0) << current.output;
  EXPECT_THAT(current.output, HasSubstr("Velomink is already up to date: 0.1.4\n"));

  // A redirect to plain http is not followed, even to a file with the right digest.
  serve_file("to-http", "",
             "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(port) +
                 "/velomink-0.1.5\r\n");
  publish("0.1.5", url("to-http"), stand_in_digest);
  auto redirected = update();
  EXPECT_EQ(redirected.code, 1);
  EXPECT_THAT(redirected.output, HasSubstr("Error: failed to download " + url("to-http") + "\n"));

  // A digest of the right length that does not match the file gets past any check of its form and
  // reaches the comparison.
  publish("0.1.5", url("velomink-0.1.5"), std::string(64, 'a'));
  auto mismatch = update();
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_THAT(mismatch.output,
              HasSubstr("Error: checksum mismatch: expected " + std::string(64, 'a')));

  serve_file("update/cli.json", "{\"schema\":1,");
  auto malformed = update();
  EXPECT_EQ(malformed.code, 1);
  EXPECT_THAT(malformed.output, HasSubstr("Error: invalid update manifest\n\nCaused by:\n"));

  // Checked once after all four runs, because a replacement by any one of them would still show
  // here.
  EXPECT_EQ(sha256_of(exe), original);
  EXPECT_FALSE(fs::exists(dir / "bin" / "velomink.old"));
}

}  // namespace
}  // namespace velomink::e2e
