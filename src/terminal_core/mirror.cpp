// Row mirroring: the shown grid re-read into wire rows after every feed, the rows that
// scrolled off turned into retained rows, and the pieces that snapshots and resizes share.

#include <algorithm>
#include <unordered_map>

#include "terminal_core/core.hpp"

namespace velomink::terminal_core {

using protocol::CellRun;
using protocol::TerminalCell;
using protocol::TerminalRow;
using termplane::Cell;

namespace {

bool has_default_attrs(const Cell& c) {
  return c.text_mode() == 0 && c.fg().is_default() && c.bg().is_default();
}

// Whether the mirror cell of `c` shows one plain space (its attribute aside).
bool has_blank_text(const Cell& c) {
  if (c.is_wide_part()) return false;
  return !c.has_contents() || c.contents() == " ";
}

// Whether `c` becomes the blank mirror cell (attribute 0, " ", width 1), judged without
// adding to the attribute table.
inline bool is_blank_cell(const AttrTable& attrs, const Cell& c) {
  if (c.is_default()) return true;
  if (!has_blank_text(c)) return false;
  if (has_default_attrs(c)) return true;
  const auto id = attrs.peek_cell(c);
  return id.has_value() && *id == 0;
}

void fill_cell(TerminalCell& out, const Cell& c) {
  if (c.is_wide_continuation()) {
    out.text.clear();
    out.width = 0;
    return;
  }
  if (c.has_contents()) {
    out.text.assign(c.contents());
  } else {
    out.text.assign(1, ' ');
  }
  out.width = c.is_wide() ? 2 : 1;
}

}  // namespace

MirrorCell cell_to_terminal_cell(const Cell& cell) {
  TerminalCell t;
  fill_cell(t, cell);
  return MirrorCell{0, std::move(t.text), t.width};
}

bool rows_equal(const TerminalRow& a, const TerminalRow& b) {
  return a.wrapped == b.wrapped && a.cells == b.cells;
}

std::vector<MirrorCell> copy_row_cells(std::span<const CellRun> runs, std::size_t n) {
  std::vector<MirrorCell> out;
  out.reserve(n);
  std::size_t span = 0;
  for (const CellRun& run : runs) {
    for (const TerminalCell& cell : run.cells) {
      if (out.size() == n) break;
      out.push_back(MirrorCell{run.attr_id, cell.text, cell.width});
      span += cell.width;
    }
  }
  // A wide cell whose right half would fall past the last column is emptied, as the screen
  // grid does when it is narrowed: no row may span more columns than the terminal has.
  if (span > n && !out.empty() && out.back().width > 1) out.back() = MirrorCell{};
  out.resize(n);
  return out;
}

std::vector<CellRun> row_to_cell_runs(std::span<const MirrorCell> cells) {
  std::size_t end = cells.size();
  while (end > 0 && cells[end - 1].is_blank()) --end;
  std::vector<CellRun> runs;
  for (std::size_t i = 0; i < end; ++i) {
    if (runs.empty() || runs.back().attr_id != cells[i].attr_id) {
      runs.push_back(CellRun{cells[i].attr_id, {}});
    }
    runs.back().cells.push_back(TerminalCell{cells[i].text, cells[i].width});
  }
  return runs;
}

// Builds wire rows from screen cells. The cells of a row are gathered first (pointers into the
// grid, or into a captured row with its gaps as default cells), so that the runs can be sized
// exactly before anything is allocated.
class RowSync {
 public:
  explicit RowSync(TerminalCore& core) : core_(core) {}

  // Whether the mirror form of a grid row would have the content of `mirror` (everything but
  // the line id), judged in place against the packed row without building anything and
  // without adding to the attribute table.
  bool matches(const termplane::Row& src, std::uint16_t cols, const PackedRow& mirror) const {
    if (src.wrapped() != mirror.wrapped()) return false;
    const Cell* cells = src.cells().data();
    std::size_t end = std::min<std::size_t>(cols, src.cells().size());
    while (end > 0 && is_blank_cell(core_.attrs_, cells[end - 1])) --end;
    if (end != mirror.cell_count()) return false;
    std::size_t j = 0;
    // The attribute is looked up only where it differs from the previous cell's (and the
    // previous cell's matched its run), not per cell.
    const Cell* checked = nullptr;
    std::uint32_t checked_attr = 0;
    const auto attr_looked_up = [&](const Cell& c, std::uint32_t attr) {
      if (has_default_attrs(c)) {
        if (attr != 0) return false;
      } else {
        const auto id = core_.attrs_.peek_cell(c);
        if (!id || *id != attr) return false;
      }
      checked = &c;
      checked_attr = attr;
      return true;
    };
    const auto attr_matches = [&](const Cell& c, std::uint32_t attr) {
      return (checked != nullptr && attr == checked_attr && c.same_attrs(*checked)) ||
             attr_looked_up(c, attr);
    };
    return mirror.every_cell(
        [&](std::uint32_t attr, char ch) {
          const Cell& c = cells[j++];
          // An empty cell is mirrored as a space.
          if (!(c.is_plain_ascii() ? c.first_byte() == ch : ch == ' ' && c.is_empty_narrow()))
            return false;
          return attr_matches(c, attr);
        },
        [&](std::uint32_t attr, std::uint8_t width, std::string_view text) {
          const Cell& c = cells[j++];
          if (!attr_matches(c, attr)) return false;
          if (c.is_wide_continuation()) return width == 0 && text.empty();
          if (width != (c.is_wide() ? 2 : 1)) return false;
          return c.has_contents() ? text == c.contents() : text == " ";
        });
  }

  // The row of a grid, its `cols` first cells.
  RowRef from_grid_row(const termplane::Row& src, std::uint16_t cols, std::uint64_t line_id) {
    const Cell* cells = src.cells().data();
    std::size_t end = std::min<std::size_t>(cols, src.cells().size());
    while (end > 0 && is_blank_cell(core_.attrs_, cells[end - 1])) --end;
    return build(
        end, [cells](std::size_t j) -> const Cell& { return cells[j]; }, src.wrapped(), line_id);
  }

  // A row that left the top: its recorded cells, default cells after them.
  RowRef from_captured(const termplane::ScrollbackRow& rec, std::uint64_t line_id) {
    const Cell* cells = rec.cells.data();
    std::size_t end = std::min<std::size_t>(rec.cells.size(), rec.width);
    while (end > 0 && is_blank_cell(core_.attrs_, cells[end - 1])) --end;
    return build(
        end, [cells](std::size_t j) -> const Cell& { return cells[j]; }, rec.wrapped, line_id);
  }

 private:
  // Two passes over the cells: their attribute ids and the run lengths, then the runs, each
  // cell written into the packed row.
  template <class CellAt>
  RowRef build(std::size_t end, CellAt&& cell_at, bool wrapped, std::uint64_t line_id) {
    // The runs first: attribute id and length, counted in locals (the loop stores nothing per
    // cell but what interning adds). A cell with the attributes of the cell before it joins its
    // run without a lookup.
    auto& runs = scratch_.runs;
    runs.clear();
    if (end > 0) {
      const Cell* prev = &cell_at(0);
      std::uint32_t prev_id = has_default_attrs(*prev) ? 0 : core_.attrs_.intern_cell(*prev);
      std::size_t len = 1;
      for (std::size_t j = 1; j < end; ++j) {
        const Cell& c = cell_at(j);
        if (c.same_attrs(*prev)) {
          ++len;
          continue;
        }
        const std::uint32_t id = has_default_attrs(c) ? 0 : core_.attrs_.intern_cell(c);
        prev = &c;
        if (id == prev_id) {
          ++len;
          continue;
        }
        runs.push_back({prev_id, len});
        prev_id = id;
        len = 1;
      }
      runs.push_back({prev_id, len});
    }
    PackedRowBuilder packed(scratch_.packed, line_id, wrapped, end);
    std::size_t j = 0;
    for (const auto [attr, n] : runs) {
      packed.run(attr, n);
      // Stretches of plain characters are written straight into the row, the other cells
      // one by one between them.
      const std::size_t run_end = j + n;
      while (j < run_end) {
        char* out = packed.plain_begin(run_end - j);
        std::size_t m = 0;
        for (; j < run_end; ++j) {
          const Cell& c = cell_at(j);
          if (c.is_plain_ascii()) {
            out[m++] = c.first_byte();
          } else if (c.is_empty_narrow()) {
            out[m++] = ' ';  // an empty cell is mirrored as a space
          } else {
            break;
          }
        }
        packed.plain_end(m);
        if (j < run_end) cell_text(packed, cell_at(j++));
      }
    }
    return packed.finish_shared(core_.row_pool_);
  }

  // A cell other than one plain character, as its mirror cell's width and text.
  static void cell_text(PackedRowBuilder& packed, const Cell& c) {
    if (c.is_wide_continuation()) {
      packed.cell(0, {});
    } else {
      packed.cell(c.is_wide() ? 2 : 1, c.has_contents() ? c.contents() : std::string_view(" "));
    }
  }

  TerminalCore& core_;
  TerminalCore::SyncScratch& scratch_ = core_.sync_scratch_;
};

// The mirror rows of the previous sync, found by line id (a screen row's sync tag).
class PreviousRows {
 public:
  PreviousRows(TerminalCore::SyncScratch& scratch, const std::vector<RowRef>& rows,
               std::uint64_t floor)
      : scratch_(scratch), floor_(floor) {
    scratch_.previous.assign(rows.begin(), rows.end());
    scratch_.by_id.clear();
  }

  // The previous row whose line id is `tag`, or null (no tag, a stale one, or none such).
  const RowRef* tagged(std::uint64_t tag) {
    if (tag == 0 || tag < floor_ || scratch_.previous.empty()) return nullptr;
    auto& ids = scratch_.by_id;
    if (ids.empty()) {
      ids.reserve(scratch_.previous.size());
      for (std::size_t i = 0; i < scratch_.previous.size(); ++i) {
        if (scratch_.previous[i]) ids.emplace_back(scratch_.previous[i]->line_id(), i);
      }
      std::sort(ids.begin(), ids.end());
    }
    const auto it =
        std::lower_bound(ids.begin(), ids.end(), std::pair<std::uint64_t, std::size_t>{tag, 0});
    if (it == ids.end() || it->first != tag) return nullptr;
    return &scratch_.previous[it->second];
  }

  // Lets go of the previous rows (their blocks may be reused from here on).
  void release() {
    scratch_.previous.clear();
    scratch_.by_id.clear();
  }

 private:
  TerminalCore::SyncScratch& scratch_;
  std::uint64_t floor_;
};

std::uint64_t TerminalCore::take_line_id() {
  const std::uint64_t id = next_line_id_;
  next_line_id_ = sat_add(next_line_id_, 1);
  return id;
}

TerminalCore::SyncResult TerminalCore::sync_rows_from_screen() {
  SyncResult result;
  termplane::Screen& screen = parser_.screen();
  result.reset = screen.take_reset_pending();
  termplane::CapturedRows captured = screen.take_captured_rows();
  result.previous_cursor = cursor_;
  result.previous_modes = modes_;

  const termplane::Grid& grid = screen.shown_grid();
  rows_ = grid.rows();
  cols_ = grid.cols();
  const std::string& title = parser_.callbacks().title;
  if (title != synced_title_) {
    synced_title_ = title;
    result.title_changed = true;
  }
  const termplane::Position pos = grid.cursor();
  cursor_ =
      protocol::CursorState{pos.row, pos.col, !screen.hide_cursor(), protocol::CursorStyle::Block};
  modes_ = protocol::TerminalModes{screen.alternate_screen(), screen.bracketed_paste(),
                                   screen.application_cursor()};

  // Every row takes a fresh id and gives it back when its content did not change, so ids
  // grow by the row count on every sync.
  //
  // Each screen row read here is tagged with the line id of its mirror row. A row that still
  // carries its tag at the next sync has not changed since, so its mirror row is one of the
  // previous rows (found by that id): in place it is kept, moved by a scroll it is copied under
  // a fresh id, and when it scrolls off it is copied into the retained rows, instead of reading
  // its cells again. Tags from before the attribute table was last renumbered are not trusted.
  RowSync builder(*this);
  const std::size_t previous_count = mirror_rows_.size();
  PreviousRows previous(sync_scratch_, mirror_rows_, tag_floor_);
  mirror_rows_.resize(rows_);
  result.changed_rows.reserve(rows_);
  for (std::size_t i = 0; i < rows_; ++i) {
    const std::uint64_t fresh = take_line_id();
    const termplane::Row& src = grid.row(i);
    const RowRef* same = previous.tagged(src.sync_tag());
    if (same != nullptr) {
      if (i < previous_count && (*same)->same_content(*mirror_rows_[i])) {
        src.set_sync_tag(mirror_rows_[i]->line_id());
        continue;
      }
      mirror_rows_[i] = PackedRowBuilder::clone_shared(**same, fresh, row_pool_);
    } else {
      // A row whose content did not change keeps its id; it is recognised in place.
      if (i < previous_count && builder.matches(src, cols_, *mirror_rows_[i])) {
        src.set_sync_tag(mirror_rows_[i]->line_id());
        continue;
      }
      mirror_rows_[i] = builder.from_grid_row(src, cols_, fresh);
    }
    src.set_sync_tag(fresh);
    result.changed_rows.push_back(static_cast<std::uint16_t>(i));
  }

  pending_transcript_rows_.clear();
  if (result.reset) retained_rows_.clear();
  if (!scrollback_frozen && !captured.empty()) {
    pending_transcript_rows_.reserve(captured.size());
    for (const auto& rec : captured) {
      const std::uint64_t id = take_line_id();
      const RowRef* same = previous.tagged(rec.sync_tag);
      pending_transcript_rows_.push_back(same != nullptr && (*same)->cell_count() <= rec.width
                                             ? PackedRowBuilder::clone_shared(**same, id, row_pool_)
                                             : builder.from_captured(rec, id));
    }
    retained_rows_.insert(retained_rows_.end(), pending_transcript_rows_.begin(),
                          pending_transcript_rows_.end());
  }
  previous.release();
  trim_retained_rows();
  screen.recycle_captured_rows(std::move(captured));
  return result;
}

void TerminalCore::trim_retained_rows() {
  const std::size_t limit = retained_row_limit(cols_);
  while (retained_rows_.size() > limit) retained_rows_.pop_front();
}

void TerminalCore::refit_retained_rows() {
  trim_retained_rows();
  for (RowRef& row : retained_rows_) {
    // Padding a row out and compacting it again gives it back unchanged; only a cut changes it.
    if (row->cell_count() <= cols_) continue;
    TerminalRow cut = row->unpack();
    cut.cells = row_to_cell_runs(copy_row_cells(cut.cells, cols_));
    row = std::make_shared<const PackedRow>(PackedRow::pack(cut));
  }
}

std::vector<TerminalRow> TerminalCore::retained_rows() const {
  std::vector<TerminalRow> out;
  out.reserve(retained_rows_.size());
  for (const RowRef& r : retained_rows_) out.push_back(r->unpack());
  return out;
}

std::vector<TerminalRow> TerminalCore::mirror_rows() const {
  std::vector<TerminalRow> out;
  out.reserve(mirror_rows_.size());
  for (const RowRef& r : mirror_rows_) out.push_back(r->unpack());
  return out;
}

bool TerminalCore::compact_attr_table() {
  const std::size_t n = attrs_.size();
  std::vector<bool> used(n, false);
  used[0] = true;
  const auto mark = [&](const RowRef& row) {
    row->visit(
        [&](std::uint32_t attr, std::size_t) {
          if (attr < n) used[attr] = true;
        },
        [](std::uint8_t, std::string_view) {});
  };
  for (const auto& row : retained_rows_) mark(row);
  for (const auto& row : pending_transcript_rows_) mark(row);
  for (const auto& row : mirror_rows_) mark(row);
  transcript_.mark_used_attrs(used);
  if (std::all_of(used.begin(), used.end(), [](bool u) { return u; })) return false;

  std::vector<std::uint32_t> map(n, 0);
  std::vector<protocol::CellAttr> table;
  for (std::size_t i = 0; i < n; ++i) {
    if (!used[i]) continue;
    map[i] = static_cast<std::uint32_t>(table.size());
    table.push_back(attrs_.entries()[i]);
  }
  // Rows are shared between the stores: each is renumbered once and stays shared.
  std::unordered_map<const PackedRow*, RowRef> renumbered;
  const auto remap = [&](const RowRef& row) -> RowRef {
    auto [it, fresh] = renumbered.try_emplace(row.get());
    if (fresh) it->second = std::make_shared<const PackedRow>(row->remapped(map));
    return it->second;
  };
  for (auto& row : retained_rows_) row = remap(row);
  for (auto& row : pending_transcript_rows_) row = remap(row);
  for (auto& row : mirror_rows_) row = remap(row);
  transcript_.remap_rows(remap);
  attrs_.replace(std::move(table));
  // Screen rows read before the renumbering may read differently now.
  tag_floor_ = next_line_id_;
  clear_history();
  attrs_sent_len_ = 0;
  return true;
}

}  // namespace velomink::terminal_core
