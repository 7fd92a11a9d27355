#pragma once
// The launcher's wait for the app after the pairing QR code is shown: relay messages, the two
// control keys and the interrupt signal, and reconnects with back-off that keep the same
// pairing material (so the QR code already shown still pairs). The racing of the three
// sources, the sleeps and the connects are the port's; the decisions are the pairing run's
// own (relay/pairing/app_wait.hpp), the same for the command line and the launcher.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "launcher/session.hpp"
#include "relay/pairing/app_wait.hpp"

namespace velomink::tui::pairing_wait {

using relay::pairing::ErrorDescription;
using relay::pairing::reconnect_delay;
using relay::pairing::RelayMessage;
using LogLevel = relay::pairing::WaitLogLevel;

class PairingWaitPort {
 public:
  virtual ~PairingWaitPort() = default;
  // The first of: the next relay message, a control key, the interrupt signal (reported as
  // ReturnToTools). The error is a failure to read the control keys.
  virtual base::Result<std::variant<RelayMessage, PairingControlAction>> wait() = 0;
  // Sleeps unless a control key or the interrupt comes first (then that action).
  virtual base::Result<std::optional<PairingControlAction>> sleep(std::chrono::seconds delay) = 0;
  // Connects and joins again with the same handshake; on success the new connection replaces
  // the old one. A control key or the interrupt may cut it short.
  struct Reconnect {
    std::optional<PairingControlAction> control;
    base::Status connected;
  };
  virtual base::Result<Reconnect> reconnect() = 0;
  virtual void log(LogLevel level, std::string line) = 0;
};

struct WaitEnd {
  enum class Kind { Joined, Control, Recoverable, Fatal };
  Kind kind = Kind::Joined;
  std::optional<crypto::SessionKeys> keys;                            // Joined
  PairingControlAction action = PairingControlAction::ReturnToTools;  // Control
  base::Error error;                                                  // Recoverable, Fatal
};

// Waits until the app has joined, a control action, a recoverable error (an undecodable frame,
// a relay error frame, a refused join) or a fatal one (the control keys cannot be read).
WaitEnd wait_for_app(PairingWaitPort& port, const relay::secure::CliSecureHandshake& handshake,
                     const ErrorDescription& describe_error);

}  // namespace velomink::tui::pairing_wait
