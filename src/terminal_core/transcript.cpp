/*
 * Keeps a bounded record of terminal output as numbered entries of shared packed rows: lines that
 * scrolled off, and whole screen frames. Rows are measured first and grouped into entries within
 * the byte and cell limits, then stored through push_entry, which also drops the oldest entries
 * once a total is exceeded. A screen frame is skipped when blank or equal to the last one
 * recorded, and may span several entries that share a frame id. Readers page backwards through
 * chunk. Entry ids rise along the list, which the binary searches rely on, and the running totals
 * must match the stored entries.
 */
#include "terminal_core/transcript.hpp"

#include <algorithm>
#include <limits>

#include "protocol/terminal/codec.hpp"
#include "protocol/terminal/encoded_len.hpp"
#include "terminal_core/limits.hpp"
#include "terminal_core/sizes.hpp"

namespace velomink::terminal_core {

using protocol::TerminalRow;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;
using protocol::TerminalTranscriptFrameFragmentV2;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The size of an entry of these parts with no rows: its empty row list is one byte.
std::size_t entry_head_len(std::uint64_t entry_id, std::string_view run_id, std::uint64_t state_seq,
                           TerminalTranscriptEntryKind kind, std::uint16_t cols,
                           std::uint64_t captured_at,
                           const std::optional<TerminalTranscriptFrameFragmentV2>& fragment) {
  // The rows are passed as an empty list, whose header byte with_list later exchanges for the real
  // one.
  return protocol::terminal_transcript_entry_v2_parts_encoded_len(entry_id, run_id, state_seq, kind,
                                                                  cols, {}, captured_at, fragment);
}

std::size_t entry_head_len(const TerminalTranscriptEntryV2& head) {
  return entry_head_len(head.entry_id, head.terminal_run_id, head.state_seq, head.kind, head.cols,
                        head.captured_at_unix_ms, head.frame_fragment);
}

// The entry record of a stored entry's fields without its rows.
TerminalTranscriptEntryV2 entry_head(std::uint64_t entry_id, std::string_view run_id,
                                     std::uint64_t state_seq, TerminalTranscriptEntryKind kind,
                                     std::uint16_t cols, std::uint64_t captured_at,
                                     std::optional<TerminalTranscriptFrameFragmentV2> fragment) {
  TerminalTranscriptEntryV2 e;
  e.entry_id = entry_id;
  e.terminal_run_id = std::string(run_id);
  e.state_seq = state_seq;
  e.kind = kind;
  e.cols = cols;
  e.captured_at_unix_ms = captured_at;
  e.frame_fragment = fragment;
  return e;
}

// The size of a stored entry: its fields, then the rows as a list.
std::size_t stored_size(const StoredTranscriptEntry& e) {
  // The sum saturates, so a row that cannot be counted makes the total stick at the top instead of
  // wrapping to a small one.
  std::size_t rows = 0;
  for (const RowRef& r : e.rows) rows = sat_add_size(rows, r->encoded_len());
  return with_list(entry_head_len(e.head), array_header_len(e.rows.size()), rows);
}

}  // namespace

std::uint64_t row_cell_count(const TerminalRow& row) {
  std::uint64_t n = 0;
  for (const auto& run : row.cells) n += run.cells.size();
  return n;
}

std::uint64_t capture_time_ms(std::int64_t unix_ms) {
  // A clock before 1970 is recorded as 0, since a cast would turn -1 into a huge time.
  return unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
}

namespace {

// Both row overloads must feed the same numbers in the same order, so that a frame hashes alike
// whether its rows are packed or not. Line ids are left out: the same text on new lines still
// counts as the same frame.
class FrameHasher {
 public:
  void number(std::uint64_t v) {
    // Bytes are taken lowest first by shifting, so the result does not depend on the machine's
    // byte order.
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void row(const TerminalRow& row) {
    number(row.wrapped ? 1 : 0);
    number(row.cells.size());
    for (const auto& run : row.cells) {
      number(run.attr_id);
      number(run.cells.size());
      for (const auto& cell : run.cells) {
        number(cell.width);
        // Text length goes in ahead of the text, and likewise the counts ahead of their lists, so
        // that cells "ab" and "c" do not feed the same bytes as "a" and "bc".
        number(cell.text.size());
        for (const char c : cell.text) byte(static_cast<std::uint8_t>(c));
      }
    }
  }
  void row(const PackedRow& row) {
    number(row.wrapped() ? 1 : 0);
    std::uint64_t runs = 0;
    // A first pass counts the runs, because the hash takes that number before the runs themselves.
    row.visit([&](std::uint32_t, std::size_t) { ++runs; }, [](std::uint8_t, std::string_view) {});
    number(runs);
    row.visit(
        [&](std::uint32_t attr, std::size_t n) {
          number(attr);
          number(n);
        },
        [&](std::uint8_t width, std::string_view text) {
          number(width);
          number(text.size());
          for (const char c : text) byte(static_cast<std::uint8_t>(c));
        });
  }
  [[nodiscard]] std::uint64_t value() const { return h_; }

 private:
  void byte(std::uint8_t b) {
    // The exclusive-or comes before the multiplication, so that each byte is spread by the step
    // that takes it in.
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::uint64_t frame_hash(std::span<const TerminalRow> rows) {
  FrameHasher h;
  h.number(rows.size());
  for (const TerminalRow& row : rows) h.row(row);
  return h.value();
}

std::uint64_t frame_hash(std::span<const RowRef> rows) {
  FrameHasher h;
  h.number(rows.size());
  for (const RowRef& row : rows) h.row(*row);
  return h.value();
}

TerminalTranscriptEntryV2 StoredTranscriptEntry::entry() const {
  // The stored head has no rows; they are unpacked into the copy, and the packed ones stay shared.
  TerminalTranscriptEntryV2 e = head;
  e.rows.reserve(rows.size());
  for (const RowRef& r : rows) e.rows.push_back(r->unpack());
  return e;
}

// Only the text counts, so spaces with a coloured background are blank too. No rows, or rows
// without cells, are also blank.
bool all_blank(std::span<const RowRef> rows) {
  bool blank = true;
  for (const RowRef& row : rows) {
    row->visit([](std::uint32_t, std::size_t) {},
               [&](std::uint8_t width, std::string_view text) {
                 // The visit cannot be stopped midway, so the flag latches at false and is looked
                 // at after the row.
                 blank = blank && width == 1 && text == " ";
               });
    if (!blank) return false;
  }
  return true;
}

void TerminalTranscript::push_entry(StoredTranscriptEntry entry) {
  // The counter moves one step per stored entry, so callers number an entry from next_entry_id_
  // before they push it.
  next_entry_id_ = sat_add(next_entry_id_, 1);
  encoded_bytes_ = sat_add(encoded_bytes_, entry.encoded_size);
  cell_count_ = sat_add(cell_count_, entry.cells);
  entries_.push_back(std::move(entry));
  // Entries leave from the front until all three limits hold. The new entry is already counted, so
  // one that exceeds a limit alone would be evicted as well.
  while (entries_.size() > kMaxTranscriptEntries || encoded_bytes_ > kMaxTranscriptBytes ||
         cell_count_ > kMaxTranscriptCells) {
    const auto& front = entries_.front().head;
    if (!front.frame_fragment) {
      // An eviction that removes nothing would repeat forever, so it ends the loop.
      if (!evict_oldest_transcript_entry()) break;
      continue;
    }
    // A fragmented frame leaves as a whole.
    const std::uint64_t frame = front.frame_fragment->frame_id;
    bool removed = false;
    while (!entries_.empty() && entries_.front().head.frame_fragment &&
           entries_.front().head.frame_fragment->frame_id == frame) {
      removed = evict_oldest_transcript_entry() || removed;
    }
    if (!removed) break;
  }
}

void TerminalTranscript::push_transcript_entry(TerminalTranscriptEntryV2 entry) {
  StoredTranscriptEntry stored;
  // The size is taken while the entry still holds its rows; they are cleared further down, once
  // packed.
  stored.encoded_size = protocol::msgpack::encoded_len(entry);
  for (const auto& row : entry.rows) {
    stored.cells += row_cell_count(row);
    stored.rows.push_back(std::make_shared<const PackedRow>(PackedRow::pack(row)));
  }
  entry.rows.clear();
  stored.head = std::move(entry);
  push_entry(std::move(stored));
}

bool TerminalTranscript::evict_oldest_transcript_entry() {
  if (entries_.empty()) return false;
  const StoredTranscriptEntry& front = entries_.front();
  // An unsplit frame is known by its entry id and a split one by its frame id, the same number
  // last_frame_ holds in either case.
  const std::uint64_t frame =
      front.head.frame_fragment ? front.head.frame_fragment->frame_id : front.head.entry_id;
  // Once a piece of the last frame is gone there is nothing complete to compare with, so the same
  // screen will be recorded again when it next comes.
  if (last_frame_ && last_frame_->frame_id == frame) last_frame_.reset();
  // `front` refers into the list, so the totals are lowered before the entry is popped.
  encoded_bytes_ = sat_sub(encoded_bytes_, front.encoded_size);
  cell_count_ = sat_sub(cell_count_, front.cells);
  entries_.pop_front();
  return true;
}

void TerminalTranscript::append_scrollback_entries(std::span<const RowRef> rows,
                                                   std::string_view terminal_run_id,
                                                   std::uint64_t state_seq, std::uint16_t cols,
                                                   std::uint64_t captured_at_unix_ms) {
  if (rows.empty()) return;
  // Running sums give the size and cells of any stretch of rows by one subtraction, which keeps
  // the search for a fitting count cheap.
  PrefixSizes sizes;
  PrefixSizes cells;
  sizes.reset();
  cells.reset();
  for (const RowRef& row : rows) {
    sizes.push(row->encoded_len());
    cells.push(row->cell_count());
  }
  std::size_t i = 0;
  while (i < rows.size()) {
    // The head is rebuilt on each pass because push_entry has moved the id on. A skipped row uses
    // up no id.
    TerminalTranscriptEntryV2 head = entry_head(next_entry_id_, terminal_run_id, state_seq,
                                                TerminalTranscriptEntryKind::NormalScrollback, cols,
                                                captured_at_unix_ms, std::nullopt);
    const std::size_t head_len = entry_head_len(head);
    const auto entry_size = [&](std::size_t c) {
      return with_list(head_len, array_header_len(c), sizes.sum(i, i + c));
    };
    // Both tests can only turn from true to false as the count grows, as the bisection requires.
    // With room for 1000 cells and rows of 300, three rows go in and the fourth starts the next
    // entry.
    const std::size_t c = largest_fitting_count(rows.size() - i, [&](std::size_t k) {
      return entry_size(k) <= kMaxEntryBytes && cells.sum(i, i + k) <= kMaxEntryCells;
    });
    if (c == 0) {
      ++i;  // a row too large for any entry stays out of the transcript
      continue;
    }
    // The entry shares the rows with the caller; only the references are copied.
    StoredTranscriptEntry stored{
        std::move(head),
        std::vector<RowRef>(rows.begin() + static_cast<std::ptrdiff_t>(i),
                            rows.begin() + static_cast<std::ptrdiff_t>(i + c)),
        entry_size(c), cells.sum(i, i + c)};
    push_entry(std::move(stored));
    i += c;
  }
}

// Tells whether the frame equals the last recorded one. The cheap facts and the hash rule out most
// changes, and only then are the rows compared, since different frames can have the same hash.
bool TerminalTranscript::repeats_last_frame(TerminalTranscriptEntryKind kind,
                                            std::span<const RowRef> rows, std::uint16_t cols,
                                            std::uint64_t hash) const {
  if (!last_frame_) return false;
  const RecordedFrame& f = *last_frame_;
  if (f.kind != kind || f.cols != cols || f.row_count != rows.size() || f.hash != hash)
    return false;
  // The frame's entries hold consecutive ids from its frame id.
  auto it = std::lower_bound(
      entries_.begin(), entries_.end(), f.frame_id,
      [](const StoredTranscriptEntry& e, std::uint64_t id) { return e.head.entry_id < id; });
  // `piece` is the fragment expected next and `matched` the number of rows already compared, so
  // the pieces must appear in order and cover the frame from its top.
  std::uint32_t piece = 0;
  std::size_t matched = 0;
  for (; it != entries_.end() && piece < f.fragment_count; ++it) {
    const TerminalTranscriptEntryV2& e = it->head;
    const bool belongs =
        e.frame_fragment ? e.frame_fragment->frame_id == f.frame_id : e.entry_id == f.frame_id;
    if (!belongs) continue;
    if (e.kind != kind) return false;
    // A frame in one piece carries no fragment record, as append_transcript_rows leaves it out
    // below two pieces.
    if (f.fragment_count == 1) {
      if (e.frame_fragment) return false;
    } else if (!e.frame_fragment || e.frame_fragment->fragment_index != piece ||
               e.frame_fragment->fragment_count != f.fragment_count) {
      return false;
    }
    // Checked before the loop, which indexes `rows` without a bound of its own.
    if (matched + it->rows.size() > rows.size()) return false;
    for (const RowRef& row : it->rows) {
      const RowRef& now = rows[matched++];
      // Two references to one shared row are equal without a look inside; the contents are
      // compared only when the pointers differ.
      if (row != now && !row->same_content(*now)) return false;
    }
    ++piece;
  }
  // Both must be complete: a missing piece or uncovered rows mean the frame is not fully there.
  return piece == f.fragment_count && matched == rows.size();
}

// Plans the pieces, measures them and only then stores, so an early return leaves the transcript
// as it was and no frame is kept in part.
void TerminalTranscript::append_transcript_rows(
    TerminalTranscriptEntryKind kind, std::span<const RowRef> rows, std::uint64_t state_seq,
    std::string_view terminal_run_id, std::uint16_t cols, std::uint64_t captured_at_unix_ms) {
  // A blank screen is not a frame.
  if (all_blank(rows)) return;

  const std::uint64_t hash = frame_hash(rows);
  if (repeats_last_frame(kind, rows, cols, hash)) return;

  // The first piece's entry id doubles as the frame id.
  const std::uint64_t base_id = next_entry_id_;
  std::vector<std::size_t> row_sizes(rows.size());
  std::vector<std::uint64_t> row_cells(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    row_sizes[i] = rows[i]->encoded_len();
    row_cells[i] = rows[i]->cell_count();
  }

  // Plan with the largest header any fragment could have.
  const std::size_t widest =
      entry_head_len(kU64Max, terminal_run_id, kU64Max, kind, cols, kU64Max,
                     TerminalTranscriptFrameFragmentV2{kU64Max, kU32Max, kU32Max}) -
      1;
  std::vector<ScreenFrameFragmentPlan> plan;
  const auto fits = [&](std::size_t count, std::uint64_t bytes, std::uint64_t cells) {
    return sat_add(sat_add(widest, array_header_len(count)), bytes) <= kMaxEntryBytes &&
           cells <= kMaxEntryCells;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // One row too large for an entry gives up the whole frame, where append_scrollback_entries
    // leaves out only that row.
    if (row_sizes[i] == kUncountable || !fits(1, row_sizes[i], row_cells[i])) return;
    if (!plan.empty()) {
      auto& cur = plan.back();
      // Counts the open piece with row i added: a piece of rows 0 to 2 has end 3, so this gives 4.
      const std::size_t count = cur.end - cur.start + 1;
      if (fits(count, sat_add(cur.encoded_bytes, row_sizes[i]), cur.cells + row_cells[i])) {
        cur.end = i + 1;
        cur.encoded_bytes = sat_add(cur.encoded_bytes, row_sizes[i]);
        cur.cells += row_cells[i];
        continue;
      }
    }
    plan.push_back(ScreenFrameFragmentPlan{i, i + 1, row_sizes[i], row_cells[i]});
  }
  const std::size_t n = plan.size();
  // The last piece takes id base_id + n - 1, which must not pass the 64-bit limit, and the piece
  // count must fit its 32-bit field.
  if (n == 0 || n > kU32Max || base_id > kU64Max - (n - 1)) return;

  std::vector<std::size_t> sizes(n);
  std::uint64_t total_bytes = 0;
  std::uint64_t total_cells = 0;
  // A frame in one piece gets no fragment record; its entry id alone identifies it.
  const auto fragment_of = [&](std::size_t k) -> std::optional<TerminalTranscriptFrameFragmentV2> {
    if (n < 2) return std::nullopt;
    return TerminalTranscriptFrameFragmentV2{base_id, static_cast<std::uint32_t>(k),
                                             static_cast<std::uint32_t>(n)};
  };
  for (std::size_t k = 0; k < n; ++k) {
    const auto& p = plan[k];
    // The stored size uses the real header, which may be shorter than the planned one, because
    // eviction and chunk add these sizes up as exact.
    sizes[k] = with_list(entry_head_len(base_id + k, terminal_run_id, state_seq, kind, cols,
                                        captured_at_unix_ms, fragment_of(k)),
                         array_header_len(p.end - p.start), p.encoded_bytes);
    total_bytes = sat_add(total_bytes, sizes[k]);
    total_cells = sat_add(total_cells, p.cells);
  }
  if (n > kMaxTranscriptEntries || total_cells > kMaxTranscriptCells ||
      total_bytes > kMaxTranscriptBytes) {
    return;  // the transcript could never hold it
  }
  // Each push moves next_entry_id_ by one, so it keeps step with base_id + k. The frame fits the
  // limits by itself, so any eviction on the way takes older entries first.
  for (std::size_t k = 0; k < n; ++k) {
    const auto& p = plan[k];
    StoredTranscriptEntry stored{
        entry_head(base_id + k, terminal_run_id, state_seq, kind, cols, captured_at_unix_ms,
                   fragment_of(k)),
        std::vector<RowRef>(rows.begin() + static_cast<std::ptrdiff_t>(p.start),
                            rows.begin() + static_cast<std::ptrdiff_t>(p.end)),
        sizes[k], p.cells};
    push_entry(std::move(stored));
  }
  // Set only after the pushes, when all pieces are in the list for the next frame to be compared
  // with.
  last_frame_ =
      RecordedFrame{base_id, rows.size(), hash, static_cast<std::uint32_t>(n), cols, kind};
}

protocol::TranscriptChunkV2 TerminalTranscript::chunk(
    std::string_view terminal_run_id, std::optional<std::uint64_t> before_entry_id,
    std::uint32_t max_entries, const std::vector<protocol::CellAttr>& attrs) const {
  protocol::TranscriptChunkV2 out;
  out.terminal_run_id = std::string(terminal_run_id);
  out.before_entry_id = before_entry_id;
  out.attrs = attrs;

  // `d` is the end of the page, not part of it. With ids 10 to 14 and a request before 13 it is 3,
  // leaving 10, 11 and 12; without an id the page ends at the newest entry.
  std::size_t d = entries_.size();
  if (before_entry_id) {
    const auto it = std::lower_bound(
        entries_.begin(), entries_.end(), *before_entry_id,
        [](const StoredTranscriptEntry& e, std::uint64_t id) { return e.head.entry_id < id; });
    d = static_cast<std::size_t>(it - entries_.begin());
  }
  // A request for zero entries is treated as one for a single entry.
  const std::size_t m = std::max<std::uint32_t>(1, max_entries);
  const std::size_t head =
      protocol::transcript_chunk_v2_parts_encoded_len(terminal_run_id, before_entry_id, {}, attrs);
  std::size_t taken = 0;
  std::size_t sum = 0;
  // Entries are taken from the newest backwards until the count or the message budget is reached.
  // With d at 3 and two wanted, `l` becomes 1, the page is 11 and 12 in rising order, and has_more
  // is set for 10.
  while (taken < m && taken < d) {
    const std::size_t next = sat_add_size(sum, entries_[d - taken - 1].encoded_size);
    if (with_list(head, array_header_len(taken + 1), next) > kRelayBudget) break;
    sum = next;
    ++taken;
  }
  const std::size_t l = d - taken;
  out.has_more = l > 0;
  out.entries.reserve(taken);
  for (std::size_t i = l; i < d; ++i) out.entries.push_back(entries_[i].entry());
  return out;
}

// Replaces the rows in place and measures the entries again, as other attribute ids may take
// another number of bytes. cell_count_ is not recomputed, so `remap` must keep the number of cells
// in a row.
void TerminalTranscript::remap_rows(const std::function<RowRef(const RowRef&)>& remap) {
  encoded_bytes_ = 0;
  for (StoredTranscriptEntry& stored : entries_) {
    for (RowRef& row : stored.rows) row = remap(row);
    stored.encoded_size = stored_size(stored);
    encoded_bytes_ = sat_add(encoded_bytes_, stored.encoded_size);
  }
}

void TerminalTranscript::mark_used_attrs(std::vector<bool>& used) const {
  for (const StoredTranscriptEntry& stored : entries_) {
    for (const RowRef& row : stored.rows) {
      row->visit(
          [&](std::uint32_t attr, std::size_t) {
            // Flags are only ever set, so one vector can gather the ids of several holders of
            // rows; an id beyond its size is passed over.
            if (attr < used.size()) used[attr] = true;
          },
          [](std::uint8_t, std::string_view) {});
    }
  }
}

}  // namespace velomink::terminal_core
