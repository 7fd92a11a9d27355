#pragma once
// The pairing run of a command-line target: check the relay, make fresh pairing material,
// join the room, show the pairing link and QR code, wait (through relay drops) for the app's
// valid join, then hand over to the relay session.

#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "protocol/frame.hpp"
#include "relay/pairing/control.hpp"  // kCancelledByUser, is_cancelled_by_user

namespace velomink::relay::pairing {

// Runs the whole pairing on the program's runtime, with Ctrl-C as the interrupt.
base::Status run_pairing_session(const cli::TargetCommand& target, const std::string& relay);

// The text of a relay `error` frame (control characters removed before it is shown).
std::string relay_error_description(std::string_view message,
                                    std::optional<protocol::RelayErrorCode> code);

}  // namespace velomink::relay::pairing
