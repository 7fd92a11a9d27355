// The whole live session with its output task failed from the start: a child process of the
// test runs the session on a terminal of its own (a PTY the test reads and types into), joined
// through the test relay by the test app.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "base/random.hpp"
#include "relay/pairing/material.hpp"
#include "relay/runtime/async.hpp"
#include "relay/secure/secure.hpp"
#include "relay/session/driver.hpp"
#include "relay/transport/connection.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::relay::session {
namespace {

using namespace std::chrono_literals;

// The session's side, in the child process: joins the room, waits for the app, then runs the
// session with the output task failed; the exit status says how it ended (its error goes to
// the terminal, as the program reports it).
[[noreturn]] void run_session_child(const std::string& relay_url,
                                    const pairing::GeneratedPairing& made,
                                    const std::filesystem::path& project) {
  const auto& m = made.material;
  crypto::Bytes32 salt{};
  if (!base::fill_random(salt)) ::_exit(10);
  auto handshake = std::make_shared<const secure::CliSecureHandshake>(m.room_id, m.token_bytes(),
                                                                      made.key_pair, salt);
  auto link = std::make_shared<const transport::RelayTransportReconnect>(
      relay_url + "/ws?room_id=" + m.room_id + "&role=cli", handshake,
      transport::TransportConfig{});
  runtime::Runtime rt;
  auto cli = rt.block_on(transport::connect_relay(*link));
  if (!cli) ::_exit(11);
  std::fputs("session joined\n", stdout);
  std::fflush(stdout);
  std::optional<crypto::SessionKeys> keys;
  while (!keys) {
    auto msg = rt.block_on(cli->reader.next());
    if (!msg) ::_exit(12);
    auto frame = protocol::decode_frame(msg->data);
    if (!frame) continue;
    if (auto accepted = handshake->accept_peer_joined(*frame); accepted && *accepted)
      keys = **accepted;
  }
  auto target = cli::TargetCommand::for_custom("shell", "/bin/sh", {}, project, relay_url);
  if (!target) ::_exit(13);
  SessionEnv env;
  env.blocking_pool = &rt.blocking_pool();
  env.output_task_error = "injected mirror fault";
  auto status = rt.block_on(
      run_secure_pty_relay(std::move(*cli), *target, m.room_id, handshake, link, *keys, env));
  if (status) ::_exit(0);
  const std::string report = "Error: " + status.error().one_line() + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  ::_exit(1);
}

TEST(SessionDriverFault,
     AfterTheOutputTaskFailsTheLocalTerminalGoesOnAndTheSessionEndsWithTheError) {
  // The child is forked before the test relay starts its threads: a fork of a process with
  // other threads can inherit a lock one of them held (the allocator's, say) and hang on it.
  // The relay's address reaches the child through a pipe once the relay is up.
  int url_pipe[2];
  ASSERT_EQ(::pipe2(url_pipe, O_CLOEXEC), 0);
  auto made =
      pairing::generate_pairing_material("ws://relay", "shell", base::system_random()).value();
  char tmpl[] = "/tmp/vm-driver-fault-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const auto project = std::filesystem::canonical(tmpl);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  winsize size{30, 100, 0, 0};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);

  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{});
  ASSERT_EQ(threads, 1) << "the fork below needs a process of one thread";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The session's terminal is the PTY, as a user's is: its controlling terminal and all three
    // standard streams.
    ::setsid();
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0) ::_exit(9);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(slave, fd);
    if (slave > STDERR_FILENO) ::close(slave);
    ::close(url_pipe[1]);
    std::string url;
    char c = 0;
    while (::read(url_pipe[0], &c, 1) == 1) url.push_back(c);
    ::close(url_pipe[0]);
    if (url.empty()) ::_exit(8);
    run_session_child(url, made, project);
  }
  ::close(url_pipe[0]);
  test_support::TestRelay relay;
  const std::string url = relay.url();
  ASSERT_EQ(::write(url_pipe[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  ::close(url_pipe[1]);

  // The terminal is read all the time, as a real one would be.
  std::mutex mutex;
  std::string output;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[4096];
    while (reading) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      output.append(buf, static_cast<std::size_t>(n));
    }
  });
  const auto shows = [&](std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (output.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  const auto type = [&](std::string_view keys) {
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  };
  const auto text = [&] {
    std::lock_guard lock(mutex);
    return output;
  };
  const auto end = [&] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };

  if (!shows("session joined", 20s)) {
    end();
    reading = false;
    reader.join();
    FAIL() << text();
  }
  test_support::TestApp app(made.material);
  EXPECT_TRUE(app.connect(relay.url() + "/ws?room_id=" + made.material.room_id + "&role=app"));
  EXPECT_TRUE(app.wait_for_cli());
  std::this_thread::sleep_for(500ms);
  type("echo typed''-after-the-fault\r");
  EXPECT_TRUE(shows("typed-after-the-fault", 10s)) << text();
  type("exit\r");

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (waited != pid) end();
  EXPECT_TRUE(shows("injected mirror fault", 20s)) << text();
  reading = false;
  reader.join();
  ::close(master);
  std::filesystem::remove_all(project);
  ASSERT_EQ(waited, pid) << "the session did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << text();
}

}  // namespace
}  // namespace velomink::relay::session
