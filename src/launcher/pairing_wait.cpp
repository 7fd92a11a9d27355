/*
 * Drives the wait for the app as a loop: AppWait names the next step, the port carries it out, and
 * the outcome goes back to AppWait for the following step. A control action from the port ends the
 * loop at once, without asking AppWait.
 */
#include "launcher/pairing_wait.hpp"

namespace velomink::tui::pairing_wait {

namespace {

using Step = relay::pairing::AppWait::Step;

WaitEnd control(PairingControlAction a) {
  return {WaitEnd::Kind::Control, {}, a, {}};
}
WaitEnd fatal(base::Error e) {
  return {WaitEnd::Kind::Fatal, {}, {}, std::move(e)};
}

}  // namespace

WaitEnd wait_for_app(PairingWaitPort& port, const relay::secure::CliSecureHandshake& handshake,
                     const ErrorDescription& describe_error) {
  relay::pairing::AppWait decide(handshake, describe_error);
  Step step = relay::pairing::AppWait::start();
  for (;;) {
    // Written before the step is acted on, so the lines that come with a final Joined or Failed
    // step are not lost.
    for (auto& line : step.log) port.log(line.level, std::move(line.text));
    switch (step.kind) {
      case Step::Kind::Joined:
        return {WaitEnd::Kind::Joined, step.keys, {}, {}};
      case Step::Kind::Failed:
        return {WaitEnd::Kind::Recoverable, {}, {}, std::move(step.error)};
      case Step::Kind::Read: {
        auto event = port.wait();
        if (!event) return fatal(std::move(event).error());
        if (const auto* action = std::get_if<PairingControlAction>(&*event))
          return control(*action);
        step = decide.on_message(std::get<RelayMessage>(*event));
        break;
      }
      case Step::Kind::Sleep: {
        auto slept = port.sleep(step.delay);
        if (!slept) return fatal(std::move(slept).error());
        if (*slept) return control(**slept);
        step = decide.on_slept();
        break;
      }
      case Step::Kind::Connect: {
        auto r = port.reconnect();
        if (!r) return fatal(std::move(r).error());
        if (r->control) return control(*r->control);
        // A connection that failed is no error of the port: its status goes to AppWait, which
        // decides what follows. Only a failed reconnect() call itself is fatal.
        step = decide.on_connected(r->connected);
        break;
      }
    }
  }
}

}  // namespace velomink::tui::pairing_wait
