#pragma once
// The launcher's pairing run on a live relay: the preparation and the hand-over to the relay
// session run on a relay runtime, and the wait for the app races the next relay message, the
// control keys (read on a thread of their own while standard input is in raw mode) and the
// interrupt signal. Asio stays in the .cpp; callers see only forward declarations.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "launcher/session.hpp"

namespace velomink::relay::runtime {
class Runtime;
class Sleeper;
class Interrupt;
}  // namespace velomink::relay::runtime
namespace velomink::relay::transport {
class TlsRoots;
}

namespace velomink::tui::relay_pairing {

// One look at the control keys, waiting at most the given time: a key, nothing, or a failure
// to poll or read the terminal.
using KeyPoll =
    std::function<base::Result<std::optional<PairingControlAction>>(std::chrono::milliseconds)>;

// Standard input, decoded as the pairing control keys (Esc, Ctrl-C).
KeyPoll terminal_key_poll();

// What tests replace; every field left empty takes the program's own.
struct Options {
  const relay::runtime::Sleeper* sleeper = nullptr;         // back-off and session timers
  std::shared_ptr<const relay::transport::TlsRoots> roots;  // embedded Mozilla roots
  std::shared_ptr<relay::runtime::Interrupt> interrupt;     // SIGINT
  KeyPoll poll_key;                                         // terminal_key_poll()
  std::function<void(std::string_view)> print_err;          // standard error
};

// The launcher's pairing run for `target` (which has a relay address) on `rt`.
PairingRunEnd run_launcher_pairing_on(relay::runtime::Runtime& rt, const cli::TargetCommand& target,
                                      CliLanguage lang, const Options& options = {});

// The same on a runtime of its own, as the launcher loop runs it.
PairingRunEnd run_launcher_pairing(const cli::TargetCommand& target, CliLanguage lang);

// After a pairing error: raw mode on standard input, then the first of Esc, the Ctrl-C key and
// the interrupt signal (which counts as Ctrl-C); the terminal mode comes back before it returns.
base::Result<PairingControlAction> wait_pairing_control_on(relay::runtime::Runtime& rt,
                                                           const Options& options = {});
base::Result<PairingControlAction> wait_pairing_control();

}  // namespace velomink::tui::relay_pairing
