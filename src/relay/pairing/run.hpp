#pragma once
// The pairing run of a command-line target: check the relay, make fresh pairing material,
// join the room, show the pairing link and QR code, wait (through relay drops) for the app's
// valid join, then hand over to the relay session (run_async.hpp; the whole run with the
// session is relay/pairing_session.hpp).

#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "protocol/frame.hpp"
#include "relay/pairing/control.hpp"  // kCancelledByUser, is_cancelled_by_user

namespace velomink::relay::pairing {

// The text of a relay `error` frame (control characters removed before it is shown).
std::string relay_error_description(std::string_view message,
                                    std::optional<protocol::RelayErrorCode> code);

}  // namespace velomink::relay::pairing
