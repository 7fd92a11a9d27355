#pragma once
// The app's input on its way into the PTY, off the session's strand.
//
// A child that reads nothing fills the PTY's input queue, and a write into it then waits until
// the child reads again, which may be never. On the strand such a wait would stall the whole
// session, so the input task hands each event's bytes to this writer's thread and waits for the
// outcome asynchronously, one event at a time and in order, while everything else of the
// session goes on. What fits is written under the `pty_writer` lock; the wait for more room
// happens without it, so the other writers into the PTY are never held up by a child that
// does not read.
//
// Relay coroutine code only: this header brings in Asio.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "relay/runtime/task.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session {

class PtyInputWriter {
 public:
  explicit PtyInputWriter(std::shared_ptr<PtyCells> cells) : cells_(std::move(cells)) {}
  // Stops a write still waiting (it fails with "write stopped") and joins the thread.
  ~PtyInputWriter();
  PtyInputWriter(const PtyInputWriter&) = delete;
  PtyInputWriter& operator=(const PtyInputWriter&) = delete;

  // Writes every byte and resumes the caller, on its own executor, with the outcome. A caller
  // that is cancelled stops waiting; the write itself goes on until it is done or stopped.
  runtime::Task<base::Status> write(base::Bytes bytes);
  // Ends the thread's current write and every later one; idempotent.
  void stop();

 private:
  struct Job;
  struct Shared;
  base::Status start();

  std::shared_ptr<PtyCells> cells_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace velomink::relay::session
