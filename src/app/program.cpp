/*
 * Turns one command line into one action and one exit status. The argument list goes through the
 * parser, and what comes out is either text to print with a status, or a parsed command that
 * dispatch hands to the launcher, a session, the stored recents, the config display or the
 * updater. Failures travel back up as error values and are printed in a single place,
 * report_main_result, so the functions below it add context instead of reporting. Command output
 * goes through print_stdout, which makes a failed write an error of the command.
 */
#include "app/program.hpp"

#include <pthread.h>

#include <sys/stat.h>

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/config.hpp"
#include "cli/recent_store.hpp"
#include "cli/stdio.hpp"
#include "cli/store_file.hpp"
#include "cli/try.hpp"
#include "launcher/session.hpp"
#include "relay/local/end_signals.hpp"
#include "relay/local/local_only.hpp"
#include "relay/pairing/show_qr.hpp"
#include "relay/pairing_session.hpp"
#include "update/command.hpp"

namespace velomink::app {
using namespace ::velomink::cli;

using i18n::CliLanguage;

int run_program(const std::vector<std::string>& argv) {
  return main::report_main_result(argv);
}

namespace main {

// The signal is looked at before the result, so a session ended by a signal reports that status
// even if its teardown also returned an error.
int report_main_result(const std::vector<std::string>& argv) {
  auto r = cli_main(argv);
  // A session that SIGTERM or SIGHUP ended has been torn down like any other; the status says
  // which signal asked for it, as if it had ended the process, and nothing more is printed.
  if (const int sig = relay::local::end_signals::received_termination_signal(); sig != 0)
    return relay::local::end_signals::termination_exit_status(sig);
  if (r) return *r;
  // The outcome of this print is dropped: when standard error itself fails there is nowhere left
  // to report to, and the status is 1 either way.
  [[maybe_unused]] auto printed = stdio::print_err(r.error().report());
  return 1;
}

base::Result<int> cli_main(const std::vector<std::string>& argv) {
  return async_main(argv);
}

base::Result<int> async_main(const std::vector<std::string>& argv) {
  // The language is settled before parsing because the parser itself takes it, so help and
  // refusals already use it.
  const CliLanguage lang = i18n::from_system_locale();
  auto cli = args::Cli::parse_for_language(lang, argv);
  if (!cli) {
    const auto& exit = cli.error();
    // Help and version are the output the user asked for: one that cannot be written is a
    // failure of the command, not a silent success.
    if (!exit.out.empty()) VM_TRY_VOID(print_stdout(exit.out));
    // Unlike the output above, a failed write here is ignored, so the parser's own status still
    // reaches the caller.
    if (!exit.err.empty()) [[maybe_unused]]
      auto r = stdio::print_err(exit.err);
    return exit.status;
  }
  // A dispatch error leaves here as an error, which report_main_result turns into status 1; 0
  // means the action succeeded.
  VM_TRY_VOID(dispatch(*cli, lang));
  return 0;
}

base::Status print_stdout(std::string_view text) {
  auto written = stdio::print_out(text);
  // The system's error stays in the chain as the cause, under the outer message added here.
  if (!written)
    return std::unexpected(
        std::move(written).error().context("failed to write to standard output"));
  return {};
}

namespace {

base::Status run_target(const TargetCommand& target) {
  // Having a relay is what decides between the two kinds of session; the relay is passed as a
  // string of its own beside the target.
  if (target.relay) return relay::pairing::run_pairing_session(target, std::string(*target.relay));
  return relay::local::run_interactive(target);
}

// The self-update blocks on curl; it runs on a worker of its own while the main task waits.
base::Status run_update(const args::UpdateArgs& args, CliLanguage lang) {
  // Capturing by reference is sound because run_update_job joins its worker before it returns, so
  // args and lang outlive the job.
  return run_update_job([&] {
    return update::run_update_command_blocking(args.manifest_url, args.download_only, lang);
  });
}

// The launcher reads the language and the settings itself.
base::Status run_launcher() {
  // The backend is a local here, so it stays alive until the launcher session has returned.
  auto backend = tui::system_backend();
  return tui::session::run_launcher_session(backend);
}

}  // namespace

// Keeps two outcomes apart. A job that returned, even with an error, fills result and is passed on
// unchanged; a job that threw or never started leaves result empty and fills ended, which gets the
// outer message.
base::Status run_update_job(const std::function<base::Status()>& job) {
  std::optional<base::Status> result;
  std::optional<base::Error> ended;  // why the job did not complete
  try {
    // The worker writes result and ended through references without a lock; the join below orders
    // those writes before the reads that follow.
    std::thread worker([&] {
      ::pthread_setname_np(::pthread_self(), "vm-update");
      // An exception that left the thread's function would call std::terminate, so both handlers
      // turn it into an error value instead.
      try {
        result = job();
      } catch (const std::exception& e) {
        ended = base::Error(e.what());
      } catch (...) {
        ended = base::Error("the update job ended with an exception that is not a standard one");
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws system_error when the system cannot create a thread; the
    // job has then not run at all.
    ended = base::Error(fmt::format("no thread for the update job: {}", e.what()));
  }
  // A job that threw "disk full" is reported as "update task failed", caused by "disk full".
  if (!result)
    return base::fail(std::move(ended).value_or(base::Error()).context("update task failed"));
  return std::move(*result);
}

// Picks the action by the command's shape, not its kind, so several kinds can share a branch. No
// command at all means the launcher, the same as the Tui shape.
base::Status dispatch(const args::Cli& cli, CliLanguage lang) {
  using args::CommandShape;
  if (!cli.command) return run_launcher();
  const args::Command& command = *cli.command;
  switch (args::builtin_command(command.kind).shape) {
    case CommandShape::Tui:
      return run_launcher();
    case CommandShape::Shell:
    case CommandShape::Agent:
    case CommandShape::Tool:
      return run_target(CLI_TRY(TargetCommand::from_command(command)));
    case CommandShape::Qr:
      return show_pairing_qr(command.get<args::QrArgs>(), lang);
    case CommandShape::Recent: {
      auto path = CLI_TRY(recent_store::recent_file_path());
      auto store = CLI_TRY(recent_store::RecentStore::load(path));
      return print_stdout(recent_store::format_recent_list_for_language(store, lang));
    }
    case CommandShape::Run: {
      auto path = CLI_TRY(recent_store::recent_file_path());
      auto store = CLI_TRY(recent_store::RecentStore::load(path));
      // The selector is resolved against the stored list, and the target found then takes the same
      // path as a command typed with a relay.
      auto target = CLI_TRY(store.resolve_target(command.get<args::RunArgs>().selector));
      // Checked before the session starts, so a stored target without a relay fails with its own
      // message.
      auto relay = CLI_TRY(target_from_recent(target));
      return relay::pairing::run_pairing_session(target, relay);
    }
    case CommandShape::Forget: {
      auto path = CLI_TRY(recent_store::recent_file_path());
      // The removal works on the file by its path and gives back the removed entry, whose id is
      // what the confirmation shows.
      auto removed =
          CLI_TRY(recent_store::forget_recent_at(path, command.get<args::ForgetArgs>().selector));
      return print_stdout(fmt::format("{} {}\n", i18n::pick(lang, "forgot", "已删除"), removed.id));
    }
    case CommandShape::Config:
      return show_config(command.get<args::ConfigArgs>().path, lang);
    case CommandShape::Update:
      return run_update(command.get<args::UpdateArgs>(), lang);
  }
  // Each case above returns; this is only for a shape value outside the listed ones.
  return {};
}

base::Status show_config(bool path_only, CliLanguage lang) {
  auto path = CLI_TRY(config::config_dir()) / "config.json";
  // Answered before the file is read, so the path can be printed even when the config does not
  // load.
  if (path_only) return print_stdout(store_file::display(path) + "\n");
  // Loading comes before the first line of output, so a config that does not load yields only the
  // error.
  auto loaded = CLI_TRY(config::Config::load(path));
  // Each line is printed as soon as it is known, so that a later failure leaves the earlier ones.
  VM_TRY_VOID(print_stdout(fmt::format("{}: {}\n", i18n::pick(lang, "config file", "配置文件"),
                                       store_file::display(path))));
  // This check only decides whether the note is printed; the settings shown come from the load
  // above.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    VM_TRY_VOID(print_stdout(
        std::string(i18n::pick(lang, "(file does not exist yet; showing built-in defaults)",
                               "（文件尚不存在；显示内置默认配置）")) +
        "\n"));
  }
  return print_stdout(CLI_TRY(loaded.to_json_text()) + "\n");
}

base::Status show_pairing_qr(const args::QrArgs& args, CliLanguage lang) {
  // The kind is checked first, so a bad one is reported before the directory is looked up.
  if (auto ok = validate_session_kind(args.kind); !ok)
    return std::unexpected(
        std::move(ok).error().context("invalid session kind `" + args.kind + "`"));
  std::filesystem::path project;
  if (args.project) {
    project = *args.project;
  } else {
    // Without a project argument the session is looked up for the directory the command was
    // started in.
    auto dir = current_directory();
    if (!dir)
      return std::unexpected(std::move(dir).error().context("failed to read current directory"));
    project = std::move(*dir);
  }
  // The sink keeps the two streams apart and hands the result of each write back to the pairing
  // code.
  const relay::pairing::PairingShowSink sink{
      [](std::string_view text) { return stdio::print_out(text); },
      [](std::string_view text) { return stdio::print_err(text); }};
  // There are three outcomes: an error returns from here, false means nothing is stored for this
  // project and kind, and true means the pairing was shown.
  const bool found = VM_TRY(relay::pairing::show_stored_pairing(
      project, args.kind, args.png, lang, relay::pairing::system_unix_seconds(), sink));
  if (!found) return base::fail(missing_pairing_session_error(args.kind, project));
  return {};
}

// Only a target with a relay can be run again from the list, since the session started for it
// needs one.
base::Result<std::string> target_from_recent(const TargetCommand& target) {
  if (!target.relay) return base::fail("recent target is missing relay configuration");
  return *target.relay;
}

std::string missing_pairing_session_error(std::string_view kind,
                                          const std::filesystem::path& project) {
  // The kind is used twice, once to name what was not found and once as the subcommand in the
  // suggested command line.
  return fmt::format(
      "no pairing session for `{}` in {}; start one first, e.g. `velomink {} --relay <url>`", kind,
      store_file::display(project), kind);
}

}  // namespace main
}  // namespace velomink::app
