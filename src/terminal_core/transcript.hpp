#pragma once
// The transcript: a bounded store of past rows and screen frames that the app pages through
// backwards. Rows that scroll off the normal screen become normal_scrollback entries; while a
// full-screen program runs (or the owner asks for it) the shown screen is recorded after each
// feed as a frame, split into fragments when large and skipped when it repeats the last one.
// Every entry has a unique, increasing id; sizes are exact and computed from the parts.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/terminal/records.hpp"
#include "terminal_core/packed_row.hpp"

namespace velomink::terminal_core {

inline constexpr std::size_t kMaxTranscriptEntries = 2000;
inline constexpr std::uint64_t kMaxTranscriptBytes = 33'554'432;
inline constexpr std::uint64_t kMaxTranscriptCells = 1'048'576;
inline constexpr std::size_t kMaxEntryBytes = 524'288;
inline constexpr std::size_t kMaxEntryCells = 262'144;

struct RecordedFrame {
  std::uint64_t frame_id = 0;
  std::uint64_t row_count = 0;
  std::uint64_t hash = 0;
  std::uint32_t fragment_count = 0;
  std::uint16_t cols = 0;
  protocol::TerminalTranscriptEntryKind kind = protocol::TerminalTranscriptEntryKind::ScreenFrame;
  bool operator==(const RecordedFrame&) const = default;
};

// One planned fragment of a frame: rows [start, end).
struct ScreenFrameFragmentPlan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t cells = 0;
};

// A stored entry: its fields (with `rows` left empty), its rows (shared), its exact encoded
// size as an element of a chunk's entry list, and its cell count.
struct StoredTranscriptEntry {
  protocol::TerminalTranscriptEntryV2 head;
  std::vector<RowRef> rows;
  std::uint64_t encoded_size = 0;
  std::uint64_t cells = 0;

  // The whole entry record.
  [[nodiscard]] protocol::TerminalTranscriptEntryV2 entry() const;
};

class TerminalTranscript {
 public:
  [[nodiscard]] const std::deque<StoredTranscriptEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::optional<RecordedFrame>& last_frame() const { return last_frame_; }
  [[nodiscard]] std::uint64_t next_entry_id() const { return next_entry_id_; }
  [[nodiscard]] std::uint64_t encoded_bytes() const { return encoded_bytes_; }
  [[nodiscard]] std::uint64_t cell_count() const { return cell_count_; }

  // Stores normal_scrollback entries of `rows` (oldest first): as many rows per entry as fit
  // 524,288 bytes and 262,144 cells; a row too large alone is left out.
  void append_scrollback_entries(std::span<const RowRef> rows, std::string_view terminal_run_id,
                                 std::uint64_t state_seq, std::uint16_t cols,
                                 std::uint64_t captured_at_unix_ms);

  // Records the shown screen as one frame of `kind` (alt_screen_frame or screen_frame), unless
  // it is blank, repeats the last frame, or could never fit the transcript.
  void append_transcript_rows(protocol::TerminalTranscriptEntryKind kind,
                              std::span<const RowRef> rows, std::uint64_t state_seq,
                              std::string_view terminal_run_id, std::uint16_t cols,
                              std::uint64_t captured_at_unix_ms);

  // Stores one complete entry, then evicts the oldest (a fragmented frame as a whole) while
  // more than 2000 entries, 32 MiB or 1,048,576 cells are held.
  void push_transcript_entry(protocol::TerminalTranscriptEntryV2 entry);
  // Removes the oldest entry; false when there is none.
  bool evict_oldest_transcript_entry();
  // Forgets the last recorded frame (the feed ended with neither kind of frame recording).
  void forget_last_frame() { last_frame_.reset(); }

  // The newest entries before `before_entry_id` that fit one transcript_chunk_v2 message.
  [[nodiscard]] protocol::TranscriptChunkV2 chunk(
      std::string_view terminal_run_id, std::optional<std::uint64_t> before_entry_id,
      std::uint32_t max_entries, const std::vector<protocol::CellAttr>& attrs) const;

  // Replaces every stored row by `remap` of it (the attribute renumbering of a compaction) and
  // recounts the entry sizes, which can only shrink.
  void remap_rows(const std::function<RowRef(const RowRef&)>& remap);
  // Marks every attribute id the stored rows use.
  void mark_used_attrs(std::vector<bool>& used) const;

 private:
  void push_entry(StoredTranscriptEntry entry);
  [[nodiscard]] bool repeats_last_frame(protocol::TerminalTranscriptEntryKind kind,
                                        std::span<const RowRef> rows, std::uint16_t cols,
                                        std::uint64_t hash) const;

  std::deque<StoredTranscriptEntry> entries_;
  std::optional<RecordedFrame> last_frame_;
  std::uint64_t next_entry_id_ = 1;
  std::uint64_t encoded_bytes_ = 0;
  std::uint64_t cell_count_ = 0;
};

// FNV-1a over the rows' structure and cells (line ids left out), numbers as 8 bytes
// little-endian.
std::uint64_t frame_hash(std::span<const protocol::TerminalRow> rows);
std::uint64_t frame_hash(std::span<const RowRef> rows);

// Number of cells in a row (over its runs).
std::uint64_t row_cell_count(const protocol::TerminalRow& row);
// Whether every cell of every row is a plain space of width 1 (or there are no cells).
bool all_blank(std::span<const RowRef> rows);

// The capture time: wall-clock milliseconds since 1970, 0 before it.
std::uint64_t capture_time_ms(std::int64_t unix_ms);

}  // namespace velomink::terminal_core
