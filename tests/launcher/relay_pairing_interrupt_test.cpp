// Ctrl-C while the launcher prepares a pairing against a relay that takes the TCP connection
// and never answers: the real SIGINT listener (one signal is one wake-up, as on a terminal)
// ends the run at once, back to the tools, with nothing printed and nothing created when the
// signal comes during the health check.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "cli/test_support.hpp"
#include "launcher/relay_pairing.hpp"
#include "launcher/stretched_sleeper.hpp"
#include "relay/runtime/async.hpp"
#include "support/silent_listener.hpp"

namespace velomink::tui::relay_pairing {
namespace {

using namespace std::chrono_literals;

struct InterruptedPairing {
  test_support::SilentListener relay;
  cli::testing::TempDir home;
  cli::testing::TempDir project;
  cli::testing::ScopedEnv env_vars;
  relay::runtime::Runtime rt;
  std::mutex mutex;
  std::string printed;
  std::future<PairingRunEnd> run;

  InterruptedPairing() {
    env_vars.set("HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("LANG", "C")
        .set("LC_ALL", std::nullopt)
        .set("VELOMINK_GUI_STATE_ADDR", std::nullopt);
  }
  ~InterruptedPairing() { rt.shutdown(); }

  void start(const relay::runtime::Sleeper* sleeper) {
    cli::TargetCommand target;
    target.program = "sh";
    target.kind = "shell";
    target.project = project.path();
    target.relay = relay.url();
    Options o;
    o.sleeper = sleeper;  // no interrupt given: the run listens for SIGINT itself
    o.poll_key =
        [](std::chrono::milliseconds wait) -> base::Result<std::optional<PairingControlAction>> {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, 2ms));
      return std::optional<PairingControlAction>{};
    };
    o.print_err = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      printed += text;
    };
    run = std::async(std::launch::async, [this, target, o] {
      return run_launcher_pairing_on(rt, target, cli::i18n::CliLanguage::English, o);
    });
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return printed;
  }
};

TEST(LauncherRelayPairingInterrupt, OneCtrlCEndsEachStepOfThePreparationAtOnce) {
  // The connect and handshake limits (and, in the first case, the health check's 3 s limit)
  // never run out, and the relay never answers: only the signal can end the step, so the
  // ceiling below only bounds a hang. In the second case the health limit is scaled away, so
  // that the first connection is reached.
  const relay::runtime::ScaledSleeper scaled{1000};
  const test::StretchedSleeper endless_health{scaled, {30s, 10s, 3s}};
  const test::StretchedSleeper quick_health{scaled, {30s, 10s}};
  struct Case {
    const char* step;
    const relay::runtime::Sleeper* sleeper;
    bool during_connect;
  };
  const Case cases[] = {
      {"health check", &endless_health, false},
      {"first connection", &quick_health, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    InterruptedPairing f;
    f.start(c.sleeper);
    ASSERT_TRUE(f.relay.connected(30s));
    if (c.during_connect) {
      for (int i = 0; i < 6000 && f.output().find("Velomink pairing") == std::string::npos; ++i)
        std::this_thread::sleep_for(5ms);
      ASSERT_NE(f.output().find("Velomink pairing"), std::string::npos);
    }
    std::this_thread::sleep_for(300ms);  // well inside the step
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    const bool ended = f.run.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "Ctrl-C did not end the step; printed: " << f.output();
    const PairingRunEnd end = f.run.get();
    EXPECT_EQ(end.kind, PairingRunEnd::Kind::Control);
    EXPECT_EQ(end.action, PairingControlAction::ReturnToTools);
    EXPECT_EQ(f.output().find("Pairing URL"), std::string::npos);
    if (!c.during_connect) {
      EXPECT_EQ(f.output(), "") << "nothing is printed before the health check is over";
      EXPECT_FALSE(std::filesystem::exists(f.project / ".velomink")) << "nor is the log opened";
    }
  }
}

}  // namespace
}  // namespace velomink::tui::relay_pairing
