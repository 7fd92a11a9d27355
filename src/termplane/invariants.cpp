/*
 * Checks a screen from the outside in and returns the text for the first broken rule, or an empty
 * string if none is found. Rules for the screen as a whole come first, then each grid's size,
 * cursors, region and scrollback limit, then its rows cell by cell. The order matters: rows are
 * indexed only once the grid is known to have them. A message from an inner check is passed up
 * unchanged.
 */
#include "termplane/invariants.hpp"

#include <fmt/format.h>

namespace velomink::termplane {
namespace {

std::string check_row(const Row& row, std::uint16_t cols, const char* what, std::size_t index) {
  if (row.cols() != cols)
    return fmt::format("{} row {} has {} cells, not {}", what, index, row.cols(), cols);
  const auto cells = row.cells();
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const Cell& cell = cells[c];
    const auto where = [&] { return fmt::format("{} row {} col {}", what, index, c); };
    if (cell.len() > Cell::kMaxContents) return where() + ": contents too long";
    if (cell.is_wide() && cell.is_wide_continuation())
      return where() + ": both wide and continuation";
    // Both halves of a wide character are tested from their own side: this catches a left half in
    // the last column or without its partner, the test below a right half left alone.
    if (cell.is_wide() && (c + 1 >= cells.size() || !cells[c + 1].is_wide_continuation())) {
      return where() + ": wide cell without its continuation";
    }
    if (cell.is_wide_continuation()) {
      if (c == 0 || !cells[c - 1].is_wide())
        return where() + ": continuation without its wide cell";
      if (cell.has_contents()) return where() + ": continuation with contents";
    }
  }
  return {};
}

std::string check_grid(const Grid& g, const char* what) {
  const Size s = g.size();
  if (s.rows == 0 || s.cols == 0)
    return fmt::format("{} grid has size {}x{}", what, s.cols, s.rows);
  const Position cur = g.cursor();
  // The column may equal the width, for a cursor waiting to wrap: in 80 columns, 80 passes and 81
  // does not.
  if (cur.row >= s.rows || cur.col > s.cols) {
    return fmt::format("{} cursor ({}, {}) outside {}x{}", what, cur.row, cur.col, s.cols, s.rows);
  }
  const Position saved = g.saved_cursor();
  if (saved.row >= s.rows || saved.col > s.cols) {
    return fmt::format("{} saved cursor ({}, {}) outside {}x{}", what, saved.row, saved.col, s.cols,
                       s.rows);
  }
  if (g.scroll_top() > g.scroll_bottom() || g.scroll_bottom() >= s.rows) {
    return fmt::format("{} scroll region {}..{} with {} rows", what, g.scroll_top(),
                       g.scroll_bottom(), s.rows);
  }
  if (g.scrollback().size() > g.scrollback_limit()) {
    return fmt::format("{} scrollback holds {} rows, limit {}", what, g.scrollback().size(),
                       g.scrollback_limit());
  }
  // A grid not yet allocated has no rows to index, though its size is set.
  if (g.allocated()) {
    for (std::size_t r = 0; r < s.rows; ++r) {
      if (auto e = check_row(g.row(r), s.cols, what, r); !e.empty()) return e;
    }
  }
  for (std::size_t r = 0; r < g.scrollback().size(); ++r) {
    if (auto e = check_row(g.scrollback()[r], s.cols, "scrollback", r); !e.empty()) return e;
  }
  for (std::size_t r = 0; r < g.captured_rows().size(); ++r) {
    // Captured rows are measured against their own width, since set_size resizes the scrollback
    // but leaves them alone.
    const ScrollbackRow rec = g.captured_rows()[r];
    // CapturedRows::add cuts trailing default cells, so a blank row has no cells and back() must
    // be skipped.
    if (rec.cells.size() > rec.width || (!rec.cells.empty() && rec.cells.back().is_default())) {
      return fmt::format("{} captured row {} keeps {} cells of {}, or ends in a default cell", what,
                         r, rec.cells.size(), rec.width);
    }
  }
  return {};
}

}  // namespace

std::string check_invariants(const Screen& screen) {
  if (!screen.normal_grid().allocated()) return "normal grid has no rows";
  if (screen.alternate_screen() && !screen.alternate_grid().allocated())
    return "alternate grid shown without rows";
  if (screen.normal_grid().size() != screen.alternate_grid().size()) return "grids differ in size";
  if (screen.tab_stops().size() != screen.size().cols) {
    return fmt::format("{} tab-stop columns for {} columns", screen.tab_stops().size(),
                       screen.size().cols);
  }
  if (auto e = check_grid(screen.normal_grid(), "normal"); !e.empty()) return e;
  return check_grid(screen.alternate_grid(), "alternate");
}

}  // namespace velomink::termplane
