/*
 * Keeps the output task's timing and filtering rules free of waiting: the caller passes in the
 * current time and acts on what comes back. Output chunks gather in one buffer until its size or
 * its flush deadline calls for take_pending, and the spent buffer can return through recycle. The
 * settle window runs beside this on two time points that are set and cleared together. Outbound
 * messages take a separate path, in which gate_batch picks those that may leave and seal_outbound
 * encodes them one at a time.
 */
#include "relay/session/output_pipeline.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace velomink::relay::session {

using protocol::PlainMsg;
using protocol::PlainMsgKind;

bool OutputBatching::add_output(base::ByteView bytes, OutputTime now) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (burst_started_at_ && burst_deadline_) {
    // Output can only push the window's end later, up to the cap counted from its start. For a
    // window opened at 0 ms, a chunk at 100 ms leaves the end at 500, one at 450 moves it to 550,
    // and one at 1450 gives 1500 rather than 1550.
    const OutputTime stretched = std::min(*burst_started_at_ + kSettleCap, now + kSettleStretch);
    burst_deadline_ = std::max(*burst_deadline_, stretched);
  }
  // Only the first chunk of a batch sets the deadline. If later chunks moved it, steady output
  // could put off the flush until the size bound.
  if (!flush_deadline_) flush_deadline_ = now + kOutputFlushDelay;
  return pending_.size() >= kOutputFlushBytes;
}

base::Bytes OutputBatching::take_pending() {
  flush_deadline_.reset();
  if (pending_.empty()) return {};  // an empty buffer keeps its memory for the next batch
  return std::exchange(pending_, {});
}

void OutputBatching::recycle(base::Bytes spent) {
  // A batch is flushed at the piece that reaches the bound, so it holds at most one piece more.
  constexpr std::size_t kKeptCapacity = 2 * kOutputFlushBytes;
  // Bytes that arrived since the take must not be overwritten, so a non-empty buffer refuses the
  // swap. A spent buffer with no more capacity than the present one would gain nothing.
  if (spent.capacity() > kKeptCapacity || !pending_.empty() ||
      spent.capacity() <= pending_.capacity())
    return;
  // Clearing keeps the capacity but drops the bytes already taken, which would otherwise be fed a
  // second time.
  spent.clear();
  pending_ = std::move(spent);
}

// Reopening an open window also restarts the cap, since the cap counts from this start.
void OutputBatching::begin_burst(OutputTime now) {
  burst_started_at_ = now;
  burst_deadline_ = now + kSettleWindow;
}

void OutputBatching::end_burst() {
  burst_started_at_.reset();
  burst_deadline_.reset();
}

bool OutputBatching::take_settle_due(OutputTime now) {
  // A timer that raced with a request which moved or closed the window does nothing.
  if (!burst_deadline_ || *burst_deadline_ > now) return false;
  end_burst();
  return true;
}

std::optional<OutputTime> OutputBatching::next_deadline() const {
  if (flush_deadline_ && burst_deadline_) return std::min(*flush_deadline_, *burst_deadline_);
  return flush_deadline_ ? flush_deadline_ : burst_deadline_;
}

bool allowed_before_resume(PlainMsgKind kind) {
  switch (kind) {
    case PlainMsgKind::HelloAckV2:
    case PlainMsgKind::ProtocolRejectV2:
    case PlainMsgKind::ResumeAcceptedV2:
    case PlainMsgKind::ProcessExit:
    case PlainMsgKind::InputAckV2:
    case PlainMsgKind::ResizeAckV2:
    case PlainMsgKind::Heartbeat:
    case PlainMsgKind::CliStatus:
    case PlainMsgKind::CliMetadata:
    case PlainMsgKind::WorkspaceResponse:
    case PlainMsgKind::WorkspaceEvent:
      return true;
    // No default: a new kind must be placed on one side or the other here.
    case PlainMsgKind::HelloV2:
    case PlainMsgKind::ResumeV2:
    case PlainMsgKind::TerminalSnapshotV2:
    case PlainMsgKind::TerminalPatchV2:
    case PlainMsgKind::RenderAckV2:
    case PlainMsgKind::RequestSnapshotV2:
    case PlainMsgKind::RequestTranscriptV2:
    case PlainMsgKind::TranscriptChunkV2:
    case PlainMsgKind::InputEventV2:
    case PlainMsgKind::ResizeEventV2:
    case PlainMsgKind::TerminalStreamV2:
    case PlainMsgKind::WorkspaceRequest:
      return false;
  }
  // A kind is a variant's index, always one of the enumerators.
  std::unreachable();
}

bool is_reset_snapshot(const PlainMsg& msg) {
  const auto* s = msg.get_if<protocol::TerminalSnapshotV2>();
  return s != nullptr && s->reset_app_cache;
}

bool holds_kind(const std::vector<PlainMsg>& batch, PlainMsgKind kind) {
  return std::any_of(batch.begin(), batch.end(),
                     [kind](const PlainMsg& m) { return m.kind() == kind; });
}

bool holds_reset_snapshot(const std::vector<PlainMsg>& batch) {
  return std::any_of(batch.begin(), batch.end(), is_reset_snapshot);
}

GateOutcome gate_batch(std::vector<PlainMsg> batch, GateFacts facts) {
  GateOutcome out;
  // Decided over the whole batch before anything is moved, because an exit late in the batch also
  // lets the messages ahead of it pass.
  out.exit_case = holds_kind(batch, PlainMsgKind::ProcessExit);
  const bool resumed = facts.present && facts.resumed;
  if (!facts.present) {
    out.reset_withheld = holds_reset_snapshot(batch);
    if (out.exit_case) out.passing = std::move(batch);
    return out;
  }
  out.passing.reserve(batch.size());
  // Passing messages keep their order. With the app present but not resumed, a reset snapshot
  // followed by a heartbeat lets the heartbeat through and sets reset_withheld.
  for (PlainMsg& m : batch) {
    if (out.exit_case || resumed || allowed_before_resume(m.kind())) {
      out.passing.push_back(std::move(m));
    } else if (is_reset_snapshot(m)) {
      out.reset_withheld = true;
    }
  }
  return out;
}

std::optional<std::int32_t> process_exit_code(const pty::ExitStatus& status) {
  if (!status.code) return std::nullopt;
  const auto code = static_cast<std::int64_t>(*status.code);
  if (code < 0 || code > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(code);
}

protocol::ResumeAcceptMode resume_accept_mode(const std::vector<PlainMsg>& messages) {
  // The snapshot is looked for first, so a batch with both a snapshot and patches counts as
  // sending a snapshot.
  if (holds_kind(messages, PlainMsgKind::TerminalSnapshotV2))
    return protocol::ResumeAcceptMode::SendingSnapshot;
  if (holds_kind(messages, PlainMsgKind::TerminalPatchV2))
    return protocol::ResumeAcceptMode::ReplayingPatches;
  return protocol::ResumeAcceptMode::UpToDate;
}

bool is_unsendable_message_error(const base::Error& error) {
  return error.kind() == base::ErrorKind::Unsendable;
}

base::Result<base::Bytes> seal_outbound(secure::SecureSession& session, const PlainMsg& msg) {
  auto sealed = session.encode_wire(protocol::Direction::CliToApp, msg, kMaxSealedFrameBytes);
  if (sealed) return sealed;
  const auto* response = msg.get_if<protocol::WorkspaceResponseEnvelope>();
  // A refused size check happens before sealing, so no sequence number was used.
  if (response == nullptr || !is_unsendable_message_error(sealed.error())) return sealed;
  protocol::WorkspaceResponseEnvelope replacement;
  replacement.request_id = response->request_id;
  replacement.project_id = response->project_id;
  replacement.result.value = protocol::WorkspaceError{protocol::WorkspaceErrorCode::TooLarge,
                                                      "workspace response is too large", false};
  // This second attempt has no further fallback: its error goes to the caller.
  return session.encode_wire(protocol::Direction::CliToApp, PlainMsg{std::move(replacement)},
                             kMaxSealedFrameBytes);
}

}  // namespace velomink::relay::session
