#pragma once
// The pairing run's steps as coroutines, with what tests replace: the clock of the waits, the
// TLS roots, the interrupt and where the run's texts go. Relay coroutine code only.

#include <functional>
#include <memory>
#include <string>

#include "crypto/crypto.hpp"
#include "relay/pairing/app_wait.hpp"
#include "relay/pairing/material.hpp"
#include "relay/pairing/qr.hpp"
#include "relay/pairing/run.hpp"
#include "relay/runtime/async.hpp"
#include "relay/transport/connection.hpp"

namespace velomink::relay::pairing {

struct PreparedPairing {
  cli::TargetCommand target;
  PairingMaterial material;
  crypto::KeyPair key_pair;
  std::filesystem::path project;
  transport::RelayConnection connection;
  std::shared_ptr<const secure::CliSecureHandshake> handshake;
  std::shared_ptr<const transport::RelayTransportReconnect> reconnect;
};

struct PairingEnv {
  const runtime::Sleeper* sleeper = &runtime::real_sleeper();
  std::shared_ptr<const transport::TlsRoots> roots = transport::TlsRoots::embedded();
  std::shared_ptr<runtime::Interrupt> interrupt;    // Ctrl-C
  std::function<void(std::string_view)> print_err;  // standard error by default
  // Printed just before the QR code, so that the code is the last thing on the screen (the
  // launcher's waiting text).
  std::string before_qr;
  // The size of the terminal the code is printed on; nothing when that is no terminal. By
  // default the window of standard error.
  std::function<std::optional<TerminalCells>()> terminal_cells;
  // The relay session the run hands over to once the app has joined, with the prepared
  // pairing (its connection passes to the session) and the app's keys. It is given from above
  // both, so the pairing run never includes the session. None: the run ends at the hand-over
  // with "relay session is not available in this build" (tests of the pairing alone).
  std::function<runtime::Task<base::Status>(PreparedPairing&, const crypto::SessionKeys&)>
      run_session;
};

runtime::Task<base::Result<PreparedPairing>> prepare_pairing(const cli::TargetCommand& target,
                                                             const std::string& relay,
                                                             const PairingEnv& env);

// One read of the relay connection as the wait for the app sees it (its data moved out).
RelayMessage as_wait_message(base::Result<transport::WsMessage>& read);

// Waits for the app on `prepared`'s connection (re-joining on loss) and returns its keys.
runtime::Task<base::Result<crypto::SessionKeys>> wait_for_app(PreparedPairing& prepared,
                                                              const PairingEnv& env);

// prepare, wait, then the hand-over.
runtime::Task<base::Status> run_pairing_session_async(const cli::TargetCommand& target,
                                                      const std::string& relay,
                                                      const PairingEnv& env);

void report_secure_session_established();

}  // namespace velomink::relay::pairing
