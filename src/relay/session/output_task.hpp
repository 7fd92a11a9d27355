#pragma once
// The relay output task: the only sender towards the app and the only owner of the terminal
// mirror during a live session.
//
// It takes its four queues through one inbox (a feeder per queue keeps each queue's order) and
// two timers. Each event's handling (OutputTaskCore, output_core.hpp) yields an outbound batch,
// which is admitted (owed metadata in front, the gate) into its lane of the way out; admitted
// messages are sealed, paced (2 MiB/s) and sent on the current writer one message at a time, and
// the lanes are looked at between two messages. Which lane goes next is one policy
// (OutputOrder, output_order.hpp): a new writer first, then control requests and their answers
// (they wait for nothing but the message in flight), then the main terminal and the finished
// workspace answers, taking turns within the one pacer (after each terminal batch the oldest
// answer, which keep their order among themselves); once the session ends the exit batch goes
// ahead of every answer left, which is dropped. An answer that brings the main terminal up to
// date by itself (a snapshot, a resume's answer) takes the place of the patches still waiting.
// A failed send marks the app gone and asks the input task to reconnect; the task carries on. It
// ends with success after the batch that holds process_exit, or with the first error of the
// mirror, the sealing or a request.
//
//   auto result = co_await relay_output_task(std::move(context));
//
// On its end it closes the queues it receives from (pty_events, control_requests, the finished
// workspace answers, writer_updates, the status samples), so their senders see it gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "relay/runtime/task.hpp"
#include "relay/session/output_core.hpp"
#include "relay/session/state.hpp"
#include "relay/transport/connection.hpp"

namespace velomink::relay::session {

// The task's time: what `now` is and when, on the steady clock, a time of this clock comes.
class OutputClock {
 public:
  virtual ~OutputClock() = default;
  [[nodiscard]] virtual OutputTime now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point real_instant(OutputTime t) const = 0;
};

std::shared_ptr<const OutputClock> steady_output_clock();
// A clock that runs `speed` times faster than the steady clock (tests).
std::shared_ptr<const OutputClock> fast_output_clock(unsigned speed);

// Starts the CLI status poller, which sends samples on the channel until it is closed.
using StartStatusPoller = std::function<void(std::shared_ptr<CliStatusChannel>)>;

// The session's poller: cli_status_poll_task for the program and the child, sampling on
// `blocking`, spawned on the channel's executor.
StartStatusPoller session_status_poller(std::string program, std::optional<std::uint32_t> child_pid,
                                        boost::asio::thread_pool& blocking);

struct OutputTaskContext {
  // The first current writer (none: frames are sealed and dropped until a writer update).
  std::optional<transport::RelayWriter> ws_writer;
  // Mirror, metadata and diagnostics; an empty run id gets a fresh random one.
  OutputCoreConfig core;
  std::shared_ptr<SessionChannels> channels;
  std::shared_ptr<SecureCells> secure;
  std::shared_ptr<PtyCells> pty;
  // Empty: no samples (the status arm counts as closed).
  StartStatusPoller start_status_poller;
  // Null: the relay's own transport and the steady clock.
  std::shared_ptr<OutputTransport> transport;
  std::shared_ptr<const OutputClock> clock;
  // Test seam: the task ends with this error as soon as it has started, as after a mirror
  // fault (no input from outside can end it any more).
  std::optional<std::string> injected_error;
};

// Four characters from [0-9A-Za-z], each a random byte modulo 62.
std::string random_terminal_run_id();

// Run it on a strand (the session's): its queue pumps and the status poller share the caller's
// executor, so none of them runs while the loop does.
runtime::Task<base::Status> relay_output_task(OutputTaskContext context);

}  // namespace velomink::relay::session
