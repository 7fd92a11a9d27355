/*
 * Drives the launcher from a chosen tool to its run and back again, as one loop over a
 * `LauncherBackend`. A round passes the settings and the previous choice to `select`, turns the
 * answer into a `TargetCommand`, and runs it locally or through pairing, depending on whether it
 * has a relay. The way the run ended becomes a `LauncherOutcome`, which decides whether the loop
 * returns and what the next round starts from. The settings, the notice mailbox and the notice
 * slot live outside the loop, so they carry over between rounds.
 */
#include "launcher/session.hpp"

#include "update/notice.hpp"

#include "cli/stdio.hpp"
#include "launcher/relay_pairing.hpp"
#include "launcher/select.hpp"
#include "launcher/terminal_signals.hpp"
#include "launcher/tui/terminal.hpp"
#include "relay/local/local_only.hpp"

namespace velomink::tui {

using cli::i18n::pick;

namespace session {

// EditRelay carries the choice because the loop hands it back to `select` as `previous`;
// ReturnToTools needs none, since the next round starts afresh.
LauncherOutcome session_outcome_for_pairing_control(const LaunchChoice& choice,
                                                    PairingControlAction action) {
  if (action == PairingControlAction::ReturnToTools)
    return {LauncherOutcome::Kind::ReturnToTools, std::nullopt};
  return {LauncherOutcome::Kind::EditRelay, choice};
}

std::string waiting_text(CliLanguage lang) {
  return std::string(pick(lang,
                          "Waiting:\n  Scan the QR in the Velomink app to join.\n\nControls:\n"
                          "  Esc    edit relay URL\n  Ctrl-C return to tools",
                          "等待:\n  请用 Velomink app 扫描二维码并加入。\n\n操作:\n"
                          "  Esc    修改 relay 地址\n  Ctrl-C 返回工具选择"));
}

// Keep the keys named here in step with the actions `wait_pairing_control` reports: Esc is
// EditRelay, Ctrl-C is ReturnToTools.
std::string_view recoverable_hint(CliLanguage lang) {
  return pick(lang, "Press Esc to go back and edit the relay URL, or Ctrl-C to return to tools.",
              "按 Esc 返回修改 relay 地址，按 Ctrl-C 回到工具选择。");
}

}  // namespace session

namespace config_load {

LoadedConfig load_config(const std::optional<fs::path>& path, CliLanguage lang,
                         const std::function<void(std::string_view)>& print_err) {
  // `loaded` stays false here, as it does after a failed load, and the session then gives `select`
  // no path to save to.
  if (!path) return {};
  auto loaded = cli::config::Config::load(*path);
  if (loaded) return {std::move(*loaded), true};
  print_err(std::string(pick(lang, "warning: ignoring invalid config", "警告：忽略无效配置")) +
            " " + display_path(*path) + ": " + loaded.error().one_line() + "\n");
  return {};
}

}  // namespace config_load

namespace {

base::Result<cli::TargetCommand> target_for(const LaunchChoice& choice) {
  // A builtin is identified by its name, while a custom tool brings its own command and arguments;
  // both take the relay from the choice, and the loop branches on it.
  if (choice.tool.kind == LaunchTool::Kind::Builtin)
    return cli::TargetCommand::for_kind(choice.tool.name, choice.project, choice.relay);
  return cli::TargetCommand::for_custom(choice.tool.name, choice.tool.cmd, choice.tool.args,
                                        choice.project, choice.relay);
}

}  // namespace

LauncherBackend system_backend() {
  LauncherBackend b;
  b.select = [](cli::config::Config& config, const std::optional<fs::path>& path, CliLanguage lang,
                const std::optional<LaunchChoice>& previous, NoticeMailbox& notices,
                std::optional<UpdateNotice>& slot) {
    // A signal while the screens hold the terminal gives it back before the process ends.
    TerminalSignalGuard on_signal(TerminalSignalGuard::Screen::FullScreen,
                                  TerminalSignalGuard::Signals::SigintAndSigterm);
    // Constructed after the guard, so the guard saves the terminal modes before this object
    // exists, and destroyed before it, so the signal handlers stay in place until this object is
    // gone.
    PosixTerminal terminal;
    return select::select_launch(terminal, config, path, lang, previous, notices, slot);
  };
  b.run_local = [](const cli::TargetCommand& target) {
    return relay::local::run_interactive(target);
  };
  b.run_pairing = [](const cli::TargetCommand& target, CliLanguage lang) {
    return relay_pairing::run_launcher_pairing(target, lang);
  };
  b.wait_pairing_control = [] { return relay_pairing::wait_pairing_control(); };
  b.print_err = [](std::string_view text) {
    [[maybe_unused]] auto r = cli::stdio::print_err(text);
  };
  // The check runs once, on a thread of its own, and never prints: any failure (a thread or a
  // stop pipe that cannot be had among them) means no notice. Leaving the launcher stops it:
  // a curl still running is killed, so the leaving never waits for the network.
  b.start_update_check = [](std::shared_ptr<NoticeMailbox> box) {
    auto started = pty::StoppableThread::start(
        "vm-update-check", [box = std::move(box)](const base::StopPipe& stop) {
          try {
            if (auto latest = update::check_update_notice({}, &stop)) box->post(std::move(*latest));
          } catch (...) {
          }
        });
    // An empty thread object stands for a check that could not start, so the session needs no
    // separate case for it.
    return started ? std::move(*started) : pty::StoppableThread{};
  };
  return b;
}

namespace session {

base::Status run_launcher_session(LauncherBackend& backend, CliLanguage lang,
                                  const std::optional<fs::path>& config_path) {
  auto loaded = config_load::load_config(config_path, lang, backend.print_err);
  // One object serves the whole session and `select` gets it by reference, so `return_to_launcher`
  // below is read as the screens last left it.
  cli::config::Config config = std::move(loaded.config);
  // Settings that failed to load are never written back over the user's file.
  const std::optional<fs::path> save_path = loaded.loaded ? config_path : std::nullopt;
  auto notices = std::make_shared<NoticeMailbox>();
  // Stopped and joined on every way out of the loop.
  pty::StoppableThread update_check;
  // Started ahead of the loop, so a session has one check however many rounds it runs.
  if (backend.start_update_check) update_check = backend.start_update_check(notices);
  std::optional<UpdateNotice> notice_slot;
  std::optional<LaunchChoice> previous;
  for (;;) {
    auto selected =
        VM_TRY(backend.select(config, save_path, lang, previous, *notices, notice_slot));
    // No selection means the user left the screens: the session ends with success, not with an
    // error.
    if (!selected) return {};
    const LaunchChoice choice = std::move(*selected);
    const cli::TargetCommand target = VM_TRY(target_for(choice));
    // The default kind is Finished, so a local run and a pairing run that simply finished need not
    // set it.
    LauncherOutcome outcome;
    if (!target.relay) {
      VM_TRY_VOID(backend.run_local(target));
    } else {
      PairingRunEnd end = backend.run_pairing(target, lang);
      switch (end.kind) {
        case PairingRunEnd::Kind::Finished:
          break;
        case PairingRunEnd::Kind::Control:
          outcome = session_outcome_for_pairing_control(choice, end.action);
          break;
        case PairingRunEnd::Kind::Fatal:
          return base::fail(std::move(end.error));
        case PairingRunEnd::Kind::Recoverable: {
          // Printed before the wait, because the hint tells the user which keys the wait answers
          // to.
          backend.print_err("\n" + end.error.one_line() + "\n\n" +
                            std::string(recoverable_hint(lang)) + "\n");
          const auto action = VM_TRY(backend.wait_pairing_control());
          outcome = session_outcome_for_pairing_control(choice, action);
          break;
        }
      }
    }
    switch (outcome.kind) {
      case LauncherOutcome::Kind::Finished:
        if (!config.return_to_launcher) return {};
        previous.reset();
        break;
      case LauncherOutcome::Kind::ReturnToTools:
        previous.reset();
        break;
      case LauncherOutcome::Kind::EditRelay:
        // The next `select` receives the choice whose relay is to be edited; the other outcomes
        // clear `previous`.
        previous = outcome.choice;
        break;
    }
  }
}

base::Status run_launcher_session(LauncherBackend& backend) {
  const CliLanguage lang = cli::i18n::from_system_locale();
  std::optional<fs::path> path;
  // Without a configuration directory the path stays empty, and the session runs on defaults and
  // saves nothing.
  if (auto dir = cli::config::config_dir()) path = *dir / "config.json";
  return run_launcher_session(backend, lang, path);
}

}  // namespace session
}  // namespace velomink::tui
