#pragma once
// The local-only interactive mode: the target runs in a pseudo-terminal for the local user
// alone (no relay, no mirror, no log), with the terminal in raw mode, until the child ends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "cli/command.hpp"
#include "pty/pty.hpp"
#include "pty/thread.hpp"
#include "relay/local/child_modes.hpp"

namespace velomink::relay::local {

// The pseudo-terminal library's names are reachable here too (PtyMaster, ...) and the command
// line's (TargetCommand, ...) are reachable here unqualified.
using namespace ::velomink::pty;
using namespace ::velomink::cli;

// What the caller and the keyboard forwarder share.
struct InteractiveShared {
  std::atomic<bool> done{false};  // the child has been waited for
  std::mutex master_mutex;
  std::optional<PtyMaster> master;  // dropped by whoever ends the run first
  std::mutex killer_mutex;
  ChildKiller killer;
  std::optional<std::uint32_t> pid;  // also the child's process group id
  // The keys and the answers to the child's device-attribute queries go in here, each write
  // whole; the lock is held for what goes in at once, never while a writer waits for room.
  std::mutex writer_mutex;
  std::optional<PtyWriter> writer;
};

// Writes all of `bytes` through the shared writer (see above).
base::Status write_to_child(InteractiveShared& shared, base::ByteView bytes,
                            const base::StopPipe* stop);

// Runs the target's program with its arguments in the project directory, shown on the local
// terminal, and returns once it has ended (its exit status is not an error) and its process
// group has been killed.
base::Status run_interactive(const TargetCommand& target);

// Copies the PTY's output to standard output, holding the standard-output lock throughout. With
// `shared`, the child's device-attribute queries are taken out and answered into its writer.
base::Status output_copier_thread(PtyReader& reader, const base::StopPipe& stop,
                                  child_modes::ChildTerminalModes* modes = nullptr,
                                  InteractiveShared* shared = nullptr);

// Copies `input_fd` to the PTY through the shared writer, applying the Ctrl-C policy of `kind`.
base::Status stdin_forwarder_thread(const std::string& kind, InteractiveShared& shared,
                                    const base::StopPipe& stop, int input_fd = 0);

// Gives the PTY the local window's size (clamped) when it is known and the master still there.
void follow_local_window(InteractiveShared& shared, std::optional<WinSize> window);

// Ends the session from the keyboard: SIGKILL to the child's group, the kill handle, and the
// master dropped.
void kill_session(InteractiveShared& shared);

}  // namespace velomink::relay::local
