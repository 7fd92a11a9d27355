// The output feed: child bytes through the parser and screen model, the row sync, and the
// patches (or, after a full reset, the snapshot) the app needs to follow.

#include "terminal_core/budget.hpp"

namespace velomink::terminal_core {

using protocol::PatchOp;
using protocol::TerminalMode;
using protocol::TerminalTranscriptEntryKind;

// Bytes go through the parser into the screen model, the sync turns the screen into mirror rows
// and reports what differs, and those differences become planned operations that the planner
// groups into patches. The transcript is extended twice: with scrolled-off rows before planning,
// and with the whole screen after it. An error return ends the feed early and does not undo the
// parse or the sync.
WireResult<TerminalFeedBatch> TerminalCore::feed_vt_bytes_transport_batch(
    std::span<const std::uint8_t> bytes) {
  parser_.process(bytes);
  SyncResult sync = sync_rows_from_screen();

  TerminalFeedBatch batch;
  if (sync.reset) {
    // Built while the scrolled-off rows are still pending and before the transcript takes them.
    auto snapshot = build_snapshot_messages(*this, true, {});
    if (!snapshot) return std::unexpected(std::move(snapshot).error());
    batch.messages = std::move(*snapshot);
  }

  std::vector<RowRef> scrolled = std::move(pending_transcript_rows_);
  pending_transcript_rows_.clear();
  if (!scrolled.empty()) {
    // The planner has not run yet, so the rows are filed under the current sequence plus one,
    // which stays at the maximum once reached.
    transcript_.append_scrollback_entries(scrolled, terminal_run_id_, sat_add(state_seq_, 1), cols_,
                                          capture_time_ms(clock_->unix_ms()));
  }

  std::vector<PlannedOp> ops;
  if (!sync.reset) {
    // Rows are compared by index: text moved by a scroll is sent again row by row.
    ops.reserve(sync.changed_rows.size() + 4);
    for (const std::uint16_t i : sync.changed_rows) {
      const RowRef& row = mirror_rows_[i];
      const std::size_t size = replace_row_op_len(i, row->encoded_len());
      // The history operation holds the shared row itself, so the cells are not copied for it.
      ops.push_back(PlannedOp{PatchOp{PatchOp::ReplaceRow{i, protocol::PatchRow(row)}},
                              HistoryOp{HistoryOp::ReplaceRow{i, row}}, size});
    }
    if (cursor_ != sync.previous_cursor)
      ops.push_back(planned(PatchOp{PatchOp::SetCursor{cursor_}}));
    if (sync.title_changed) ops.push_back(planned(PatchOp{PatchOp::SetTitle{synced_title_}}));
    if (modes_.alt_screen != sync.previous_modes.alt_screen) {
      ops.push_back(planned(PatchOp{PatchOp::SwitchAltScreen{modes_.alt_screen}}));
    }
    // Modes are compared across the whole feed: one switched on and off again within the same
    // bytes gives no operation.
    if (modes_.bracketed_paste != sync.previous_modes.bracketed_paste) {
      ops.push_back(
          planned(PatchOp{PatchOp::SetMode{TerminalMode::BracketedPaste, modes_.bracketed_paste}}));
    }
    if (modes_.application_cursor != sync.previous_modes.application_cursor) {
      ops.push_back(planned(
          PatchOp{PatchOp::SetMode{TerminalMode::ApplicationCursor, modes_.application_cursor}}));
    }
  }
  // Outside the reset check, so a bell is still sent beside a snapshot. The flag holds one bit, so
  // several bells in one feed ring once.
  if (parser_.callbacks().bell) {
    ops.push_back(planned(PatchOp{PatchOp::Bell{}}));
    parser_.callbacks().bell = false;
  }

  PatchPlanner planner(*this);
  if (!scrolled.empty()) {
    if (auto st = planner.scrolled(scrolled, std::move(ops)); !st) {
      return std::unexpected(std::move(st).error());
    }
  } else if (!ops.empty()) {
    if (auto st = planner.split(std::move(ops)); !st) return std::unexpected(std::move(st).error());
  }
  batch.patches = planner.take();

  // Alternate-screen frames are recorded whatever record_screen_frames says; that flag decides
  // only for the normal screen.
  if (modes_.alt_screen) {
    transcript_.append_transcript_rows(TerminalTranscriptEntryKind::AltScreenFrame, mirror_rows_,
                                       state_seq_, terminal_run_id_, cols_,
                                       capture_time_ms(clock_->unix_ms()));
  } else if (record_screen_frames) {
    transcript_.append_transcript_rows(TerminalTranscriptEntryKind::ScreenFrame, mirror_rows_,
                                       state_seq_, terminal_run_id_, cols_,
                                       capture_time_ms(clock_->unix_ms()));
  } else {
    transcript_.forget_last_frame();
  }
  return batch;
}

}  // namespace velomink::terminal_core
