#pragma once
// The local keyboard during a relay session: one plain thread reads standard input, takes out
// what the local terminal itself sent, and writes the rest into the child. Ctrl-G switches
// between remote mode (the app drives the PTY's size) and local mode (the relay connection is
// closed and the PTY takes the local window's size); Ctrl-C ends the session by the kind's rule.
// The thread waits on its stop pipe beside standard input, so the driver can end and join it.
//
// Relay coroutine code only: this header brings in Asio (through the session's cells).

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "pty/pty.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {

struct LocalInputArgs {
  std::string kind{};  // the session kind at start: the remote-size rules
  std::optional<std::uint32_t> child_pid{};
  std::shared_ptr<PtyCells> cells{};
  std::shared_ptr<SessionChannels> channels{};
  pty::WinSize raw_initial_size{};
  bool clear_on_clamp = false;  // the kind is not "shell"
  bool gui_pipe_mode = false;   // a GUI host reads our output: it is told the remote size
  int input_fd = STDIN_FILENO;
  const base::Clock* clock = &base::SystemClock::instance();
};

// The thread's body: runs until the end of input, a read error, a failed PTY write, a Ctrl-C
// that ends the session, or `stop`.
base::Status local_input_thread(LocalInputArgs args, const base::StopPipe& stop);

// One Ctrl-G: flips the work mode and announces the switch (title, PTY size, the output task's
// control requests, the reconnect signal on a return to remote mode).
void switch_work_mode(const LocalInputArgs& args);

}  // namespace velomink::relay::session
