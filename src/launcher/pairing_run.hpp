#pragma once
// The launcher's own pairing run: prepare (health check, log, material, first connection, QR
// code), print the waiting text, wait for the app with the control keys in raw mode, then
// hand over to the relay session. The relay-side steps are supplied by the caller; the order,
// the outcomes and what is released before returning are kept here.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "launcher/pairing_wait.hpp"
#include "launcher/session.hpp"
#include "relay/pairing/control.hpp"

namespace velomink::tui::pairing_run {

// One prepared pairing: its relay connection (behind the wait port) and its handshake.
class PreparedPairing {
 public:
  virtual ~PreparedPairing() = default;
  virtual pairing_wait::PairingWaitPort& port() = 0;
  virtual const relay::secure::CliSecureHandshake& handshake() = 0;
  // The target as the preparation settled it (the project's real path, the checked relay
  // address): what runs, and what the recent sessions remember.
  virtual const cli::TargetCommand& target() const = 0;
  // Runs the relay session with the joined app's keys; the connection passes to it.
  virtual base::Status run_session(const crypto::SessionKeys& keys) = 0;
};

struct PairingSteps {
  // `before_qr` is printed just before the QR code, so that the code is the last thing shown.
  std::function<base::Result<std::unique_ptr<PreparedPairing>>(const cli::TargetCommand&,
                                                               const std::string& before_qr)>
      prepare;
  // Raw input mode for the control keys while waiting; released when the holder is dropped.
  std::function<std::shared_ptr<void>()> control_mode;
  pairing_wait::ErrorDescription describe_error;
  std::function<void()> report_established;
  std::function<void(const cli::TargetCommand&)> remember_recent;
  std::function<void(std::string_view)> print_err;
};

// True when any message of the chain is exactly "cancelled by user".
using relay::pairing::is_cancelled_by_user;

PairingRunEnd run_launcher_pairing(const cli::TargetCommand& target, CliLanguage lang,
                                   PairingSteps& steps);

}  // namespace velomink::tui::pairing_run
