#pragma once
// The output task's decisions that need no channel, socket or timer: when PTY output is fed to
// the mirror, how long the settle window around a size change lasts, which messages of an
// outbound batch may leave, and how one message is sealed. The task (output_task.hpp) strings
// them together; each is a plain value or function so that its rules can be checked alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/plain_msg.hpp"
#include "pty/pty.hpp"
#include "relay/secure/secure_session.hpp"

namespace velomink::relay::session {

using OutputTime = std::chrono::steady_clock::time_point;

// Pending output is fed at the latest this long after its first byte ...
inline constexpr std::chrono::milliseconds kOutputFlushDelay{250};
// ... and at once when this much is pending.
inline constexpr std::size_t kOutputFlushBytes = 262'144;
// A settle window lasts this long after it opens, is pushed to this long after each output
// chunk, and never lasts beyond the cap.
inline constexpr std::chrono::milliseconds kSettleWindow{500};
inline constexpr std::chrono::milliseconds kSettleStretch{100};
inline constexpr std::chrono::milliseconds kSettleCap{1500};
// The largest sealed frame the task sends.
inline constexpr std::size_t kMaxSealedFrameBytes = 1'048'576;

// PTY output not yet fed to the mirror, with its flush deadline, and the settle window.
class OutputBatching {
 public:
  // Appends a chunk (stretching an open settle window); true when the pending bytes have
  // reached kOutputFlushBytes and must be fed now.
  bool add_output(base::ByteView bytes, OutputTime now);
  // Takes the pending bytes (possibly none) and clears the flush deadline.
  base::Bytes take_pending();
  // Hands a taken buffer back once it has been fed, so that the next batch fills memory that
  // is already there instead of growing a new buffer from nothing (a 256 KiB batch arrives in
  // 8 KiB pieces). Only a buffer of an ordinary batch's size is kept.
  void recycle(base::Bytes spent);

  // Opens (or reopens) the settle window at `now`.
  void begin_burst(OutputTime now);
  // Closes the settle window, if one is open.
  void end_burst();
  // True when the window is open and its end has been reached; the window is then closed.
  bool take_settle_due(OutputTime now);

  [[nodiscard]] bool flush_due(OutputTime now) const {
    return flush_deadline_ && *flush_deadline_ <= now;
  }
  [[nodiscard]] bool burst_open() const { return burst_deadline_.has_value(); }
  [[nodiscard]] std::optional<OutputTime> flush_deadline() const { return flush_deadline_; }
  [[nodiscard]] std::optional<OutputTime> burst_deadline() const { return burst_deadline_; }
  [[nodiscard]] std::optional<OutputTime> burst_started_at() const { return burst_started_at_; }
  // The earlier of the two deadlines, when either is set.
  [[nodiscard]] std::optional<OutputTime> next_deadline() const;
  [[nodiscard]] std::size_t pending_size() const { return pending_.size(); }

 private:
  base::Bytes pending_;
  std::optional<OutputTime> flush_deadline_;
  std::optional<OutputTime> burst_started_at_;
  std::optional<OutputTime> burst_deadline_;
};

// The kinds that may reach an app that is present but has not resumed its terminal stream.
bool allowed_before_resume(protocol::PlainMsgKind kind);
// A terminal_snapshot_v2 that tells the app to drop its cache.
bool is_reset_snapshot(const protocol::PlainMsg& msg);
bool holds_kind(const std::vector<protocol::PlainMsg>& batch, protocol::PlainMsgKind kind);
bool holds_reset_snapshot(const std::vector<protocol::PlainMsg>& batch);

struct GateFacts {
  bool present = false;  // app_present
  bool resumed = false;  // the app's resume flag (only counts while present)
};

struct GateOutcome {
  std::vector<protocol::PlainMsg> passing;
  bool exit_case = false;
  // A reset snapshot was held back: the next resynchronisation must send a fresh one.
  bool reset_withheld = false;
};

// The gate: with the app absent nothing passes, unless the batch holds process_exit (then
// everything does); with the app present but not resumed only the kinds allowed before resume
// pass, again unless the batch holds process_exit.
GateOutcome gate_batch(std::vector<protocol::PlainMsg> batch, GateFacts facts);

// process_exit's code: the exit code when the child exited with one (0 or more), none when a
// signal ended it.
std::optional<std::int32_t> process_exit_code(const pty::ExitStatus& status);

// resume_accepted_v2's mode for the messages that follow it.
protocol::ResumeAcceptMode resume_accept_mode(const std::vector<protocol::PlainMsg>& messages);

// Seals one message cli_to_app within kMaxSealedFrameBytes. A workspace_response too large for
// one frame is answered instead with the error "workspace response is too large" (too_large,
// not retryable) under the same ids, so one oversized answer never ends the task; any other
// sealing error is returned.
base::Result<base::Bytes> seal_outbound(secure::SecureSession& session,
                                        const protocol::PlainMsg& msg);

// Whether a sealing error concerns that one message alone (its frame would be too large, or it
// cannot be encoded): the message is then dropped and the task goes on. Sealing used no
// sequence number for it.
bool is_unsendable_message_error(const base::Error& error);

}  // namespace velomink::relay::session
