#pragma once
// Short-lived helper programs run with pipes (git, curl, ps): one runner that starts the
// program, feeds its standard input, reads its standard output and error together (so a child
// that writes much while it still reads cannot stall against us), bounds its time when asked,
// and reaps it.
//
// The child gets its three standard streams and nothing else: every other descriptor of this
// process (the relay connection, the log, the GUI links, whatever a library opened without
// close-on-exec) is closed in the child before the program starts, so no helper, and no
// long-lived descendant of one, keeps them open. It starts with nothing blocked and SIGPIPE at
// its default (this process ignores SIGPIPE).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "pty/command.hpp"
#include "pty/pty.hpp"

namespace velomink::pty {

// Where one standard stream of the child goes.
enum class Stream {
  Null,     // /dev/null
  Pipe,     // standard input: fed from ProcessOptions::input; output and error: captured
  Inherit,  // this process's own stream
};

// Which process group the child joins.
enum class ProcessGroup {
  Inherit,     // ours (a Ctrl-C on our terminal reaches it too)
  NewGroup,    // a group of its own, still in our session
  NewSession,  // a session of its own (setsid): no controlling terminal
};

// Told of a child's life by the run that owns it, so that someone else can end the child
// early (signal its group) while the run still reaps it. `started` comes right after the
// start; `ending` once the child has exited and before it is reaped, so that the pid, and the
// group id of a child that leads its own group, cannot name another process while the watch
// still holds them. Both are called on the run's thread.
class ChildWatch {
 public:
  virtual ~ChildWatch() = default;
  virtual void started(pid_t pid) = 0;
  virtual void ending(pid_t pid) = 0;
  // With RunEnd::ChildExit, when the child has exited while something it left running (a
  // background job) still holds its output or error pipe: a watch that takes `out` and `err`
  // (the read ends still open, either may be empty) and returns true takes the child unreaped
  // with them. Its pid, and the id of a group it leads, then stay its own until the watch
  // reaps it; the run tells no `ending`. Otherwise the run closes them and reaps the child.
  virtual bool lingering(pid_t pid, base::UniqueFd& out, base::UniqueFd& err) {
    (void)pid, (void)out, (void)err;
    return false;
  }
};

// When a run is over.
enum class RunEnd {
  // The child has exited and every captured stream has reached its end, whoever held it.
  OutputClosed,
  // The child has exited and what was in its pipes then has been read: a pipe that a
  // descendant still holds open holds the run no longer.
  ChildExit,
};

struct ProcessOptions {
  Stream in = Stream::Null;
  std::string_view input;  // the bytes written to a piped standard input, then closed
  Stream out = Stream::Pipe;
  Stream err = Stream::Pipe;
  ProcessGroup group = ProcessGroup::Inherit;
  RunEnd end = RunEnd::OutputClosed;
  // None: wait as long as the child runs. Once it passes, the child (its whole group when it
  // has one of its own) is killed with SIGKILL and reaped, and the run says timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
  // None: capture all of standard output. Once more than this much has arrived, nothing more
  // is read, the child (its whole group when it has one of its own) is killed and reaped, and
  // the run says out_cut; the bytes kept may pass the bound by one read.
  std::optional<std::size_t> max_out;
  // The first this many bytes of a captured standard output are read and dropped as they
  // arrive, never kept; max_out then bounds what is kept after them. A window of the output
  // thus costs no more memory than the window, wherever it lies.
  std::uint64_t out_skip = 0;
  ChildWatch* watch = nullptr;  // none: nobody else is told
  // None: the run ends only as above. Once it fires, the child (its whole group when it has
  // one of its own) is killed with SIGKILL and reaped, and the run says stopped.
  const base::StopPipe* stop = nullptr;
};

struct ProcessRun {
  int wait_status = 0;  // as waitpid reports it
  std::string out;      // raw bytes of a captured standard output
  std::string err;      // raw bytes of a captured standard error
  // The errno of a write to the piped standard input that failed (EPIPE: the child stopped
  // reading before it took everything); 0 when all of the input was written.
  int input_error = 0;
  bool timed_out = false;
  bool out_cut = false;           // standard output passed ProcessOptions::max_out
  std::uint64_t out_skipped = 0;  // bytes dropped as ProcessOptions::out_skip says
  bool stopped = false;           // ProcessOptions::stop fired

  [[nodiscard]] ExitStatus exit() const;
};

// Why a run has no result; `os_error` is the errno value.
struct ProcessError {
  enum class Stage { Start, Pump, Wait };
  Stage stage = Stage::Start;
  int os_error = 0;
  // The system's text for `os_error`, e.g. "No such file or directory (os error 2)".
  [[nodiscard]] base::Error error() const;
};

// Runs `command` (its program looked up on the absolute entries of the PATH of its own
// environment, its arguments, environment and working directory) as `options` say, and
// returns once the child has been reaped. A program that cannot be found, a working directory
// that cannot be entered and an exec that fails are Start errors; a non-zero exit is not an
// error here.
std::expected<ProcessRun, ProcessError> run_process(const CommandBuilder& command,
                                                    const ProcessOptions& options = {});

// How a child ended, from the status waitpid reported.
ExitStatus exit_status_from_wait(int wait_status);

}  // namespace velomink::pty
