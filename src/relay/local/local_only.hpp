#pragma once
// The local-only interactive mode: the target runs in a pseudo-terminal for the local user
// alone (no relay, no mirror, no log), with the terminal in raw mode, until the child ends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "cli/command.hpp"
#include "pty/pty.hpp"
#include "pty/thread.hpp"
#include "relay/local/child_modes.hpp"
#include "terminal_core/paint.hpp"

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

// The child's screen as the local terminal was given it, and the modes its output left on:
// the copier keeps both with each piece it writes, in one step under the standard-output lock,
// so that what is painted under that lock is what the terminal showed before the user's shell
// drew over it during a job-control stop.
class ShownScreen {
 public:
  explicit ShownScreen(WinSize size);
  // A piece of the child's output that the terminal is given now.
  void observe(std::string_view bytes);
  // As the window takes `size` (the PTY's, clamped).
  void resize(WinSize size);
  // What puts the screen back on a window of `window` (none: the size kept), the child's modes
  // switched on again in their place; the kept screen takes the window's size first.
  [[nodiscard]] std::string put_back(std::optional<WinSize> window);
  // Told of the modes each time they change (the stop's record of what to switch off and on).
  void on_modes_change(void (*told)(const child_modes::ChildTerminalModes&));
  // Switches off on the local terminal what the child's output left on.
  void switch_off_left_modes();

 private:
  std::mutex mutex_;  // around one use of either
  terminal_core::KeptScreen screen_;
  child_modes::ChildTerminalModes modes_;
};

// Runs the target's program with its arguments in the project directory, shown on the local
// terminal, and returns once it has ended (its exit status is not an error) and its process
// group has been killed.
base::Status run_interactive(const TargetCommand& target);

// Copies the PTY's output to standard output, each piece under the standard-output lock and,
// in the same step, into `shown`. With `shared`, the child's device-attribute queries are taken
// out and answered into its writer.
base::Status output_copier_thread(PtyReader& reader, const base::StopPipe& stop,
                                  ShownScreen* shown = nullptr,
                                  InteractiveShared* shared = nullptr);

// After a stop has been continued: the child's modes and the screen the terminal was given, for
// the window as it is now, in order with the copier's pieces; gives up when `stop` fires.
void put_back_shown_screen(ShownScreen& shown, const base::StopPipe& stop);

// Copies `input_fd` to the PTY through the shared writer, applying the Ctrl-C policy of `kind`.
base::Status stdin_forwarder_thread(const std::string& kind, InteractiveShared& shared,
                                    const base::StopPipe& stop, int input_fd = 0);

// Gives the PTY the local window's size (clamped) when it is known and the master still there,
// and the shown screen with it.
void follow_local_window(InteractiveShared& shared, std::optional<WinSize> window,
                         ShownScreen* shown = nullptr);

// Ends the session from the keyboard: SIGKILL to the child's group, the kill handle, and the
// master dropped.
void kill_session(InteractiveShared& shared);

}  // namespace velomink::relay::local
