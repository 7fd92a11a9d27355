#pragma once
// TerminalCore: the mirrored terminal of one pseudo-terminal. It runs child output through the
// screen model, re-reads the shown grid after every feed into wire rows over an interned
// attribute table, and turns the changes into numbered terminal_patch_v2 messages that each fit
// the relay budget; on request it builds bootstrap snapshots, resume answers and transcript
// chunks.
//
// Numbering: `snapshot_id` names the epoch (1, 2, 3, ...); every patch carries it as
// `base_snapshot_id` and covers from_state_seq..to_state_seq (both included); a row's `line_id`
// changes exactly when its content does. Every message size is counted exactly from its parts
// before the message is built, never by encoding and measuring.
//
// Owned and driven by one task; no operation takes a lock. The only shared piece is the
// `incremental_attrs` flag, which the owner may flip at any time: it is read each time a patch
// is built.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "protocol/plain_msg.hpp"
#include "protocol/session.hpp"
#include "protocol/terminal/records.hpp"
#include "terminal_core/attr_table.hpp"
#include "terminal_core/error.hpp"
#include "terminal_core/limits.hpp"
#include "terminal_core/packed_row.hpp"
#include "terminal_core/paint.hpp"
#include "terminal_core/transcript.hpp"
#include "termplane/parser.hpp"

namespace velomink::terminal_core {

struct TerminalCoreConfig {
  std::string terminal_run_id;
  std::uint64_t patch_history_capacity = 4096;  // 0: patches are not kept
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// A cell of a mirror row before it is grouped into runs.
struct MirrorCell {
  std::uint32_t attr_id = 0;
  std::string text = " ";
  std::uint8_t width = 1;
  bool operator==(const MirrorCell&) const = default;
  [[nodiscard]] bool is_blank() const { return attr_id == 0 && width == 1 && text == " "; }
};

// The result of one feed: ready-made messages to send first (the snapshot messages after a
// full reset), then the patches in sequence order (already kept in the patch history).
struct TerminalFeedBatch {
  std::vector<protocol::PlainMsg> messages;
  std::vector<protocol::TerminalPatchV2> patches;

  // The messages, then every patch as a terminal_patch_v2 message, in order.
  [[nodiscard]] std::vector<protocol::PlainMsg> into_messages() &&;
};

struct TerminalDebugSnapshot {
  std::uint64_t core_history = 0;   // retained rows
  std::uint64_t vt_scrollback = 0;  // scrollback rows of the grid shown
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool frozen = false;
  bool alt = false;
  bool operator==(const TerminalDebugSnapshot&) const = default;
};

// A snapshot to send first and the bootstrap patches that complete it (none when it fits
// whole); `last_state_seq` is the state the app reaches after all of them.
struct BootstrapSnapshot {
  protocol::TerminalSnapshotV2 snapshot;
  std::vector<protocol::TerminalPatchV2> patches;
  std::uint64_t last_state_seq = 0;
  std::vector<std::size_t> patch_lens;  // the exact message size of each patch
};

// An operation of a kept patch; the rows it carries are the packed rows of the mirror's stores.
struct HistoryOp {
  struct ReplaceRow {
    std::uint16_t row = 0;
    RowRef line;
  };
  struct AppendScrollback {
    std::vector<RowRef> rows;
  };
  std::variant<protocol::PatchOp, ReplaceRow, AppendScrollback> value;

  [[nodiscard]] protocol::PatchOp to_op() const;
};

// A committed patch kept for resume: its fields but the operations, its operations, and its
// exact message size.
struct HistoryPatch {
  protocol::TerminalPatchV2 head;  // `ops` empty
  std::vector<HistoryOp> ops;
  std::size_t encoded_len = 0;

  [[nodiscard]] protocol::TerminalPatchV2 patch() const;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

class TerminalCore;

namespace vt_sync {
struct PendingAttrs {
  std::vector<protocol::CellAttr> attrs;
  std::optional<std::uint32_t> attrs_base_len;
};
// The attribute entries the next patch carries: only the new ones with `attrs_base_len` under
// incremental attributes, else the whole table; none when the app has them all.
PendingAttrs pending_attrs(const TerminalCore& core);
// Whether a patch with these operations and the pending entries fits the budget.
bool patch_fits(const TerminalCore& core, std::span<const protocol::PatchOp> ops);
// Commits patches carrying `ops` in order, each as large as fits.
WireResult<std::vector<protocol::TerminalPatchV2>> split_batch_to_budget(
    TerminalCore& core, std::vector<protocol::PatchOp> ops);
// Records a copy of `patch` in the history (nothing with capacity 0).
void commit_patch(TerminalCore& core, const protocol::TerminalPatchV2& patch);
}  // namespace vt_sync

namespace snapshot {
WireResult<BootstrapSnapshot> build_bootstrap_snapshot(const TerminalCore& core,
                                                       std::uint64_t snapshot_id,
                                                       bool reset_app_cache,
                                                       std::vector<protocol::TerminalRow> window);
protocol::TerminalSnapshotV2 current_snapshot(const TerminalCore& core);
}  // namespace snapshot

// The newest retained rows (at most 12 screen heights), brought to the current width.
std::vector<protocol::TerminalRow> scrollback_window_rows(const TerminalCore& core);
// One terminal_snapshot_v2 message and its bootstrap patches; on success the core has entered
// the new epoch.
WireResult<std::vector<protocol::PlainMsg>> build_snapshot_messages(
    TerminalCore& core, bool reset_app_cache, std::vector<protocol::TerminalRow> window);

// Exactly n mirror cells of a row's runs: cut at n, filled up with blank cells; a wide cell cut
// in half at the edge is emptied.
std::vector<MirrorCell> copy_row_cells(std::span<const protocol::CellRun> runs, std::size_t n);
// Compacted runs: trailing blank cells dropped, the rest grouped by equal attribute.
std::vector<protocol::CellRun> row_to_cell_runs(std::span<const MirrorCell> cells);
// Row equality for line ids and changes: everything but the line id.
bool rows_equal(const protocol::TerminalRow& a, const protocol::TerminalRow& b);
// The text and width of a screen cell's mirror cell.
MirrorCell cell_to_terminal_cell(const termplane::Cell& cell);

class TerminalCore {
 public:
  // TerminalCore::new: the built-in palette.
  explicit TerminalCore(TerminalCoreConfig config);
  // TerminalCore::new_with_palette.
  TerminalCore(TerminalCoreConfig config, protocol::PaletteState palette);

  static protocol::PaletteState builtin_palette();

  // Runs child output through the parser and the screen model and returns the patches (and,
  // after a full reset, the snapshot messages) the app needs to follow. On failure the screen
  // and mirror stay updated and patches committed before the failure stay in the history.
  WireResult<TerminalFeedBatch> feed_vt_bytes_transport_batch(std::span<const std::uint8_t> bytes);

  // A bootstrap snapshot of the current state (a new epoch).
  WireResult<std::vector<protocol::PlainMsg>> snapshot_messages(bool reset_app_cache);
  // Applies the app's size (clamped) and answers resize_ack_v2 and a new snapshot.
  WireResult<std::vector<protocol::PlainMsg>> resize_messages(const protocol::ResizeEventV2& event,
                                                              bool reset_app_cache);
  // Applies a local size; a changed size starts a new epoch without sending anything.
  void resize(const protocol::ResizeEventV2& event);
  // Drops the acknowledged patches of the current run and epoch from the history.
  void ack_render(const protocol::RenderAckV2& ack);
  // Nothing (up to date), a replay of the missed patches, or snapshot messages that reset the
  // app's cache.
  WireResult<std::vector<protocol::PlainMsg>> resume_messages(const protocol::ResumeV2& resume);
  // The newest transcript entries before the request's entry id that fit one message.
  [[nodiscard]] protocol::TranscriptChunkV2 transcript_chunk(
      const protocol::RequestTranscriptV2& request) const;
  [[nodiscard]] TerminalDebugSnapshot debug_snapshot() const;

  // ---- owner's switches, read by the core only
  // Rows that leave the top of the normal screen are dropped instead of retained and sent.
  bool scrollback_frozen = false;
  // On the normal screen, every feed ends by recording the screen as a screen_frame.
  bool record_screen_frames = false;
  // Patches carry only the attribute entries the app lacks. The owner installs its own flag.
  SharedFlag incremental_attrs = std::make_shared<std::atomic<bool>>(false);

  // The names the relay session uses for the first two switches.
  bool& frozen() { return scrollback_frozen; }
  bool& codex_like() { return record_screen_frames; }

  // ---- reading the state
  [[nodiscard]] const std::string& terminal_run_id() const { return terminal_run_id_; }
  [[nodiscard]] const std::string& synced_title() const { return synced_title_; }
  [[nodiscard]] const protocol::PaletteState& palette() const { return palette_; }
  [[nodiscard]] const std::vector<protocol::CellAttr>& attrs() const { return attrs_.entries(); }
  // Copies of the retained rows (oldest first) and of the mirror rows (top to bottom).
  [[nodiscard]] std::vector<protocol::TerminalRow> retained_rows() const;
  [[nodiscard]] std::vector<protocol::TerminalRow> mirror_rows() const;
  [[nodiscard]] std::size_t retained_row_count() const { return retained_rows_.size(); }
  [[nodiscard]] protocol::TerminalRow mirror_row(std::size_t i) const {
    return mirror_rows_[i]->unpack();
  }
  [[nodiscard]] const TerminalTranscript& transcript() const { return transcript_; }
  [[nodiscard]] const std::deque<HistoryPatch>& patch_history() const { return patch_history_; }
  [[nodiscard]] const termplane::Parser& parser() const { return parser_; }
  // The mirror's screen drawn for a terminal of `fit` (none: the mirror's own size).
  [[nodiscard]] ScreenPaint paint(std::optional<PaintSize> fit = std::nullopt) const {
    return paint_screen(parser_.screen(), fit);
  }
  // The answer to a cursor-position request asked of the child's terminal: ESC "[" row ";"
  // column "R" (ESC "[?" ... for the DEC form) for the mirror's cursor, 1-based as xterm reports
  // it: the row relative to the scroll region's top in origin mode, and the last column for a
  // cursor that waits to wrap.
  [[nodiscard]] std::string cursor_position_report(bool dec_private) const;
  [[nodiscard]] std::uint64_t snapshot_id() const { return snapshot_id_; }
  [[nodiscard]] std::uint64_t next_snapshot_id() const { return next_snapshot_id_; }
  [[nodiscard]] bool snapshot_issued() const { return snapshot_issued_; }
  [[nodiscard]] std::uint64_t state_seq() const { return state_seq_; }
  [[nodiscard]] std::uint64_t attrs_sent_len() const { return attrs_sent_len_; }
  [[nodiscard]] std::uint64_t next_line_id() const { return next_line_id_; }
  [[nodiscard]] std::uint64_t patch_history_capacity() const { return patch_history_capacity_; }
  [[nodiscard]] const protocol::CursorState& cursor() const { return cursor_; }
  [[nodiscard]] std::uint16_t cols() const { return cols_; }
  [[nodiscard]] std::uint16_t rows() const { return rows_; }
  [[nodiscard]] const protocol::TerminalModes& modes() const { return modes_; }

  // The wall clock that stamps transcript entries (tests pin it).
  void set_clock(const base::Clock& clock) { clock_ = &clock; }

 private:
  friend vt_sync::PendingAttrs vt_sync::pending_attrs(const TerminalCore&);
  friend bool vt_sync::patch_fits(const TerminalCore&, std::span<const protocol::PatchOp>);
  friend WireResult<std::vector<protocol::TerminalPatchV2>> vt_sync::split_batch_to_budget(
      TerminalCore&, std::vector<protocol::PatchOp>);
  friend void vt_sync::commit_patch(TerminalCore&, const protocol::TerminalPatchV2&);
  friend WireResult<BootstrapSnapshot> snapshot::build_bootstrap_snapshot(
      const TerminalCore&, std::uint64_t, bool, std::vector<protocol::TerminalRow>);
  friend protocol::TerminalSnapshotV2 snapshot::current_snapshot(const TerminalCore&);
  friend std::vector<protocol::TerminalRow> scrollback_window_rows(const TerminalCore&);
  friend WireResult<std::vector<protocol::PlainMsg>> build_snapshot_messages(
      TerminalCore&, bool, std::vector<protocol::TerminalRow>);
  friend class PatchPlanner;
  friend class RowSync;
  friend class PreviousRows;

  // What a row sync leaves for the feed to compare.
  struct SyncResult {
    // The indexes of the rows that differ from the row at their index before, top to bottom.
    std::vector<std::uint16_t> changed_rows;
    protocol::CursorState previous_cursor;
    protocol::TerminalModes previous_modes;
    bool title_changed = false;
    bool reset = false;
  };

  // Buffers of the row sync, kept from sync to sync.
  struct SyncScratch {
    struct RunShape {
      std::uint32_t attr_id;
      std::size_t cells;
    };
    std::string packed;
    std::vector<RunShape> runs;
    std::vector<RowRef> previous;
    std::vector<std::pair<std::uint64_t, std::size_t>> by_id;
  };

  SyncResult sync_rows_from_screen();
  void trim_retained_rows();
  void refit_retained_rows();
  void apply_size(ClampedSize size);
  // Drops attribute entries nothing refers to; false when every entry is in use.
  bool compact_attr_table();
  void start_epoch_after_snapshot(std::uint64_t snapshot_id, const BootstrapSnapshot& result);
  void record_history(HistoryPatch entry);
  void clear_history();
  std::uint64_t take_line_id();

  std::string terminal_run_id_;
  std::string synced_title_;
  protocol::PaletteState palette_;
  AttrTable attrs_;
  std::deque<RowRef> retained_rows_;
  std::vector<RowRef> pending_transcript_rows_;
  TerminalTranscript transcript_;
  std::vector<RowRef> mirror_rows_;
  // The blocks of the rows this core builds; rows go back to it when nothing holds them.
  RowPool row_pool_;
  SyncScratch sync_scratch_;
  std::deque<HistoryPatch> patch_history_;
  std::size_t history_bytes_ = 0;
  termplane::Parser parser_;
  std::uint64_t snapshot_id_ = 1;
  std::uint64_t next_snapshot_id_ = 2;
  bool snapshot_issued_ = false;
  std::uint64_t state_seq_ = 0;
  std::uint64_t attrs_sent_len_ = 1;
  std::uint64_t next_line_id_ = 1;
  // Sync tags of screen rows below this are stale (see sync_rows_from_screen).
  std::uint64_t tag_floor_ = 1;
  std::uint64_t patch_history_capacity_ = 0;
  protocol::CursorState cursor_;
  std::uint16_t cols_ = 1;
  std::uint16_t rows_ = 1;
  protocol::TerminalModes modes_;
  const base::Clock* clock_ = &base::SystemClock::instance();
};

// The resume answer of both callers: resume_accepted_v2 (its mode from the list, its target
// the core's state afterwards) followed by the list.
WireResult<std::vector<protocol::PlainMsg>> resume_answer(TerminalCore& core,
                                                          const protocol::ResumeV2& resume);

}  // namespace velomink::terminal_core
