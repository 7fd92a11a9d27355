/*
 * Builds a mirrored terminal, changes its size and keeps the bounded history of committed patches.
 * Patches enter the history with their exact sizes and leave it oldest first, by acknowledgement
 * or by limit, while history_bytes_ follows every change. A size change goes through the screen
 * first, is then read back into the mirror, and ends with the transcript and the retained rows.
 * After that the app gets a fresh snapshot, or, for a local resize, the epoch has already moved on
 * without a message.
 */
#include "terminal_core/core.hpp"

namespace velomink::terminal_core {

using protocol::PaletteState;
using protocol::TerminalColor;
using protocol::TerminalRow;

PaletteState TerminalCore::builtin_palette() {
  PaletteState p;
  p.default_fg = TerminalColor::rgb(0, 0, 0);
  p.default_bg = TerminalColor::rgb(255, 255, 255);
  p.cursor = TerminalColor::rgb(0, 0, 0);
  static constexpr std::uint8_t ansi[16][3] = {
      {12, 12, 12},    {197, 15, 31},  {19, 161, 14},  {193, 156, 0},
      {0, 55, 218},    {136, 23, 152}, {58, 150, 221}, {204, 204, 204},
      {118, 118, 118}, {231, 72, 86},  {22, 198, 12},  {249, 241, 165},
      {59, 120, 255},  {180, 0, 158},  {97, 214, 214}, {242, 242, 242}};
  for (const auto& c : ansi) p.ansi.push_back(TerminalColor::rgb(c[0], c[1], c[2]));
  return p;
}

// Turns a kept operation back into its wire form. Plain operations are copied as they are; the two
// row forms are rebuilt around the shared packed rows.
protocol::PatchOp HistoryOp::to_op() const {
  if (const auto* op = std::get_if<protocol::PatchOp>(&value)) return *op;
  if (const auto* r = std::get_if<ReplaceRow>(&value)) {
    return protocol::PatchOp{protocol::PatchOp::ReplaceRow{r->row, protocol::PatchRow(r->line)}};
  }
  // The last of the three alternatives, so this get cannot throw once the two tests above have
  // failed.
  const auto& a = std::get<AppendScrollback>(value);
  protocol::PatchOp::AppendScrollback out;
  out.rows.reserve(a.rows.size());
  for (const RowRef& row : a.rows) out.rows.emplace_back(row);
  return protocol::PatchOp{std::move(out)};
}

protocol::TerminalPatchV2 HistoryPatch::patch() const {
  // Works on a copy, so the same entry can be replayed for more than one resume.
  protocol::TerminalPatchV2 p = head;
  p.ops.reserve(ops.size());
  for (const HistoryOp& op : ops) p.ops.push_back(op.to_op());
  return p;
}

TerminalCore::TerminalCore(TerminalCoreConfig config)
    : TerminalCore(std::move(config), builtin_palette()) {}

// The size is clamped again for each parser argument because members are initialised in
// declaration order: cols_ and rows_ come after parser_ and have no value yet at that point.
TerminalCore::TerminalCore(TerminalCoreConfig config, PaletteState palette)
    : terminal_run_id_(std::move(config.terminal_run_id)),
      palette_(std::move(palette)),
      parser_(termplane::Size{clamp_size(config.cols, config.rows).rows,
                              clamp_size(config.cols, config.rows).cols},
              retained_row_limit(clamp_size(config.cols, config.rows).cols),
              termplane::Capture::on),
      patch_history_capacity_(config.patch_history_capacity) {
  const ClampedSize size = clamp_size(config.cols, config.rows);
  cols_ = size.cols;
  rows_ = size.rows;
  // Blank rows compact to no runs at all.
  mirror_rows_.reserve(rows_);
  for (std::size_t i = 0; i < rows_; ++i) {
    // Each blank row takes a line id of its own, so equal rows can still be told apart.
    mirror_rows_.push_back(
        std::make_shared<const PackedRow>(PackedRow::pack(TerminalRow{take_line_id(), false, {}})));
  }
}

std::vector<protocol::PlainMsg> TerminalFeedBatch::into_messages() && {
  std::vector<protocol::PlainMsg> out = std::move(messages);
  out.reserve(out.size() + patches.size());
  for (auto& p : patches) out.push_back(protocol::PlainMsg{std::move(p)});
  // Drops the moved-from patches, so the batch does not go on listing emptied ones.
  patches.clear();
  return out;
}

TerminalDebugSnapshot TerminalCore::debug_snapshot() const {
  const termplane::Screen& screen = parser_.screen();
  TerminalDebugSnapshot d;
  d.core_history = retained_rows_.size();
  d.vt_scrollback = screen.shown_grid().scrollback().size();
  d.state_seq = state_seq_;
  d.cols = cols_;
  d.rows = rows_;
  d.frozen = scrollback_frozen;
  d.alt = modes_.alt_screen;
  return d;
}

void TerminalCore::record_history(HistoryPatch entry) {
  if (patch_history_capacity_ == 0) return;
  history_bytes_ += entry.encoded_len;
  patch_history_.push_back(std::move(entry));
  // The count limit is strict, but the byte limit spares the newest patch. With a byte limit of
  // 100 and sizes 40, 30 and 50, the total of 120 drops the 40 and leaves 80; a patch of 150 then
  // pushes out both others and stays alone.
  while (patch_history_.size() > patch_history_capacity_ ||
         (history_bytes_ > kMaxHistoryBytes && patch_history_.size() > 1)) {
    // The size has to be read before pop_front() destroys the entry.
    history_bytes_ -= patch_history_.front().encoded_len;
    patch_history_.pop_front();
  }
}

void TerminalCore::clear_history() {
  patch_history_.clear();
  // Reset together with the list; a leftover total would make record_history() evict new patches
  // too early.
  history_bytes_ = 0;
}

void TerminalCore::ack_render(const protocol::RenderAckV2& ack) {
  // Sequence numbers start again in a new epoch, so a late acknowledgement of an old one could
  // otherwise drop patches the app has not seen.
  if (ack.terminal_run_id != terminal_run_id_ || ack.snapshot_id != snapshot_id_) return;
  // Patches are kept in sequence order, so the loop can stop at the first newer one. With 5 to 9
  // kept, an acknowledgement of 7 leaves 8 and 9.
  while (!patch_history_.empty() &&
         patch_history_.front().head.to_state_seq <= ack.applied_state_seq) {
    history_bytes_ -= patch_history_.front().encoded_len;
    patch_history_.pop_front();
  }
}

protocol::TranscriptChunkV2 TerminalCore::transcript_chunk(
    const protocol::RequestTranscriptV2& request) const {
  return transcript_.chunk(terminal_run_id_, request.before_entry_id, request.max_entries,
                           attrs_.entries());
}

void TerminalCore::apply_size(ClampedSize size) {
  termplane::Screen& screen = parser_.screen();
  // Set before the size, so that rows the resize pushes into the scrollback already come under the
  // limit for the new width.
  screen.normal_grid().set_scrollback_limit(retained_row_limit(size.cols));
  screen.set_size(termplane::Size{size.rows, size.cols});
  // The mirror follows the resized screen; the app learns of it from the snapshot or the next
  // patch's epoch, so the changes are not turned into a patch.
  // The rows the resize itself pushes off the top are the screen's own, not a redraw's that the
  // owner holds out of the transcript around a size change: they are kept whatever the freeze.
  const bool frozen = std::exchange(scrollback_frozen, false);
  (void)sync_rows_from_screen();
  scrollback_frozen = frozen;
  // Rows a shorter screen pushed off its top belong to the transcript as any scrolled row does;
  // the next feed's sync would drop them.
  if (!pending_transcript_rows_.empty()) {
    // Stamped with the number the next patch will take, the same sum as in
    // PatchPlanner::head_for().
    transcript_.append_scrollback_entries(pending_transcript_rows_, terminal_run_id_,
                                          sat_add(state_seq_, 1), cols_,
                                          capture_time_ms(clock_->unix_ms()));
    pending_transcript_rows_.clear();
  }
  // Comes after the sync, so that rows it has just retained are fitted to the new width too.
  refit_retained_rows();
}

WireResult<std::vector<protocol::PlainMsg>> TerminalCore::resize_messages(
    const protocol::ResizeEventV2& event, bool reset_app_cache) {
  const ClampedSize size = clamp_size(event.cols, event.rows);
  // An unchanged size skips the work but is still answered with an acknowledgement and a snapshot.
  if (size != ClampedSize{cols_, rows_}) apply_size(size);
  // Built after the size is applied, so the window and the snapshot show the new layout. If this
  // fails, no acknowledgement is returned, but the new size stays.
  auto snapshot = build_snapshot_messages(*this, reset_app_cache, scrollback_window_rows(*this));
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  std::vector<protocol::PlainMsg> out;
  out.reserve(snapshot->size() + 1);
  out.push_back(protocol::PlainMsg{protocol::ResizeAckV2{event.resize_seq}});
  for (auto& m : *snapshot) out.push_back(std::move(m));
  return out;
}

void TerminalCore::resize(const protocol::ResizeEventV2& event) {
  const ClampedSize size = clamp_size(event.cols, event.rows);
  if (size != ClampedSize{cols_, rows_}) {
    // No snapshot is built here, so the epoch is advanced by hand: from 1 with 2 as next, it
    // becomes 2 with 3 as next.
    snapshot_id_ = next_snapshot_id_;
    next_snapshot_id_ = sat_add(next_snapshot_id_, 1);
    snapshot_issued_ = true;
    // Has to come before apply_size(), which derives the transcript stamp from it: rows pushed off
    // by this resize get number 1 of the new epoch.
    state_seq_ = 0;
    // The kept patches name the old epoch as their base and cannot be replayed onto the new one.
    clear_history();
    apply_size(size);
  }
  attrs_sent_len_ = attrs_.size();
}

WireResult<std::vector<protocol::PlainMsg>> TerminalCore::snapshot_messages(bool reset_app_cache) {
  return build_snapshot_messages(*this, reset_app_cache, scrollback_window_rows(*this));
}

}  // namespace velomink::terminal_core
