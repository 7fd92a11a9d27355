// The launcher's pairing run with fake relay steps: how each end of the preparation and the
// wait becomes the run's end, and that the terminal mode and the connection are given back
// before the session starts or an error is returned.

#include "launcher/pairing_run.hpp"

#include <gtest/gtest.h>

#include "pairing_fixture.hpp"

namespace velomink::tui::pairing_run {
namespace {

using namespace pairing_wait::testing;
using cli::i18n::CliLanguage;

// Stands in for a prepared relay connection. It writes to the fixture's trace even from its
// destructor, so the moment the run lets go of the connection can be compared with the other
// steps.
struct FakePairing : PreparedPairing {
  ScriptedPort scripted;
  Pairing pairing;
  std::vector<std::string>* trace;
  base::Status session_result;
  std::optional<crypto::SessionKeys> session_keys;

  explicit FakePairing(std::vector<std::string>* t) : trace(t) {}
  ~FakePairing() override { trace->push_back("connection closed"); }
  pairing_wait::PairingWaitPort& port() override { return scripted; }
  const relay::secure::CliSecureHandshake& handshake() override { return pairing.handshake; }
  // Differs from the fixture's own target in project and relay, so a test can tell which of the
  // two the run used.
  cli::TargetCommand settled{"sh", {}, "shell", "/real/p", "wss://settled"};
  const cli::TargetCommand& target() const override { return settled; }
  base::Status run_session(const crypto::SessionKeys& keys) override {
    trace->push_back("session");
    session_keys = keys;
    return session_result;
  }
};

// Supplies each step of the run as a fake that notes its call in one shared trace, which makes the
// order across steps checkable.
class LauncherPairing : public ::testing::Test {
 protected:
  std::vector<std::string> trace;
  std::string printed;
  FakePairing* fake = nullptr;
  // Called on the new pairing before the run receives it; this is where a test queues events and
  // sets the session's result.
  std::function<void(FakePairing&)> script;
  // A default status is success; once a test stores an error here, the preparation fails before
  // any pairing is created.
  base::Status prepare_error;
  cli::TargetCommand target{"sh", {}, "shell", "/p", "wss://r"};
  std::string given_before_qr;

  PairingSteps steps() {
    PairingSteps s;
    s.prepare =
        [this](const cli::TargetCommand&,
               const std::string& before_qr) -> base::Result<std::unique_ptr<PreparedPairing>> {
      given_before_qr = before_qr;
      if (!prepare_error) return base::fail(prepare_error.error());
      auto p = std::make_unique<FakePairing>(&trace);
      fake = p.get();
      if (script) script(*p);
      return std::unique_ptr<PreparedPairing>(std::move(p));
    };
    s.control_mode = [this] {
      trace.push_back("raw on");
      // A shared_ptr calls its deleter even when it holds a null pointer, so "raw off" is recorded
      // when the last owner drops the guard.
      return std::shared_ptr<void>(nullptr, [this](void*) { trace.push_back("raw off"); });
    };
    s.describe_error = describe;
    s.report_established = [this] { trace.push_back("established"); };
    s.remember_recent = [this](const cli::TargetCommand& t) {
      trace.push_back("remember " + *t.relay);
    };
    s.print_err = [this](std::string_view text) { printed += text; };
    return s;
  }
  // Reads the target and the prepared error anew, so one test can call it several times with
  // different settings.
  PairingRunEnd run() {
    auto s = steps();
    return run_launcher_pairing(target, CliLanguage::English, s);
  }
};

// A cancel is recognised although context is wrapped around it, and leads back to the tools with
// nothing printed. Any other failure is recoverable and keeps its message. The empty trace shows
// that neither path touched the terminal mode or made a pairing.
TEST_F(LauncherPairing, PreparationFailures) {
  prepare_error = base::fail(base::Error("cancelled by user").context("relay health check failed"));
  PairingRunEnd end = run();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::ReturnToTools);
  EXPECT_EQ(printed, "");
  prepare_error = base::fail("initial relay connection failed; x was not started");
  end = run();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Recoverable);
  EXPECT_EQ(end.error.message(), "initial relay connection failed; x was not started");
  EXPECT_TRUE(trace.empty());
}

TEST_F(LauncherPairing, JoinedAppRunsTheSessionAfterTheTerminalModeIsBack) {
  script = [](FakePairing& p) { p.scripted.events = {Event{binary(p.pairing.app_joined())}}; };
  const PairingRunEnd end = run();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Finished);
  // What is remembered is the target as the preparation settled it, not as it was typed.
  EXPECT_EQ(trace, (std::vector<std::string>{"raw on", "established", "remember wss://settled",
                                             "raw off", "session", "connection closed"}));
  // The waiting text goes to the preparation, which prints it above the code: nothing is
  // printed below the code.
  EXPECT_EQ(given_before_qr, "\n" + session::waiting_text(CliLanguage::English) + "\n");
  EXPECT_EQ(printed, "");
}

// By now the app has joined and the session has run, so its failure ends the run as fatal, unlike
// a failed preparation or a refused join, which are recoverable.
TEST_F(LauncherPairing, SessionErrorIsFatal) {
  script = [](FakePairing& p) {
    p.scripted.events = {Event{binary(p.pairing.app_joined())}};
    p.session_result = base::fail("child failed");
  };
  const PairingRunEnd end = run();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Fatal);
  EXPECT_EQ(end.error.message(), "child failed");
}

// The trace holds neither "established" nor "remember", so a relay that refused the join does not
// enter the recent projects.
TEST_F(LauncherPairing, RefusedJoinClosesTheConnectionBeforeTheErrorAndRecordsNothing) {
  script = [](FakePairing& p) {
    p.scripted.events = {
        Event{binary(OuterFrame{OuterFrame::Error{"room expired", std::nullopt}})}};
  };
  const PairingRunEnd end = run();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Recoverable);
  EXPECT_EQ(end.error.message(), "relay said: room expired");
  EXPECT_EQ(trace, (std::vector<std::string>{"raw on", "raw off", "connection closed"}));
}

// The closed transport starts the back-off, and the scripted sleep returns a key instead of
// running out. No reconnect is queued, so the run has to end on that key before it tries to
// connect.
TEST_F(LauncherPairing, EscDuringAReconnectGivesTheTerminalAndConnectionBack) {
  script = [](FakePairing& p) {
    p.scripted.events = {Event{closed()}};
    p.scripted.sleeps = {std::optional<PairingControlAction>(PairingControlAction::EditRelay)};
  };
  const PairingRunEnd end = run();
  EXPECT_EQ(end.kind, PairingRunEnd::Kind::Control);
  EXPECT_EQ(end.action, PairingControlAction::EditRelay);
  EXPECT_EQ(trace, (std::vector<std::string>{"raw on", "raw off", "connection closed"}));
}

}  // namespace
}  // namespace velomink::tui::pairing_run
