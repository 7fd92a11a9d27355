// The launcher's pairing run on the test relay with scripted control keys and a manual
// interrupt: which source ends the wait, a relay drop re-joined with the same pairing (the QR
// code shown still pairs), the back-off while the relay is down with the keys still live, a
// refused join and a relay error frame, and Ctrl-C while the pairing is prepared.

#include "launcher/relay_pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "cli/test_support.hpp"
#include "launcher/stretched_sleeper.hpp"
#include "relay/runtime/async.hpp"
#include "relay/transport/ws_url.hpp"
#include "support/test_app.hpp"
#include "support/test_relay.hpp"

namespace velomink::tui::relay_pairing {
namespace {

using namespace std::chrono_literals;
using relay::runtime::Millis;
using test_support::TestApp;
using test_support::TestRelay;

enum class Key { None, Esc, CtrlC, Broken };

struct LivePairingRun {
  TestRelay relay;
  cli::testing::TempDir home;
  cli::testing::TempDir project;
  cli::testing::ScopedEnv env_vars;
  relay::runtime::Runtime rt;
  // Back-off waits are scaled down; the connect, send and health-check limits stay whole.
  relay::runtime::ScaledSleeper sleeper{1000, {30s, 10s, 3s}};
  // The clock the run is given; a test may put one in front of `sleeper`.
  const relay::runtime::Sleeper* run_sleeper = &sleeper;
  std::shared_ptr<relay::runtime::ManualInterrupt> interrupt =
      std::make_shared<relay::runtime::ManualInterrupt>();
  std::atomic<Key> key{Key::None};
  std::mutex mutex;
  std::string printed;
  cli::TargetCommand target;
  std::future<PairingRunEnd> run;

  LivePairingRun() {
    env_vars.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("LANG", "C")
        .set("LC_ALL", std::nullopt)
        .set("VELOMINK_GUI_STATE_ADDR", std::nullopt);
    target.program = "sh";
    target.kind = "shell";
    target.project = project.path();
    target.relay = relay.url();
  }
  // The run uses the members below the runtime: it stops before they are destroyed.
  ~LivePairingRun() { rt.shutdown(); }

  Options options() {
    Options o;
    o.sleeper = run_sleeper;
    o.interrupt = interrupt;
    o.poll_key =
        [this](
            std::chrono::milliseconds wait) -> base::Result<std::optional<PairingControlAction>> {
      switch (key.exchange(Key::None)) {
        case Key::Esc:
          return std::optional(PairingControlAction::EditRelay);
        case Key::CtrlC:
          return std::optional(PairingControlAction::ReturnToTools);
        case Key::Broken:
          return base::fail("failed to poll pairing control input");
        case Key::None:
          break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 2ms));
      return std::optional<PairingControlAction>{};
    };
    o.print_err = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      printed += text;
    };
    return o;
  }

  void start() {
    run = std::async(std::launch::async, [this] {
      return run_launcher_pairing_on(rt, target, cli::i18n::CliLanguage::English, options());
    });
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return printed;
  }
  // The shown link, once the waiting text follows the QR code.
  base::Result<relay::pairing::PairingMaterial> wait_until_waiting() {
    for (int i = 0; i < 2000; ++i) {
      if (output().find("Ctrl-C return to tools") != std::string::npos)
        return test_support::parse_link_from_terminal_text(output());
      std::this_thread::sleep_for(5ms);
    }
    return base::fail("the wait did not start: " + output());
  }
  bool slept(std::vector<Millis> prefix) {
    for (int i = 0; i < 2000; ++i) {
      auto asked = sleeper.requested();
      std::erase_if(asked, [](Millis m) { return m == 30s || m == 10s || m == 3s; });
      if (asked.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), asked.begin()))
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  PairingRunEnd end() {
    if (run.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end\n" << output();
      interrupt->trigger();
    }
    return run.get();
  }
};

TEST(LauncherRelayPairing, EachControlSourceEndsTheWait) {
  struct Case {
    const char* name;
    Key key;  // None: the interrupt signal
    PairingRunEnd::Kind kind;
    PairingControlAction action;
  };
  const Case cases[] = {
      {"Esc", Key::Esc, PairingRunEnd::Kind::Control, PairingControlAction::EditRelay},
      {"Ctrl-C key", Key::CtrlC, PairingRunEnd::Kind::Control, PairingControlAction::ReturnToTools},
      {"SIGINT", Key::None, PairingRunEnd::Kind::Control, PairingControlAction::ReturnToTools},
      {"unreadable keys", Key::Broken, PairingRunEnd::Kind::Fatal, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LivePairingRun f;
    f.start();
    auto link = f.wait_until_waiting();
    ASSERT_TRUE(link) << link.error().one_line();
    if (c.key == Key::None) {
      f.interrupt->trigger();
    } else {
      f.key = c.key;
    }
    const PairingRunEnd end = f.end();
    EXPECT_EQ(end.kind, c.kind);
    if (c.kind == PairingRunEnd::Kind::Control) {
      EXPECT_EQ(end.action, c.action);
    } else {
      EXPECT_EQ(end.error.message(), "failed to poll pairing control input");
    }
  }
}

TEST(LauncherRelayPairing, ARelayDropRejoinsTheSameRoomAndTheShownCodeStillPairs) {
  LivePairingRun f;
  f.start();
  auto link = f.wait_until_waiting();
  ASSERT_TRUE(link) << link.error().one_line();
  ASSERT_TRUE(f.relay.wait_for_cli_joins(1, 5s));
  f.relay.close_cli();
  ASSERT_TRUE(f.relay.wait_for_cli_joins(2, 10s)) << f.output();
  EXPECT_EQ(f.relay.cli_joins()[0], f.relay.cli_joins()[1]);  // the same room, key and proof
  EXPECT_TRUE(f.slept({1s}));

  // The app with the code shown before the drop: a wrong proof is refused with the
  // handshake's error, which ends the run as recoverable.
  test_support::TestAppOptions wrong;
  wrong.proof = test_support::AppProof::Wrong;
  TestApp app(*link, wrong);
  ASSERT_TRUE(app.connect(relay::transport::build_ws_url(f.relay.url(), link->room_id, "app")));
  const PairingRunEnd end = f.end();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Recoverable);
  EXPECT_EQ(end.error.message(), "invalid pairing token proof");
}

TEST(LauncherRelayPairing, KeysStayLiveDuringTheBackOffWhileTheRelayIsDown) {
  LivePairingRun f;
  f.start();
  ASSERT_TRUE(f.wait_until_waiting());
  f.relay.set_refuse(true);
  f.relay.close_cli();
  ASSERT_TRUE(f.slept({1s, 2s, 4s, 8s})) << f.output();
  f.key = Key::Esc;
  const PairingRunEnd end = f.end();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::EditRelay);
}

TEST(LauncherRelayPairing, ARelayErrorFrameIsShownWithoutControlCharacters) {
  LivePairingRun f;
  f.start();
  ASSERT_TRUE(f.wait_until_waiting());
  f.relay.send_frame_to_cli(protocol::OuterFrame{
      protocol::OuterFrame::Error{"room \x1b[2Jgone\x07", protocol::RelayErrorCode::RoomExpired}});
  const PairingRunEnd end = f.end();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Recoverable);
  EXPECT_EQ(end.error.one_line(), "relay rejected connection (room_expired): room [2Jgone");
}

TEST(LauncherRelayPairing, CtrlCWhilePreparingReturnsToTheToolsSilently) {
  LivePairingRun f;
  // The relay never answers the health check, and its 3 s limit never runs out: only the
  // interrupt can end the run (the ceilings below only bound a hang).
  f.relay.set_health_delay(1h);
  const test::StretchedSleeper endless_health(f.sleeper, {3s});
  f.run_sleeper = &endless_health;
  f.start();
  for (int i = 0; i < 6000 && f.relay.health_requests() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.relay.health_requests(), 1u);
  f.interrupt->trigger();
  EXPECT_EQ(f.run.wait_for(30s), std::future_status::ready);
  const PairingRunEnd end = f.end();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::ReturnToTools);
  EXPECT_EQ(f.output().find("Pairing URL"), std::string::npos);
}

TEST(LauncherRelayPairing, TheWaitAfterAnErrorTakesTheKeysAndTheInterrupt) {
  struct Case {
    Key key;
    base::Result<PairingControlAction> expected;
  };
  const Case cases[] = {{Key::Esc, PairingControlAction::EditRelay},
                        {Key::CtrlC, PairingControlAction::ReturnToTools},
                        {Key::None, PairingControlAction::ReturnToTools},
                        {Key::Broken, base::fail("failed to poll pairing control input")}};
  for (const auto& c : cases) {
    LivePairingRun f;
    auto waited =
        std::async(std::launch::async, [&] { return wait_pairing_control_on(f.rt, f.options()); });
    std::this_thread::sleep_for(20ms);
    if (c.key == Key::None) {
      f.interrupt->trigger();
    } else {
      f.key = c.key;
    }
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    const auto got = waited.get();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error().message(), c.expected.error().message());
    }
  }
}

}  // namespace
}  // namespace velomink::tui::relay_pairing
