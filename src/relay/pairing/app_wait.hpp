#pragma once
// The wait for the app once the pairing QR code is shown, as decisions without I/O: what each
// relay message means, when to reconnect, how long to pause before each attempt, and which log
// lines go with each step. The command-line pairing run and the launcher's drive the same
// decisions; each races the steps against its own interrupts (Ctrl-C, the control keys).
//
// A lost connection is re-made with the same handshake, so the room, the token and the QR
// code already shown stay valid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "protocol/frame.hpp"
#include "relay/secure/secure.hpp"

namespace velomink::relay::pairing {

// One read of the relay connection, as the wait sees it.
struct RelayMessage {
  enum class Kind { Binary, Other, Closed };  // Other: text, ping, pong, close or raw frames
  Kind kind = Kind::Other;
  base::Bytes bytes;  // for Binary
};

enum class WaitLogLevel { Debug, Info, Warn };

// The session log's name of the level: "DEBUG", "INFO" or "WARN".
std::string_view log_level_name(WaitLogLevel level);

struct WaitLogLine {
  WaitLogLevel level = WaitLogLevel::Info;
  std::string text;
  bool operator==(const WaitLogLine&) const = default;
};

// The text of a relay `error` frame as the user sees it.
using ErrorDescription = std::function<std::string(const protocol::OuterFrame::Error&)>;
// The relay's description of the frame without its control characters (relay-supplied text
// never reaches the terminal with them).
std::string shown_relay_error(const protocol::OuterFrame::Error& error);

// What one binary message means while waiting.
struct Verdict {
  enum class Kind { Drop, Joined, Fail };
  Kind kind = Kind::Drop;
  std::optional<crypto::SessionKeys> keys;
  base::Error error;
  std::string debug_line;  // for a peer_joined: what it carried
};
Verdict judge_binary_message(std::span<const std::uint8_t> bytes,
                             const secure::CliSecureHandshake& handshake,
                             const ErrorDescription& describe_error);

// The pause before reconnect attempt n (from 1): the relay link's back-off, 1, 2, 4, 8, 16,
// then 30 seconds.
std::chrono::seconds reconnect_delay(std::uint32_t attempt);

class AppWait {
 public:
  struct Step {
    enum class Kind {
      Read,     // wait for the next relay message
      Sleep,    // pause `delay`, then reconnect
      Connect,  // connect and join again with the same handshake
      Joined,   // the app has joined: `keys`
      Failed,   // the wait ends with `error` (an undecodable frame, a relay error, a refused join)
    };
    Kind kind = Kind::Read;
    std::chrono::seconds delay{0};
    std::optional<crypto::SessionKeys> keys;
    base::Error error;
    std::vector<WaitLogLine> log;  // written before the step is carried out
  };

  AppWait(const secure::CliSecureHandshake& handshake, ErrorDescription describe_error)
      : handshake_(handshake), describe_error_(std::move(describe_error)) {}

  [[nodiscard]] static Step start() { return {}; }
  // After a Read.
  Step on_message(const RelayMessage& message);
  // After a Sleep that ran its course.
  Step on_slept() const;
  // After a Connect: its outcome. On success the caller has replaced its connection.
  Step on_connected(const base::Status& connected);

 private:
  const secure::CliSecureHandshake& handshake_;
  ErrorDescription describe_error_;
  std::uint32_t attempt_ = 1;  // of the reconnect in progress; saturates
};

}  // namespace velomink::relay::pairing
