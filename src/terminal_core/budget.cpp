// Patch budgeting: operations and scrolled-off rows packed into numbered patches that each fit
// the relay budget, the attribute entries they carry, and the history they are kept in.

#include "terminal_core/budget.hpp"

#include <iterator>

#include "protocol/terminal/encoded_len.hpp"
#include "terminal_core/sizes.hpp"

namespace velomink::terminal_core {

using protocol::PatchOp;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;

namespace vt_sync {

PendingAttrs pending_attrs(const TerminalCore& core) {
  PendingAttrs p;
  const auto& table = core.attrs_.entries();
  // Everything has been sent, so the patch carries no entries and no base length.
  if (core.attrs_sent_len_ >= table.size()) return p;
  if (core.incremental_attrs->load(std::memory_order_relaxed)) {
    // With 10 entries of which 7 were sent, this takes entries 7, 8 and 9 and sets the base length
    // to 7.
    p.attrs.assign(table.begin() + static_cast<std::ptrdiff_t>(core.attrs_sent_len_), table.end());
    p.attrs_base_len = static_cast<std::uint32_t>(core.attrs_sent_len_);
  } else {
    p.attrs = table;
  }
  return p;
}

// Touches only the history; unlike PatchPlanner::commit() it advances neither state_seq_ nor
// attrs_sent_len_.
void commit_patch(TerminalCore& core, const TerminalPatchV2& patch) {
  core.record_history(history_of(patch, protocol::terminal_patch_v2_encoded_len(patch)));
}

}  // namespace vt_sync

HistoryPatch history_of(const TerminalPatchV2& patch, std::size_t encoded_len) {
  HistoryPatch h;
  // The operations are left out of the head because HistoryPatch::patch() appends the kept ones to
  // it, and they would otherwise appear twice.
  h.head = TerminalPatchV2{patch.terminal_run_id,
                           patch.base_snapshot_id,
                           patch.from_state_seq,
                           patch.to_state_seq,
                           patch.attrs,
                           patch.attrs_base_len,
                           {}};
  h.ops.reserve(patch.ops.size());
  for (const PatchOp& op : patch.ops) h.ops.push_back(HistoryOp{op});
  h.encoded_len = encoded_len;
  return h;
}

// Only reads the core, so patch_fits() can use it for a trial. The sequence number and the
// attribute entries count as used once commit() runs, so two heads taken without a commit between
// them carry the same number.
PatchPlanner::Head PatchPlanner::head_for(const TerminalCore& core) {
  Head h;
  const std::uint64_t seq = sat_add(core.state_seq_, 1);
  h.patch.terminal_run_id = core.terminal_run_id_;
  h.patch.base_snapshot_id = core.snapshot_id_;
  h.patch.from_state_seq = seq;
  h.patch.to_state_seq = seq;
  auto pending = vt_sync::pending_attrs(core);
  h.patch.attrs = std::move(pending.attrs);
  h.patch.attrs_base_len = pending.attrs_base_len;
  h.len = protocol::terminal_patch_v2_encoded_len(h.patch);
  return h;
}

std::size_t PatchPlanner::len(const Head& head, std::size_t count, std::size_t ops_sum) {
  return with_list(head.len, array_header_len(count), ops_sum);
}

PlannedOp planned(PatchOp op) {
  PlannedOp p{op, HistoryOp{op}, patch_op_encoded_len(op)};
  return p;
}

// Expects a head built since the last commit. Moving the counters first makes the next head take
// the following number and leave out the entries this patch carries.
void PatchPlanner::commit(Head&& head, std::vector<PlannedOp> ops, std::size_t len) {
  core_.state_seq_ = head.patch.to_state_seq;
  core_.attrs_sent_len_ = core_.attrs_.size();
  // A copy, since the head itself is moved into the history below while this one goes out with the
  // operations.
  TerminalPatchV2 sent = head.patch;
  sent.ops.reserve(ops.size());
  for (PlannedOp& op : ops) sent.ops.push_back(std::move(op.sent));
  if (core_.patch_history_capacity_ > 0) {
    std::vector<HistoryOp> kept;
    kept.reserve(ops.size());
    for (PlannedOp& op : ops) kept.push_back(std::move(op.kept));
    core_.record_history(HistoryPatch{std::move(head.patch), std::move(kept), len});
  }
  out_.push_back(std::move(sent));
}

// Lets a large attribute table go ahead of an operation that does not fit beside it. It returns
// false when nothing is pending, which keeps the callers' retry loops finite: after one success
// the next head has no entries, so a second miss is a real failure.
bool PatchPlanner::commit_attrs_only(Head&& head) {
  if (head.patch.attrs.empty() || head.len > kRelayBudget) return false;
  const std::size_t n = head.len;
  commit(std::move(head), {}, n);
  return true;
}

// Cuts the list greedily into prefixes. Leaving list headers aside, a budget of 100, a head of 20
// and three operations of 30 give one patch with two operations (80) and a second with the third.
// An empty list commits nothing, even with attribute entries pending.
WireStatus PatchPlanner::split(std::vector<PlannedOp> ops) {
  PrefixSizes sizes;
  sizes.reset();
  for (const PlannedOp& op : ops) sizes.push(op.size);
  std::size_t i = 0;
  while (i < ops.size()) {
    // Built anew each round, because the commit before it changed the sequence number and the
    // pending entries, and with them the head's size.
    Head head = next_head();
    const std::size_t k = largest_fitting_count(ops.size() - i, [&](std::size_t c) {
      return len(head, c, sizes.sum(i, i + c)) <= kRelayBudget;
    });
    if (k == 0) {
      if (commit_attrs_only(std::move(head))) continue;
      // Earlier rounds are not undone: their sequence numbers stay used.
      return wire_fail(kOpExceedsBudget);
    }
    std::vector<PlannedOp> part(
        std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(i)),
        std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(i + k)));
    const std::size_t n = len(head, k, sizes.sum(i, i + k));
    commit(std::move(head), std::move(part), n);
    i += k;
  }
  return {};
}

WireStatus PatchPlanner::scrolled(std::span<const RowRef> rows, std::vector<PlannedOp> ops) {
  PrefixSizes rsum;
  rsum.reset();
  for (const RowRef& row : rows) rsum.push(row->encoded_len());
  std::size_t ops_sum = 0;
  for (const PlannedOp& op : ops) ops_sum = sat_add_size(ops_sum, op.size);
  // The size of one append operation for rows from (included) to to (excluded). Its row list has a
  // header of its own, besides the header of the patch's operation list that len() counts.
  const auto append_len = [&](std::size_t from, std::size_t to) {
    return with_list(empty_append_scrollback_len(), array_header_len(to - from),
                     rsum.sum(from, to));
  };
  // Builds both forms from the same row references, so the message and the history share the
  // packed rows.
  const auto append_op = [&](std::size_t from, std::size_t to) {
    const auto b = static_cast<std::ptrdiff_t>(from);
    const auto e = static_cast<std::ptrdiff_t>(to);
    PatchOp::AppendScrollback sent;
    sent.rows.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) sent.rows.emplace_back(rows[i]);
    return PlannedOp{PatchOp{std::move(sent)},
                     HistoryOp{HistoryOp::AppendScrollback{
                         std::vector<RowRef>(rows.begin() + b, rows.begin() + e)}},
                     append_len(from, to)};
  };

  const std::size_t n = rows.size();
  std::size_t i = 0;
  while (i < n) {
    // Each round first tries to finish with everything left. Otherwise it sends only rows, as many
    // as fit, and the other operations wait, so the app gets the rows before the changes that
    // follow them.
    Head head = next_head();
    // Everything left in one patch: the rows first, then the other operations.
    const std::size_t all = len(head, 1 + ops.size(), sat_add_size(append_len(i, n), ops_sum));
    if (all <= kRelayBudget) {
      std::vector<PlannedOp> part;
      part.reserve(1 + ops.size());
      part.push_back(append_op(i, n));
      // Moving the operations out is fine here because this branch returns; the split() at the end
      // needs them untouched.
      for (PlannedOp& op : ops) part.push_back(std::move(op));
      commit(std::move(head), std::move(part), all);
      return {};
    }
    const std::size_t k = largest_fitting_count(
        n - i, [&](std::size_t c) { return len(head, 1, append_len(i, i + c)) <= kRelayBudget; });
    if (k == 0) {
      if (commit_attrs_only(std::move(head))) continue;
      return wire_fail(kScrollbackRowExceedsBudget);
    }
    std::vector<PlannedOp> part;
    part.push_back(append_op(i, i + k));
    // Taken before part is moved into commit().
    const std::size_t size = len(head, 1, part.front().size);
    commit(std::move(head), std::move(part), size);
    i += k;
  }
  // Reached when there were no rows, or when the last rows fitted but not together with the other
  // operations, which then get patches of their own.
  if (ops.empty()) return {};
  return split(std::move(ops));
}

namespace vt_sync {

// A dry run: it measures against the head the next patch would get, pending attribute entries
// included, and commits nothing.
bool patch_fits(const TerminalCore& core, std::span<const PatchOp> ops) {
  const PatchPlanner::Head head = PatchPlanner::head_for(core);
  std::size_t sum = 0;
  for (const PatchOp& op : ops) sum = sat_add_size(sum, patch_op_encoded_len(op));
  return PatchPlanner::len(head, ops.size(), sum) <= kRelayBudget;
}

WireResult<std::vector<TerminalPatchV2>> split_batch_to_budget(TerminalCore& core,
                                                               std::vector<PatchOp> ops) {
  std::vector<PlannedOp> held;
  held.reserve(ops.size());
  for (PatchOp& op : ops) held.push_back(planned(std::move(op)));
  PatchPlanner planner(core);
  if (auto st = planner.split(std::move(held)); !st) return std::unexpected(std::move(st).error());
  return planner.take();
}

}  // namespace vt_sync

}  // namespace velomink::terminal_core
