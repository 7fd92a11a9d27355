#pragma once
// One live relay session, from the app's join to the child's exit: the local terminal in raw
// mode, the child in a pseudo-terminal in the project, the shared cells and queues, the reader
// thread, the keyboard thread, the output and input tasks and the workspace service; then the
// teardown in its fixed order, so that the app learns of the exit and the local terminal is
// restored on every way out.
//
// Relay coroutine code only: this header brings in Asio.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/command.hpp"
#include "crypto/crypto.hpp"
#include "pty/pty.hpp"
#include "relay/runtime/task.hpp"
#include "relay/secure/secure.hpp"
#include "relay/transport/connection.hpp"
#include "workspace/service_error.hpp"

namespace velomink::relay::session {

// What the session needs of the program around it; tests shorten the clock.
struct SessionEnv {
  boost::asio::thread_pool* blocking_pool = nullptr;  // required
  const runtime::Sleeper* sleeper = &runtime::real_sleeper();
  // How long the driver waits for the output task to send `process_exit` after the child
  // exited, and for the PTY reader after the master was released.
  std::chrono::milliseconds output_task_limit{5000};
  std::chrono::milliseconds reader_limit{2000};
  // The output task ends with this error as soon as it has started, as after a mirror fault,
  // which nothing from outside the program can cause; only tests pass one.
  std::optional<std::string> output_task_error;
};

// The app joined on `connection`; runs the session until the child has exited and everything is
// torn down.
runtime::Task<base::Status> run_secure_pty_relay(
    transport::RelayConnection connection, cli::TargetCommand target, std::string room_id,
    std::shared_ptr<const secure::CliSecureHandshake> handshake,
    std::shared_ptr<const transport::RelayTransportReconnect> reconnect, crypto::SessionKeys keys,
    SessionEnv env);

// ---- pieces of the start-up, exposed for tests ------------------------------------------------

// The local terminal's size, else the GUI host's VELOMINK_GUI_BRIDGE_COLS/ROWS, else 80x24.
pty::WinSize raw_initial_size();

// The project as the app sees it: its canonical path as text and its id (the first 16 bytes of
// SHA-256 over the path's bytes, in lower-case hex), and the canonical path itself, which the
// workspace works in (the text may have U+FFFD where the name is not UTF-8).
struct ProjectMetadata {
  std::string project_path;
  std::string project_id;
  std::filesystem::path root;  // the canonical path itself, its bytes as they are
};
workspace::WsResult<ProjectMetadata> cli_metadata_for_target(const cli::TargetCommand& target);

bool is_codex_like_target(std::string_view kind);

// "[\"a\", \"b\"]": each argument quoted with the usual escapes.
std::string format_argument_list(const std::vector<std::string>& args);

// "Success", "Terminated by SIGKILL" or "Exited with code 3".
std::string describe_exit(const pty::ExitStatus& status);

}  // namespace velomink::relay::session
