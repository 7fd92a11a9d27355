#include "launcher/pairing_run.hpp"

namespace velomink::tui::pairing_run {

PairingRunEnd run_launcher_pairing(const cli::TargetCommand& target, CliLanguage lang,
                                   PairingSteps& steps) {
  // The waiting text goes above the code: printed below it, it pushes the code's top off a
  // window that only just holds it.
  auto prepared = steps.prepare(target, "\n" + session::waiting_text(lang) + "\n");
  if (!prepared) {
    if (is_cancelled_by_user(prepared.error()))
      return PairingRunEnd::control(PairingControlAction::ReturnToTools);
    return PairingRunEnd::recoverable(std::move(prepared).error());
  }
  std::unique_ptr<PreparedPairing> pairing = std::move(*prepared);
  pairing_wait::WaitEnd end;
  {
    std::shared_ptr<void> raw_mode = steps.control_mode();
    end = pairing_wait::wait_for_app(pairing->port(), pairing->handshake(), steps.describe_error);
    if (end.kind == pairing_wait::WaitEnd::Kind::Joined) {
      steps.report_established();
      steps.remember_recent(pairing->target());
    }
  }  // the terminal mode is given back before the session or any error message
  switch (end.kind) {
    case pairing_wait::WaitEnd::Kind::Control:
      return PairingRunEnd::control(end.action);
    case pairing_wait::WaitEnd::Kind::Recoverable:
      pairing.reset();  // the relay connection is closed before the error is shown
      return PairingRunEnd::recoverable(std::move(end.error));
    case pairing_wait::WaitEnd::Kind::Fatal:
      return PairingRunEnd::fatal(std::move(end.error));
    case pairing_wait::WaitEnd::Kind::Joined:
      break;
  }
  if (auto ran = pairing->run_session(*end.keys); !ran)
    return PairingRunEnd::fatal(std::move(ran).error());
  return PairingRunEnd::finished();
}

}  // namespace velomink::tui::pairing_run
