#pragma once
// The one reader of the PTY master during a relay session. Each read (at most 8 KiB) is
// normalised (codex welcome card), observed (the modes the child switches), split by the local
// output filter, and then, in this order: the filter's answers to terminal queries go back into the
// PTY, the local share goes to the local terminal, the app's share goes to the output task as
// one PtyEvent::Output; the modes seen, the local share and the event are one step of the local
// output order (local_paint.hpp), which keeps the local share back while a paint of the mirror is
// awaited. A cursor-position request the mirror answers (cursor_report.hpp) cuts the piece in
// two: what comes before it goes out first, then the reader waits for the answer and writes it
// into the PTY, then the rest follows. A blocking send on the bounded event queue is the session's
// back-pressure: when the output task falls behind, this thread stops reading and the child
// blocks on its own writes.
//
// The output ends when the read reports the end (EIO once every holder of the PTY's child side
// has closed it); whatever the welcome-card normaliser still holds is then passed through. Once
// the output task has gone (the queue is closed) the reader goes on for the local terminal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "protocol/terminal/records.hpp"
#include "pty/pty.hpp"
#include "pty/thread.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {

inline constexpr std::size_t kPtyReadBytes = 8192;

// Where the reader's local side goes; system() is standard output under its lock, the window
// size of standard output (the PTY's size in GUI pipe mode) and the session log.
struct PtyReaderLocal {
  // Writes and flushes the whole local share, giving up when `stop` fires (none: it waits as
  // long as the terminal takes).
  std::function<base::Status(std::string_view, const base::StopPipe* stop)> write;
  // The local terminal's rows and columns for the filter given the PTY's; 0 when unknown.
  std::function<pty::WinSize(std::uint16_t pty_cols, std::uint16_t pty_rows)> local_size;
  std::function<void(std::string_view level, std::string_view message)> log;
  static PtyReaderLocal system();
};

struct PtyOutputReaderArgs {
  pty::PtyReader reader;
  std::shared_ptr<PtyCells> cells;            // pty_writer, status_bar, sizes, mouse_modes
  std::shared_ptr<SessionChannels> channels;  // pty_events
  // Colours for answering colour queries; none: colour queries are not answered.
  std::optional<protocol::PaletteState> child_palette;
  bool normalise_codex_welcome = false;  // kind "codex"
  bool answer_queries = false;           // kind "codex" or "opencode"
  PtyReaderLocal local = PtyReaderLocal::system();
};

// The thread's body: runs until the end of the output, a failure or `stop`. A closed event
// queue (the output task has ended) only stops the events; the local terminal goes on. Success
// unless a read or a write (into the PTY or to the local terminal) failed. Every wait of the body
// (the read, the writes into the PTY and to the local terminal, the wait for room on the event
// queue) ends when `stop` fires.
base::Status pty_output_reader_thread(PtyOutputReaderArgs args,
                                      const base::StopPipe* stop = nullptr);

// The reader running on a thread of its own. Its destruction stops it and joins it; since
// each of its waits watches the stop pipe, that returns soon.
class PtyOutputThread {
 public:
  static base::Result<PtyOutputThread> start(PtyOutputReaderArgs args);

  PtyOutputThread() = default;
  PtyOutputThread(PtyOutputThread&&) noexcept = default;
  PtyOutputThread& operator=(PtyOutputThread&&) noexcept;
  ~PtyOutputThread() { stop_and_join(); }

  [[nodiscard]] bool started() const { return thread_.started(); }
  [[nodiscard]] bool finished() const { return outcome_ && thread_.finished(); }
  // The thread ends soon: a read waiting for output returns, and so do a write waiting for
  // room and a send waiting for room on the event queue (what it was writing or sending is
  // then lost).
  void request_stop() const { thread_.request_stop(); }
  // Joins a finished thread: its result, or the text of what escaped it.
  struct Joined {
    base::Status result;
    std::optional<std::string> panic;
  };
  Joined join();
  // Asks it to stop and joins it.
  Joined stop_and_join() {
    request_stop();
    return join();
  }

 private:
  struct Outcome {
    std::mutex mutex;
    base::Status result;
    std::optional<std::string> panic;
  };
  std::shared_ptr<Outcome> outcome_;
  pty::StoppableThread thread_;
};

// Waits for the reader after the child's exit: polls every `poll` until `limit` has passed,
// then stops waiting with WARN "PTY output thread still blocked after child exit; detaching to
// restore local terminal" (a reader stuck in a read must never keep the local terminal in raw
// mode): the thread is told to stop and left for its owner to join (stop_and_join) once the
// session has closed its queues. A thread that died of an exception is logged ERROR "PTY
// output thread panicked: ..."; an I/O error it returned is dropped.
void join_pty_output_thread(PtyOutputThread& thread,
                            const std::function<void(std::string_view, std::string_view)>& log,
                            std::chrono::milliseconds limit = std::chrono::seconds(2),
                            std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace velomink::relay::session
