// Resume after a reconnect: nothing when the app is current, a replay of the patches it missed
// when they are all still kept and small enough, else a snapshot that resets the app's cache.

#include "protocol/terminal/encoded_len.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core/sizes.hpp"

namespace velomink::terminal_core {

using protocol::PlainMsg;
using protocol::TerminalPatchV2;

namespace {

// The bytes the operations of a patch take in its message.
std::size_t ops_bytes(const HistoryPatch& h) {
  // Solves the list formula of sizes.hpp for the element sum: a 200-byte message with 3 operations
  // and a 60-byte head holds 200 + 1 - 60 - 1 = 140 bytes of operations.
  return h.encoded_len + 1 - protocol::terminal_patch_v2_encoded_len(h.head) -
         array_header_len(h.ops.size());
}

bool mergeable(const TerminalPatchV2& a, const TerminalPatchV2& b) {
  // The ranges must touch, as when one ends at 7 and the next begins at 8. A patch with
  // attrs_base_len stays alone, because a merged patch carries a single attrs list and no base
  // length.
  return a.terminal_run_id == b.terminal_run_id && a.base_snapshot_id == b.base_snapshot_id &&
         b.from_state_seq == sat_add(a.to_state_seq, 1) && !a.attrs_base_len && !b.attrs_base_len;
}

// Neighbouring patches of the chain merged, from the oldest, into as few as fit the budget.
std::vector<PlainMsg> merged_replay(const std::vector<const HistoryPatch*>& chain) {
  std::vector<PlainMsg> out;
  // The patch being grown: its fields but for the operations, which are gathered at the end.
  TerminalPatchV2 head;
  std::size_t first = 0;
  std::size_t op_count = 0;
  std::size_t op_bytes = 0;
  const auto start = [&](std::size_t i) {
    first = i;
    head = chain[i]->head;
    op_count = chain[i]->ops.size();
    op_bytes = ops_bytes(*chain[i]);
  };
  const auto emit = [&](std::size_t end) {
    // This empties `head`, so an emit must be followed by start or by the end of the replay.
    TerminalPatchV2 merged = std::move(head);
    merged.ops.reserve(op_count);
    for (std::size_t i = first; i < end; ++i) {
      for (const HistoryOp& op : chain[i]->ops) merged.ops.push_back(op.to_op());
    }
    out.push_back(PlainMsg{std::move(merged)});
  };

  // The chain must hold at least one patch; resume_messages pushes the first before it calls this.
  start(0);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const TerminalPatchV2& next = chain[i]->head;
    if (mergeable(head, next)) {
      // The candidate spans both ranges, 5 to 6 and 7 to 9 giving 5 to 9, and takes the later
      // attrs unless they are empty. It is measured anew because its fields can differ in length
      // from those of either patch.
      TerminalPatchV2 candidate{head.terminal_run_id,
                                head.base_snapshot_id,
                                head.from_state_seq,
                                next.to_state_seq,
                                next.attrs.empty() ? head.attrs : next.attrs,
                                std::nullopt,
                                {}};
      // Operation bytes are summed apart from the list header, since the header depends on the
      // joint count: two lists of 10 have one-byte headers, a list of 20 needs three.
      const std::size_t count = op_count + chain[i]->ops.size();
      const std::size_t bytes = sat_add_size(op_bytes, ops_bytes(*chain[i]));
      if (with_list(protocol::terminal_patch_v2_encoded_len(candidate), array_header_len(count),
                    bytes) <= kRelayBudget) {
        head = std::move(candidate);
        op_count = count;
        op_bytes = bytes;
        continue;
      }
    }
    // Patch i cannot join, so the group from `first` to i - 1 is sent and i opens the next one.
    emit(i);
    start(i);
  }
  emit(chain.size());
  return out;
}

}  // namespace

WireResult<std::vector<PlainMsg>> TerminalCore::resume_messages(const protocol::ResumeV2& resume) {
  const auto snapshot = [this] {
    return build_snapshot_messages(*this, true, scrollback_window_rows(*this));
  };
  // Sequence numbers mean something only within one run and one snapshot, so both ids must match
  // before they are compared.
  if (!resume.terminal_run_id || *resume.terminal_run_id != terminal_run_id_ ||
      !resume.last_snapshot_id || *resume.last_snapshot_id != snapshot_id_) {
    return snapshot();
  }
  const std::uint64_t applied = resume.last_applied_state_seq;
  if (applied == state_seq_) return std::vector<PlainMsg>{};
  if (applied > state_seq_) return snapshot();

  std::vector<const HistoryPatch*> chain;
  std::size_t at = 0;
  // Only a patch that starts right after the applied state will do. With a patch for 4 to 6 and 5
  // applied, the search for 6 finds nothing and a snapshot is sent.
  while (at < patch_history_.size() &&
         patch_history_[at].head.from_state_seq != sat_add(applied, 1)) {
    ++at;
  }
  if (at == patch_history_.size() || patch_history_[at].encoded_len > kMaxReplayBytes) {
    return snapshot();
  }
  chain.push_back(&patch_history_[at]);
  std::size_t total = patch_history_[at].encoded_len;
  // The chain points into the history, and snapshot() starts that history afresh, so each call to
  // it returns at once and leaves the chain unused.
  while (sat_add(chain.back()->head.to_state_seq, 1) <= state_seq_) {
    // The chain is an unbroken stretch of the history from `at`, so its length gives the next
    // index.
    const std::size_t next = at + chain.size();
    if (next >= patch_history_.size() ||
        patch_history_[next].head.from_state_seq != sat_add(chain.back()->head.to_state_seq, 1) ||
        chain.size() == kMaxReplayPatches ||
        total + patch_history_[next].encoded_len > kMaxReplayBytes) {
      return snapshot();
    }
    chain.push_back(&patch_history_[next]);
    total += patch_history_[next].encoded_len;
  }

  // Read once, so that the whole chain is judged by the same setting.
  const bool incremental = incremental_attrs->load(std::memory_order_relaxed);
  for (const HistoryPatch* h : chain) {
    if (!incremental && h->head.attrs_base_len) return snapshot();
    if (h->encoded_len > kRelayBudget) return snapshot();
  }
  return merged_replay(chain);
}

WireResult<std::vector<PlainMsg>> resume_answer(TerminalCore& core,
                                                const protocol::ResumeV2& resume) {
  auto messages = core.resume_messages(resume);
  if (!messages) return std::unexpected(std::move(messages).error());
  protocol::ResumeAcceptMode mode = protocol::ResumeAcceptMode::UpToDate;
  // A snapshot can be followed by its own patches, so finding one settles the mode, while a patch
  // only settles it for the case that no snapshot comes.
  for (const PlainMsg& m : *messages) {
    if (m.get_if<protocol::TerminalSnapshotV2>() != nullptr) {
      mode = protocol::ResumeAcceptMode::SendingSnapshot;
      break;
    }
    if (m.get_if<TerminalPatchV2>() != nullptr) mode = protocol::ResumeAcceptMode::ReplayingPatches;
  }
  std::vector<PlainMsg> out;
  out.reserve(messages->size() + 1);
  // The sequence is read after resume_messages, which renumbers the state when it builds a
  // snapshot; read earlier, it could belong to the numbering just dropped.
  out.push_back(PlainMsg{protocol::ResumeAcceptedV2{mode, core.state_seq()}});
  for (auto& m : *messages) out.push_back(std::move(m));
  return out;
}

}  // namespace velomink::terminal_core
