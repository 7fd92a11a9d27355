// Bootstrap snapshots: the whole state in one message when it fits, else a snapshot without
// cell contents followed by numbered patches that append the scrollback window and fill in
// the screen rows.

#include <fmt/format.h>

#include <iterator>

#include "protocol/terminal/encoded_len.hpp"
#include "terminal_core/budget.hpp"
#include "terminal_core/sizes.hpp"

namespace velomink::terminal_core {

using protocol::PatchOp;
using protocol::PlainMsg;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;

std::vector<TerminalRow> scrollback_window_rows(const TerminalCore& core) {
  const std::size_t n = core.retained_rows_.size();
  // The window is the newest rows, oldest first: with 100 rows kept and a limit of 72, it runs
  // from index 28 to 99.
  const std::size_t k = std::min<std::size_t>(n, kWindowScreens * core.rows_);
  std::vector<TerminalRow> out;
  out.reserve(k);
  for (std::size_t i = n - k; i < n; ++i) {
    // Unpacking makes a separate row, so the cut below leaves the retained one as it was.
    TerminalRow row = core.retained_rows_[i]->unpack();
    // Padding a row out and compacting it again gives it back unchanged; only a cut changes it.
    if (row_cell_count(row) > core.cols_)
      row.cells = row_to_cell_runs(copy_row_cells(row.cells, core.cols_));
    out.push_back(std::move(row));
  }
  return out;
}

namespace snapshot {

namespace {
// The snapshot of the current state with every row in it.
TerminalSnapshotV2 whole_snapshot(const TerminalCore& core, std::uint64_t snapshot_id,
                                  bool reset_app_cache, std::vector<TerminalRow> window) {
  TerminalSnapshotV2 s;
  s.terminal_run_id = core.terminal_run_id();
  s.snapshot_id = snapshot_id;
  s.state_seq = core.state_seq();
  s.cols = core.cols();
  s.rows = core.rows();
  s.title = core.synced_title();
  s.cursor = core.cursor();
  s.modes = core.modes();
  s.palette = core.palette();
  s.attrs = core.attrs();
  s.reset_app_cache = reset_app_cache;
  s.scrollback_window = std::move(window);
  s.screen_rows = core.mirror_rows();  // copies
  return s;
}
}  // namespace

TerminalSnapshotV2 current_snapshot(const TerminalCore& core) {
  // Describes the state under the id already in force and starts no new epoch.
  return whole_snapshot(core, core.snapshot_id(), false, scrollback_window_rows(core));
}

// Only reads the core: the caller puts the result in force with start_epoch_after_snapshot, so a
// failed build can be tried again.
WireResult<BootstrapSnapshot> build_bootstrap_snapshot(const TerminalCore& core,
                                                       std::uint64_t snapshot_id,
                                                       bool reset_app_cache,
                                                       std::vector<TerminalRow> window) {
  BootstrapSnapshot out;
  out.snapshot = whole_snapshot(core, snapshot_id, reset_app_cache, std::move(window));
  TerminalSnapshotV2& s = out.snapshot;
  if (snapshot_message_len(s) <= kRelayBudget) {
    out.last_state_seq = s.state_seq;
    return out;
  }

  // Split: the rows travel in patches, the snapshot keeps only the rows' identities.
  std::vector<TerminalRow> rows = std::move(s.scrollback_window);
  s.scrollback_window.clear();
  std::vector<TerminalRow> screen = std::move(s.screen_rows);
  s.screen_rows.clear();
  s.screen_rows.reserve(screen.size());
  for (const TerminalRow& row : screen)
    s.screen_rows.push_back(TerminalRow{row.line_id, row.wrapped, {}});
  // The split restarts the numbering: the emptied snapshot is state 0 and the first patch is 1.
  s.state_seq = 0;
  // Even without cells the title, palette, attributes and row identities can be too much for one
  // message. No patch carries those, so the build fails here.
  if (const std::size_t n = snapshot_message_len(s); n > kRelayBudget) {
    return wire_fail(fmt::format("{}{} > {}", kSnapshotExceedsBudgetPrefix, n, kRelayBudget));
  }

  std::uint64_t seq = 1;
  // The head is measured for the patch's own sequence number, as a larger number can take more
  // bytes. Its empty operation list is what with_list later replaces.
  const auto head_len = [&](std::uint64_t at) {
    TerminalPatchV2 head;
    head.terminal_run_id = core.terminal_run_id_;
    head.base_snapshot_id = snapshot_id;
    head.from_state_seq = at;
    head.to_state_seq = at;
    return protocol::terminal_patch_v2_encoded_len(head);
  };
  // `len` must be the encoded size of exactly these operations under the current `seq`, because
  // the history keeps it and resume subtracts from it.
  const auto emit = [&](std::vector<PatchOp> ops, std::size_t len) {
    TerminalPatchV2 p;
    p.terminal_run_id = core.terminal_run_id_;
    p.base_snapshot_id = snapshot_id;
    p.from_state_seq = seq;
    p.to_state_seq = seq;
    p.ops = std::move(ops);
    out.patches.push_back(std::move(p));
    out.patch_lens.push_back(len);
    seq = sat_add(seq, 1);
  };

  PrefixSizes row_sizes;
  row_sizes.reset();
  for (const TerminalRow& row : rows) row_sizes.push(protocol::terminal_row_v2_encoded_len(row));
  for (std::size_t i = 0; i < rows.size();) {
    const std::size_t head = head_len(seq);
    // Two lists are nested: the rows inside one operation, and that operation inside the patch.
    // With a 60-byte head, a 20-byte empty operation and 3 rows of 300 bytes together, the
    // operation is 20 - 1 + 1 + 300 = 320 and the patch 60 - 1 + 1 + 320 = 380.
    const auto size = [&](std::size_t c) {
      return with_list(
          head, array_header_len(1),
          with_list(empty_append_scrollback_len(), array_header_len(c), row_sizes.sum(i, i + c)));
    };
    // Bisection works because the size only grows with the count.
    const std::size_t k = largest_fitting_count(
        rows.size() - i, [&](std::size_t c) { return size(c) <= kRelayBudget; });
    // Not even one row fits, so the loop could not advance; the bootstrap fails as a whole and no
    // row is dropped.
    if (k == 0) return wire_fail(kScrollbackRowExceedsBudget);
    std::vector<PatchOp> ops;
    PatchOp::AppendScrollback append;
    append.rows.reserve(k);
    for (std::size_t j = i; j < i + k; ++j) append.rows.emplace_back(std::move(rows[j]));
    ops.push_back(PatchOp{std::move(append)});
    // size(k) reads the prefix sums, so it still holds after the rows have been moved out.
    emit(std::move(ops), size(k));
    i += k;
  }

  // ReplaceRow holds a 16-bit index, so 65535 is the last row it can name.
  if (screen.size() > 65536) return wire_fail(kRowIndexOutOfRange);
  std::vector<PatchOp> fill;
  fill.reserve(screen.size());
  PrefixSizes op_sizes;
  op_sizes.reset();
  for (std::size_t i = 0; i < screen.size(); ++i) {
    fill.push_back(
        PatchOp{PatchOp::ReplaceRow{static_cast<std::uint16_t>(i), std::move(screen[i])}});
    // Measured now, while the operation still owns its row; the loop below moves it away.
    op_sizes.push(patch_op_encoded_len(fill.back()));
  }
  for (std::size_t i = 0; i < fill.size();) {
    const std::size_t head = head_len(seq);
    const auto size = [&](std::size_t c) {
      return with_list(head, array_header_len(c), op_sizes.sum(i, i + c));
    };
    const std::size_t k = largest_fitting_count(
        fill.size() - i, [&](std::size_t c) { return size(c) <= kRelayBudget; });
    if (k == 0) return wire_fail(kScreenRowExceedsBudget);
    emit(std::vector<PatchOp>(
             std::make_move_iterator(fill.begin() + static_cast<std::ptrdiff_t>(i)),
             std::make_move_iterator(fill.begin() + static_cast<std::ptrdiff_t>(i + k))),
         size(k));
    i += k;
  }
  // `seq` is the next free number: after three patches it is 4 and the last state is 3. With no
  // patches this gives 0, the state of the snapshot itself.
  out.last_state_seq = seq - 1;
  return out;
}

}  // namespace snapshot

void TerminalCore::start_epoch_after_snapshot(std::uint64_t snapshot_id,
                                              const BootstrapSnapshot& result) {
  // The first snapshot goes out under the id the core already had, so the counter moves only from
  // the second one on: after id 5 the next is 6.
  if (snapshot_issued_) {
    next_snapshot_id_ = sat_add(snapshot_id, 1);
  } else {
    snapshot_issued_ = true;
  }
  snapshot_id_ = snapshot_id;
  state_seq_ = result.last_state_seq;
  // The kept patches build on the snapshot now replaced, so they go before the new ones are
  // recorded.
  clear_history();
  // The bootstrap patches count as history too: an app cut off after patch 2 of 5 can resume with
  // 3 to 5, within the replay limits.
  for (std::size_t i = 0; i < result.patches.size(); ++i) {
    record_history(history_of(result.patches[i], result.patch_lens[i]));
  }
  // The snapshot carried the whole attribute table, so all of it counts as sent.
  attrs_sent_len_ = attrs_.size();
}

WireResult<std::vector<PlainMsg>> build_snapshot_messages(TerminalCore& core, bool reset_app_cache,
                                                          std::vector<TerminalRow> window) {
  const std::uint64_t id = core.snapshot_issued_ ? core.next_snapshot_id_ : core.snapshot_id_;
  auto result = snapshot::build_bootstrap_snapshot(core, id, reset_app_cache, std::move(window));
  if (!result) {
    // One more try is made if compacting the attribute table changed something; otherwise the
    // first error stands.
    if (!core.compact_attr_table()) return std::unexpected(std::move(result).error());
    // The first try consumed `window`, so it is read again, now with the rows as compaction left
    // them.
    result =
        snapshot::build_bootstrap_snapshot(core, id, reset_app_cache, scrollback_window_rows(core));
    if (!result) return std::unexpected(std::move(result).error());
  }
  // This reads the patches and their lengths, so it must come before they are moved into the
  // messages.
  core.start_epoch_after_snapshot(id, *result);
  std::vector<PlainMsg> out;
  out.reserve(1 + result->patches.size());
  out.push_back(PlainMsg{std::move(result->snapshot)});
  for (auto& p : result->patches) out.push_back(PlainMsg{std::move(p)});
  return out;
}

}  // namespace velomink::terminal_core
