#pragma once
// The whole command-line pairing run: the pairing (relay/pairing) with its hand-over wired to
// the relay session (relay/session). It sits above both, so neither includes the other's run.

#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "relay/pairing/run_async.hpp"

namespace velomink::relay::pairing {

// Hands a paired connection to the live session: the one place that builds the session's
// environment from the pairing's. The session runs until the child has exited and everything is
// torn down; blocking work goes to `rt`'s blocking pool.
runtime::Task<base::Status> hand_over_to_session(runtime::Runtime& rt, PreparedPairing& prepared,
                                                 const crypto::SessionKeys& keys,
                                                 const runtime::Sleeper* sleeper);

// Runs the whole pairing and then the relay session on the program's runtime, with Ctrl-C as
// the interrupt.
base::Status run_pairing_session(const cli::TargetCommand& target, const std::string& relay);

}  // namespace velomink::relay::pairing
