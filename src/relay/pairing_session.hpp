#pragma once
// The whole command-line pairing run: the pairing (relay/pairing) with its hand-over wired to
// the relay session (relay/session). It sits above both, so neither includes the other's run.

#include <string>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace velomink::relay::pairing {

// Runs the whole pairing and then the relay session on the program's runtime, with Ctrl-C as
// the interrupt.
base::Status run_pairing_session(const cli::TargetCommand& target, const std::string& relay);

}  // namespace velomink::relay::pairing
