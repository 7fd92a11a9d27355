#pragma once
// The launcher's wait for the app after the pairing QR code is shown: relay messages, the two
// control keys and the interrupt signal, and reconnects with back-off that keep the same
// pairing material (so the QR code already shown still pairs). The racing of the three
// sources, the sleeps and the connects are the port's; the decisions are made here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "launcher/session.hpp"
#include "protocol/frame.hpp"
#include "relay/secure.hpp"

namespace velomink::tui::pairing_wait {

struct RelayMessage {
  enum class Kind { Binary, Other, Closed };  // Other: text, ping, pong, close or raw frames
  Kind kind = Kind::Other;
  base::Bytes bytes;  // for Binary
};

enum class LogLevel { Debug, Info, Warn };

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
  std::optional<crypto::SessionKeys> keys;  // Joined
  PairingControlAction action = PairingControlAction::ReturnToTools;  // Control
  base::Error error;  // Recoverable, Fatal
};

// The text of a relay `error` frame as shown to the user.
using ErrorDescription = std::function<std::string(const protocol::OuterFrame::Error&)>;

// Waits until the app has joined, a control action, a recoverable error (an undecodable frame,
// a relay error frame, a refused join) or a fatal one (the control keys cannot be read).
WaitEnd wait_for_app(PairingWaitPort& port, const relay::secure::CliSecureHandshake& handshake,
                     const ErrorDescription& describe_error);

// What one binary message means while waiting.
struct Verdict {
  enum class Kind { Drop, Joined, Fail };
  Kind kind = Kind::Drop;
  std::optional<crypto::SessionKeys> keys;
  base::Error error;
  std::string debug_line;  // for a peer_joined: what it carried
};
Verdict judge_binary_message(std::span<const std::uint8_t> bytes, const relay::secure::CliSecureHandshake& handshake,
                             const ErrorDescription& describe_error);

// The pause before reconnect attempt n (from 1): 1, 2, 4, 8, 16, then 30 seconds.
std::chrono::seconds reconnect_delay(std::uint32_t attempt);

}  // namespace velomink::tui::pairing_wait
