// The pairing run against the test relay and the test app on 127.0.0.1: the printed link is the
// one the app can join with, a valid join reaches the hand-over, a wrong proof or a relay error
// ends the run, a dropped relay is re-joined with the same room, and Ctrl-C ends it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "cli/test_support.hpp"
#include "relay/pairing/run_async.hpp"
#include "relay/pairing/session_store.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/silent_listener.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::relay::pairing {
namespace {

using namespace std::chrono_literals;
using test_support::SilentListener;
using test_support::TestApp;
using test_support::TestRelay;

struct RunFixture {
  cli::testing::TempDir home;
  cli::testing::TempDir project;
  cli::testing::ScopedEnv env_vars;
  runtime::Runtime rt;
  runtime::ScaledSleeper sleeper;
  std::shared_ptr<runtime::ManualInterrupt> interrupt =
      std::make_shared<runtime::ManualInterrupt>();
  std::mutex mutex;
  std::string printed;
  std::future<base::Status> run;
  // The run's coroutines take their arguments by reference: they live here for the run.
  std::optional<cli::TargetCommand> run_target;
  std::string run_relay;
  PairingEnv run_env;

  // Back-off waits are scaled down; the listed time limits stay whole.
  explicit RunFixture(std::vector<runtime::Millis> full_length = {30s, 10s, 3s})
      : sleeper(1000, std::move(full_length)) {
    env_vars.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("LANG", "C")
        .set("LC_ALL", std::nullopt)
        .set("VELOMINK_GUI_STATE_PORT", std::nullopt);
  }
  // The run uses the members below the runtime: it stops before they are destroyed.
  ~RunFixture() { rt.shutdown(); }

  PairingEnv env() {
    PairingEnv e;
    e.sleeper = &sleeper;
    e.interrupt = interrupt;
    e.print_err = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      printed += text;
    };
    return e;
  }

  cli::TargetCommand target(const std::string& relay) {
    cli::TargetCommand t;
    t.program = "sh";
    t.kind = "shell";
    t.project = project.path();
    t.relay = relay;
    return t;
  }

  void start(const std::string& relay, decltype(PairingEnv::run_session) session = {}) {
    PairingEnv e = env();
    e.run_session = std::move(session);
    start(target(relay), relay, std::move(e));
  }
  // The run of `t` against `relay`, in `e` (env() with the test's own changes).
  void start(cli::TargetCommand t, const std::string& relay, PairingEnv e) {
    run_target = std::move(t);
    run_relay = relay;
    run_env = std::move(e);
    run = boost::asio::co_spawn(rt.new_strand(),
                                run_pairing_session_async(*run_target, run_relay, run_env),
                                boost::asio::use_future);
  }

  std::string output() {
    std::lock_guard lock(mutex);
    return printed;
  }

  // The link as the user sees it, once the QR code is on the screen.
  base::Result<PairingMaterial> wait_for_link() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // only bounds a hang
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = output();
      if (text.find("\u2588") != std::string::npos || text.find("\u2580") != std::string::npos ||
          text.find("\u2584") != std::string::npos) {
        return test_support::parse_link_from_terminal_text(text);
      }
      std::this_thread::sleep_for(5ms);
    }
    return base::fail("no QR code printed: " + output());
  }

  base::Status result() {
    if (run.wait_for(15s) != std::future_status::ready) return base::fail("run did not end");
    return run.get();
  }
};

std::string app_url(const TestRelay& relay, const PairingMaterial& link) {
  return transport::build_ws_url(relay.url(), link.room_id, "app");
}

TEST(PairingRun, ValidAppJoinReachesTheHandOver) {
  TestRelay relay;
  RunFixture f;
  f.start(relay.url());
  auto link = f.wait_for_link();
  ASSERT_TRUE(link) << link.error().one_line();
  EXPECT_EQ(link->relay, relay.url());
  EXPECT_EQ(link->kind, "shell");

  TestApp app(*link);
  ASSERT_TRUE(app.connect(app_url(relay, *link)));
  ASSERT_TRUE(app.wait_for_cli());
  EXPECT_TRUE(app.keys().has_value());

  auto r = f.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay session is not available in this build");

  const auto out = f.output();
  EXPECT_EQ(out.rfind("Velomink pairing\n", 0), 0u) << out;
  EXPECT_NE(out.find("Pairing URL:\n  velomink://pair?"), std::string::npos) << out;
  // The session file holds the private key: owner-only from the start.
  const auto file = pairing_store::session_file_path(f.project.path(), "shell");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log names the steps but never the link or its token.
  const auto logs_at = out.find("Logs:\n  ");
  ASSERT_NE(logs_at, std::string::npos) << out;
  const auto path_start = logs_at + 8;
  const auto log =
      cli::testing::read_file(out.substr(path_start, out.find('\n', path_start) - path_start));
  EXPECT_NE(log.find("secure session established"), std::string::npos) << log;
  EXPECT_EQ(test_support::pairing_secrets_in(log, *link), std::vector<std::string>{});
}

// The session entry the run is given gets the joined app's keys and the run's room and
// connection, and its result is the run's.
runtime::Task<base::Status> session_that_records(std::optional<crypto::SessionKeys>* keys_seen,
                                                 std::string* room_seen, bool* connected,
                                                 PreparedPairing* prepared,
                                                 crypto::SessionKeys keys) {
  *keys_seen = keys;
  *room_seen = prepared->material.room_id;
  *connected = prepared->connection.writer.valid();
  prepared->connection.writer.close();
  co_return base::fail("the session ran");
}

TEST(PairingRun, TheHandOverRunsTheSessionEntryItIsGiven) {
  TestRelay relay;
  RunFixture f;
  std::optional<crypto::SessionKeys> keys_seen;
  std::string room_seen;
  bool connected = false;
  f.start(relay.url(), [&](PreparedPairing& prepared, const crypto::SessionKeys& keys) {
    return session_that_records(&keys_seen, &room_seen, &connected, &prepared, keys);
  });
  auto link = f.wait_for_link();
  ASSERT_TRUE(link) << link.error().one_line();
  TestApp app(*link);
  ASSERT_TRUE(app.connect(app_url(relay, *link)));
  ASSERT_TRUE(app.wait_for_cli());

  auto r = f.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the session ran");
  EXPECT_EQ(keys_seen, app.keys());
  EXPECT_EQ(room_seen, link->room_id);
  EXPECT_TRUE(connected);
}

TEST(PairingRun, WrongProofOrRelayErrorEndsTheRun) {
  {
    TestRelay relay;
    RunFixture f;
    f.start(relay.url());
    auto link = f.wait_for_link();
    ASSERT_TRUE(link) << link.error().one_line();
    test_support::TestAppOptions wrong;
    wrong.proof = test_support::AppProof::Wrong;
    TestApp app(*link, wrong);
    ASSERT_TRUE(app.connect(app_url(relay, *link)));
    auto r = f.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid pairing token proof");
  }
  {
    TestRelay relay;
    RunFixture f;
    f.start(relay.url());
    ASSERT_TRUE(f.wait_for_link());
    ASSERT_TRUE(relay.wait_for_cli_joins(1, 60s));
    relay.send_frame_to_cli(protocol::OuterFrame{
        protocol::OuterFrame::Error{"room\x1b[31m gone", protocol::RelayErrorCode::RoomExpired}});
    auto r = f.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay rejected connection (room_expired): room[31m gone");
  }
}

TEST(PairingRun, DroppedRelayIsRejoinedWithTheSameRoom) {
  TestRelay relay;
  RunFixture f;
  f.start(relay.url());
  auto link = f.wait_for_link();
  ASSERT_TRUE(link) << link.error().one_line();
  ASSERT_TRUE(relay.wait_for_cli_joins(1, 60s));
  relay.close_cli();
  ASSERT_TRUE(relay.wait_for_cli_joins(2, 60s));
  const auto joins = relay.cli_joins();
  EXPECT_EQ(joins[0], joins[1]);  // same handshake: the shown QR code stays valid

  TestApp app(*link);
  ASSERT_TRUE(app.connect(app_url(relay, *link)));
  ASSERT_TRUE(app.wait_for_cli());
  auto r = f.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "relay session is not available in this build");
}

TEST(PairingRun, FramesTheRelayShouldNotSendEndTheRun) {
  TestRelay relay;
  RunFixture f;
  f.start(relay.url());
  ASSERT_TRUE(f.wait_for_link());
  ASSERT_TRUE(relay.wait_for_cli_joins(1, 60s));
  relay.send_to_cli({'h', 'i'}, true);  // text: ignored
  relay.send_to_cli({0xde, 0xad, 0xbe, 0xef});
  auto r = f.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to decode relay frame");
}

TEST(PairingRun, CtrlCAndNoRelayEndTheRun) {
  // Ctrl-C at each wait: the first connection, the wait for the app, a back-off or reconnect.
  enum class At { FirstConnect, WaitingForApp, Reconnecting };
  for (At at : {At::FirstConnect, At::WaitingForApp, At::Reconnecting}) {
    SCOPED_TRACE(static_cast<int>(at));
    TestRelay relay;
    if (at == At::FirstConnect) relay.set_stall(true);
    // A stalled relay also stalls the health check: let its limit pass quickly.
    RunFixture f(at == At::FirstConnect ? std::vector<runtime::Millis>{30s}
                                        : std::vector<runtime::Millis>{30s, 10s, 3s});
    f.start(relay.url());
    if (at == At::FirstConnect) {
      std::this_thread::sleep_for(50ms);
    } else {
      ASSERT_TRUE(f.wait_for_link());
      ASSERT_TRUE(relay.wait_for_cli_joins(1, 60s));
    }
    if (at == At::Reconnecting) {
      relay.set_refuse(true);
      relay.close_cli();
      std::this_thread::sleep_for(50ms);
    }
    f.interrupt->trigger();
    auto r = f.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled by user");
  }
  {
    TestRelay stopped;
    const auto url = stopped.url();
    stopped.stop();
    RunFixture f;
    f.start(url);
    auto r = f.result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "initial relay connection failed; sh was not started. Start or check the relay, "
              "then run velomink again");
    EXPECT_FALSE(
        std::filesystem::exists(pairing_store::session_file_path(f.project.path(), "shell")));
  }
  {
    RunFixture f;
    auto t = f.target("ws://127.0.0.1:1");
    t.program = "   ";
    const std::string relay = "ws://127.0.0.1:1";
    const auto env = f.env();
    auto r = f.rt.block_on(run_pairing_session_async(t, relay, env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "target command cannot be empty");
  }
}

// A mistake of a first run (an address without its scheme, a project that is not there, a
// program that is not installed) ends the run before anything is connected or written.
TEST(PairingRun, MistakesAreRefusedBeforeAnythingIsConnectedOrWritten) {
  struct Case {
    std::string name;
    std::function<void(cli::TargetCommand&, std::string& relay, const SilentListener&)> change;
    std::string message;  // with "{addr}" and "{project}" to fill in
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no scheme", [](auto&, std::string& relay, const auto& port) { relay = port.address(); },
       "relay URL must start with ws:// or wss://: {addr}", ""},
      {"http scheme",
       [](auto&, std::string& relay, const auto& port) { relay = "http://" + port.address(); },
       "relay URL must start with ws:// or wss://: http://{addr}", ""},
      {"host name as scheme",
       [](auto&, std::string& relay, const auto& port) {
         relay = "localhost:" + port.address().substr(port.address().find(':') + 1);
       },
       "relay URL must start with ws:// or wss://: localhost:{port}", ""},
      {"missing project", [](auto& t, auto&, auto&) { t.project /= "mypaj"; },
       "project directory does not exist: {project}/mypaj", ""},
      {"missing program", [](auto& t, auto&, auto&) { t.program = "velomink-no-such-program"; },
       "failed to spawn velomink-no-such-program",
       "`velomink-no-such-program` was not found on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener port;
    RunFixture f;
    auto t = f.target("ws://" + port.address());
    std::string relay = *t.relay;
    c.change(t, relay, port);
    t.relay = relay;
    const auto env = f.env();
    auto r = f.rt.block_on(run_pairing_session_async(t, relay, env));
    ASSERT_FALSE(r);
    std::string want = c.message;
    auto fill = [&](const std::string& key, const std::string& value) {
      if (auto at = want.find(key); at != std::string::npos) want.replace(at, key.size(), value);
    };
    fill("{addr}", port.address());
    fill("{port}", port.address().substr(port.address().find(':') + 1));
    fill("{project}", f.project.path().string());
    EXPECT_EQ(r.error().message(), want);
    if (!c.cause.empty()) {
      ASSERT_EQ(r.error().chain().size(), 2u) << r.error().one_line();
      EXPECT_EQ(r.error().chain()[1], c.cause);
    }
    EXPECT_FALSE(port.connected()) << "nothing, not even the health check, was connected";
    EXPECT_EQ(f.output(), "") << "no header, no link, no code";
    EXPECT_FALSE(std::filesystem::exists(f.project / ".velomink"));
    EXPECT_FALSE(std::filesystem::exists(f.project / "mypaj"));
    EXPECT_FALSE(std::filesystem::exists(f.home / "config"));
  }
}

// The address as it was pasted (blanks around it, an upper-case scheme) pairs, and the link,
// the session and the recent sessions carry it trimmed with its scheme in lower case.
TEST(PairingRun, APastedRelayAddressIsTrimmedAndItsSchemeFolded) {
  TestRelay relay;
  RunFixture f;
  const std::string pasted = " \tWS" + relay.url().substr(2) + "\n";
  std::string relay_seen;
  f.start(pasted, [&](PreparedPairing& prepared, const crypto::SessionKeys&) {
    relay_seen = prepared.target.relay.value_or("");
    prepared.connection.writer.close();
    return []() -> runtime::Task<base::Status> { co_return base::Status{}; }();
  });
  auto link = f.wait_for_link();
  ASSERT_TRUE(link) << link.error().one_line();
  EXPECT_EQ(link->relay, relay.url());
  TestApp app(*link);
  ASSERT_TRUE(app.connect(app_url(relay, *link)));
  ASSERT_TRUE(app.wait_for_cli());
  ASSERT_TRUE(f.result());
  EXPECT_EQ(relay_seen, relay.url());
  const auto recent = cli::testing::read_file(f.home / "config" / "velomink" / "recent.json");
  EXPECT_NE(recent.find("\"relay\": \"" + relay.url() + "\""), std::string::npos) << recent;
}

// A project given as a relative path runs, and is remembered, as its real absolute path: the
// record names the same directory from wherever `run` is typed later.
TEST(PairingRun, ARelativeProjectIsRecordedAsItsRealPath) {
  TestRelay relay;
  RunFixture f;
  std::filesystem::create_directories(f.project / "work" / "A");
  std::filesystem::create_directories(f.project / "work" / "B");
  std::filesystem::create_symlink(f.project / "work", f.project / "link");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(f.project / "link" / "A");
  struct Back {
    std::filesystem::path dir;
    ~Back() { std::filesystem::current_path(dir); }
  } back{before};
  std::filesystem::path project_seen;
  auto target = f.target(relay.url());
  target.project = "../B";
  PairingEnv env = f.env();
  env.run_session = [&](PreparedPairing& prepared, const crypto::SessionKeys&) {
    project_seen = prepared.target.project;
    prepared.connection.writer.close();
    return []() -> runtime::Task<base::Status> { co_return base::Status{}; }();
  };
  f.start(std::move(target), relay.url(), std::move(env));
  auto link = f.wait_for_link();
  ASSERT_TRUE(link) << link.error().one_line();
  TestApp app(*link);
  ASSERT_TRUE(app.connect(app_url(relay, *link)));
  ASSERT_TRUE(app.wait_for_cli());
  ASSERT_TRUE(f.result());
  const auto real = std::filesystem::canonical(f.project / "work" / "B");
  EXPECT_EQ(project_seen, real);
  EXPECT_TRUE(std::filesystem::exists(real / ".velomink"));
  const auto recent = cli::testing::read_file(f.home / "config" / "velomink" / "recent.json");
  EXPECT_NE(recent.find("\"project\": \"" + real.string() + "\""), std::string::npos) << recent;
}

// The code is the last thing printed: a text the caller gives goes just above it, and a window
// too small for it gets one line after it that names the image to scan instead.
TEST(PairingRun, TheCodeComesLastAndAWindowTooSmallForItIsToldSo) {
  for (const TerminalCells window : {TerminalCells{80, 24}, TerminalCells{200, 60}}) {
    SCOPED_TRACE(window.cols);
    TestRelay relay;
    RunFixture f;
    PairingEnv env = f.env();
    env.before_qr = "\nWAITING TEXT\n";
    env.terminal_cells = [window] { return std::optional(window); };
    f.start(f.target(relay.url()), relay.url(), std::move(env));
    auto link = f.wait_for_link();
    ASSERT_TRUE(link) << link.error().one_line();
    f.interrupt->trigger();
    ASSERT_FALSE(f.result());
    const std::string out = f.output();
    const auto waiting = out.find("WAITING TEXT");
    const auto first_cell = out.find("\u2584");
    const auto last_cell = out.rfind("\u2584");
    ASSERT_NE(waiting, std::string::npos) << out;
    EXPECT_LT(waiting, first_cell) << out;
    const std::string after = out.substr(last_cell);
    const auto png = pairing_store::pairing_qr_png_path(f.project.path(), *link);
    if (window.cols == 80) {
      const auto notice = after.find("The QR code needs ");
      ASSERT_NE(notice, std::string::npos) << after;
      EXPECT_NE(
          after.find("and this terminal is 80x24; scan the image instead: " + png.string() + "\n"),
          std::string::npos)
          << after;
      EXPECT_TRUE(after.ends_with(png.string() + "\n")) << "one line, the last one";
    } else {
      EXPECT_EQ(after.find("QR code needs"), std::string::npos) << after;
    }
  }
}

}  // namespace
}  // namespace velomink::relay::pairing
