#pragma once
// The program's spine: one command line in, one action, one exit status out.
//
// Exit statuses: 0 when the action finished (also after help or version), 1 when it failed
// (after the "Error: " report on standard error), 2 when the command line was refused, 128 +
// the signal's number when SIGTERM or SIGHUP ended a session.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/args.hpp"
#include "cli/command.hpp"
#include "cli/i18n.hpp"

namespace velomink::app {
using namespace ::velomink::cli;

// The whole program after process start: `argv` as the system gave it (bytes).
int run_program(const std::vector<std::string>& argv);

namespace main {

// Runs cli_main and turns its outcome into the exit status, reporting an error first.
int report_main_result(const std::vector<std::string>& argv);

// The program's main function. The local-only run is synchronous; an asynchronous runtime for
// the relay session is to be built here, running async_main on the calling thread.
base::Result<int> cli_main(const std::vector<std::string>& argv);

// The main task: language, command line, dispatch. Its value is the exit status of a command
// line that ended in the parser (help, version, refusal), else 0.
base::Result<int> async_main(const std::vector<std::string>& argv);

// Writes a command's output to standard output; a write that fails is the command's error
// ("failed to write to standard output", caused by the system's error).
base::Status print_stdout(std::string_view text);

base::Status dispatch(const args::Cli& cli, i18n::CliLanguage lang);

// Runs the self-update `job` on a worker of its own while the caller waits. A job that ends by
// an exception, or cannot be started, fails with "update task failed" caused by what ended it.
base::Status run_update_job(const std::function<base::Status()>& job);

base::Status show_config(bool path_only, i18n::CliLanguage lang);
base::Status show_pairing_qr(const args::QrArgs& args, i18n::CliLanguage lang);
base::Result<std::string> target_from_recent(const TargetCommand& target);
std::string missing_pairing_session_error(std::string_view kind,
                                          const std::filesystem::path& project);

}  // namespace main
}  // namespace velomink::app
