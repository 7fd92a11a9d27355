#pragma once
// The launcher loop: screens, then one run of the choice (locally, or through the launcher's
// pairing run), then back to the screens or out, as the outcome and the settings say. The
// steps that reach outside the launcher sit behind `LauncherBackend`, so the loop and its
// transitions can be driven with fakes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/config.hpp"
#include "launcher/choices.hpp"
#include "pty/thread.hpp"

namespace velomink::tui {

enum class PairingControlAction { EditRelay, ReturnToTools };

struct LauncherOutcome {
  enum class Kind { Finished, EditRelay, ReturnToTools };
  Kind kind = Kind::Finished;
  std::optional<LaunchChoice> choice;  // for EditRelay
  bool operator==(const LauncherOutcome&) const = default;
};

// How one launcher pairing run ended.
struct PairingRunEnd {
  enum class Kind { Finished, Control, Recoverable, Fatal };
  Kind kind = Kind::Finished;
  PairingControlAction action = PairingControlAction::ReturnToTools;  // for Control
  base::Error error;                                                  // for Recoverable and Fatal

  static PairingRunEnd finished() { return {}; }
  static PairingRunEnd control(PairingControlAction a) { return {Kind::Control, a, {}}; }
  static PairingRunEnd recoverable(base::Error e) { return {Kind::Recoverable, {}, std::move(e)}; }
  static PairingRunEnd fatal(base::Error e) { return {Kind::Fatal, {}, std::move(e)}; }
};

namespace session {

LauncherOutcome session_outcome_for_pairing_control(const LaunchChoice& choice,
                                                    PairingControlAction action);

// The text printed once the pairing QR code is shown, before the wait for the app.
std::string waiting_text(CliLanguage lang);
// The line printed under a pairing error.
std::string_view recoverable_hint(CliLanguage lang);

}  // namespace session

namespace config_load {

struct LoadedConfig {
  cli::config::Config config;
  // Whether it came from the file (or its absence): only then may the launcher save it.
  bool loaded = false;
};

// The settings at `path`; the defaults silently without a path, or with the warning line
// (through `print_err`) when the file cannot be read or parsed.
LoadedConfig load_config(const std::optional<fs::path>& path, CliLanguage lang,
                         const std::function<void(std::string_view)>& print_err);

}  // namespace config_load

struct LauncherBackend {
  using Select = std::function<base::Result<std::optional<LaunchChoice>>(
      cli::config::Config&, const std::optional<fs::path>& config_path, CliLanguage,
      const std::optional<LaunchChoice>& previous, NoticeMailbox&,
      std::optional<UpdateNotice>& slot)>;

  Select select;
  std::function<base::Status(const cli::TargetCommand&)> run_local;
  std::function<PairingRunEnd(const cli::TargetCommand&, CliLanguage)> run_pairing;
  // After a pairing error: waits for Esc or Ctrl-C with the terminal in raw mode.
  std::function<base::Result<PairingControlAction>()> wait_pairing_control;
  // Starts the background update check, which posts a notice into the mailbox, on a thread
  // the loop owns: leaving the launcher stops and joins it. May be empty.
  std::function<pty::StoppableThread(std::shared_ptr<NoticeMailbox>)> start_update_check;
  std::function<void(std::string_view)> print_err;
};

// The screens on this process's terminal, the local-only run, the pairing run on a relay
// runtime of its own (Ctrl-C as the interrupt), the background update check, standard error.
LauncherBackend system_backend();

namespace session {

// The loop with the language and configuration path given (none: defaults, nothing saved).
base::Status run_launcher_session(LauncherBackend& backend, CliLanguage lang,
                                  const std::optional<fs::path>& config_path);
// The loop as the program starts it: the system's language and configuration directory.
base::Status run_launcher_session(LauncherBackend& backend);

}  // namespace session
}  // namespace velomink::tui
