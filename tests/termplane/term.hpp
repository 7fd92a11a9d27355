/*
 * Feeds byte strings to a Parser and turns the resulting model state into text that tests compare.
 * Term owns the parser: feed() processes bytes and then checks the screen's invariants, while the
 * accessors read whichever grid is shown at the time of the call. Live rows and captured rows are
 * both built from glyph(), so they share one notation, and the dumps add cell attributes, both
 * grids and the screen-wide state on top of it. run_traces() plays a table of cases, each on a
 * fresh Term, and compares screen, cursor and captured rows.
 */
#pragma once
// Test fixture for the screen model: feed bytes, read the screen back as text.
//
// A row renders as one glyph per cell followed by '|' (or '+' when the row is wrapped): '.' is
// an empty cell, '~' the right half of a wide character, anything else the cell's contents.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "termplane/invariants.hpp"
#include "termplane/parser.hpp"

namespace velomink::termplane {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Position; inside the nested testing namespace it would not be picked up.
inline void PrintTo(const Position& p, std::ostream* os) {
  *os << "(" << p.row << ", " << p.col << ")";
}

inline std::string format_color(const Color& c) {
  switch (c.kind) {
    case ColorKind::default_color:
      return "default";
    case ColorKind::idx:
      return fmt::format("idx {}", c.index());
    case ColorKind::rgb:
      return fmt::format("rgb {},{},{}", c.red(), c.green(), c.blue());
  }
  // Reached only when kind matches none of the cases above; a dump then shows "?" instead of
  // running off the end of the function.
  return "?";
}

inline std::string format_attrs(const Attrs& a) {
  std::string modes;
  const char* names[] = {"bold", "dim", "italic", "underline", "inverse"};
  // Bit i of mode selects names[i], so the order of the names is tied to the bit order: a mode of
  // 0x11 gives " bold inverse". Each name brings its own leading space, so no modes add nothing.
  for (int i = 0; i < 5; ++i) {
    if ((a.mode & (1u << i)) != 0) modes += std::string(" ") + names[i];
  }
  return fmt::format("fg {} bg {}{}", format_color(a.fg), format_color(a.bg), modes);
}

inline void PrintTo(const Attrs& a, std::ostream* os) {
  *os << format_attrs(a);
}

namespace testing {

inline std::string glyph(const Cell& c) {
  // Tested before the contents, so a right half shows as '~' whatever has_contents() says about
  // it. A cell holding a space renders as a space, which keeps it distinct from an empty one.
  if (c.is_wide_continuation()) return "~";
  if (!c.has_contents()) return ".";
  return std::string(c.contents());
}

inline std::string render_row(const Row& r) {
  std::string out;
  for (const Cell& c : r.cells()) out += glyph(c);
  return out + (r.wrapped() ? "+" : "|");
}

inline std::vector<std::string> render(const Grid& g) {
  std::vector<std::string> out;
  // A grid without rows renders as an empty vector, which differs from a grid of blank rows.
  if (!g.allocated()) return out;
  for (std::size_t i = 0; i < g.rows(); ++i) out.push_back(render_row(g.row(i)));
  return out;
}

inline std::string render_captured(const ScrollbackRow& rec) {
  std::string out;
  // A captured row can hold fewer cells than its width. The rest are filled in as empty, so two
  // cells "ab" with width 5 render as "ab...|", just like a live row.
  for (std::uint16_t col = 0; col < rec.width; ++col)
    out += col < rec.cells.size() ? glyph(rec.cells[col]) : ".";
  return out + (rec.wrapped ? "+" : "|");
}

// Everything the model holds, cell attributes included: two states with the same dump are the
// same state.
inline std::string dump_row(const Row& r) {
  std::string out = render_row(r);
  for (std::size_t c = 0; c < r.cols(); ++c) {
    const Cell& cell = r.cell(c);
    // Only cells that differ from the default attributes are listed, with their column: "ab...|
    // [1: fg idx 1 bg default bold]".
    if (cell.attrs() != Attrs{}) out += fmt::format(" [{}: {}]", c, format_attrs(cell.attrs()));
  }
  return out;
}

inline std::string dump_grid(const Grid& g, const char* name) {
  std::string out = fmt::format(
      "{}: {}x{} cursor {},{} saved {},{} region {}..{} origin {} saved-origin {} rows {}\n", name,
      g.cols(), g.rows(), g.cursor().row, g.cursor().col, g.saved_cursor().row,
      g.saved_cursor().col, g.scroll_top(), g.scroll_bottom(), g.origin_mode(),
      g.saved_origin_mode(), g.allocated());
  if (g.allocated()) {
    for (std::size_t i = 0; i < g.rows(); ++i) out += "  " + dump_row(g.row(i)) + "\n";
  }
  out += fmt::format("  scrollback {}\n", g.scrollback().size());
  for (const Row& r : g.scrollback()) out += "  sb " + dump_row(r) + "\n";
  for (const ScrollbackRow& rec : g.captured_rows())
    out += "  captured " + render_captured(rec) + "\n";
  return out;
}

inline std::string format_charsets(const CharsetState& c) {
  return fmt::format("g0 {} g1 {} {}", static_cast<int>(c.g0), static_cast<int>(c.g1),
                     c.g1_selected ? "g1" : "g0");
}

inline std::string dump(const Parser& p) {
  const Screen& s = p.screen();
  std::string stops;
  for (std::size_t c = 0; c < s.tab_stops().size(); ++c) {
    if (s.tab_stops()[c]) stops += fmt::format(" {}", c);
  }
  // Both grids go in, not just the shown one, so a change to the hidden screen also makes two
  // dumps differ.
  return dump_grid(s.normal_grid(), "normal") + dump_grid(s.alternate_grid(), "alternate") +
         fmt::format(
             "attrs {} / saved {}\nmodes {:05b} mouse {} encoding {} reset {}\ntitle \"{}\" bell "
             "{}\ncharsets {} / saved {}\ninsert {} autowrap {} last U+{:04X}\ntab stops{}\n",
             format_attrs(s.attrs()), format_attrs(s.saved_attrs()), s.modes(),
             static_cast<int>(s.mouse_report_mode()), static_cast<int>(s.mouse_encoding()),
             s.reset_pending(), p.callbacks().title, p.callbacks().bell,
             format_charsets(s.charsets()), format_charsets(s.saved_charsets()), s.insert_mode(),
             s.autowrap(), static_cast<std::uint32_t>(s.last_printed()), stops);
}

class Term {
 public:
  // Takes columns first, while the parser's size is rows first: Term(5, 3) is five columns wide
  // and three rows high.
  explicit Term(std::uint16_t cols, std::uint16_t rows, std::size_t scrollback_limit = 16,
                Capture capture = Capture::on)
      : parser_({rows, cols}, scrollback_limit, capture) {}

  Term& feed(std::string_view bytes) {
    parser_.process(base::as_bytes(bytes));
    // Runs after every feed, so a test that splits its input also checks the state left in the
    // middle of a sequence or character. An empty string means no invariant is broken.
    const std::string broken = check_invariants(parser_.screen());
    EXPECT_EQ(broken, "") << "after feeding " << ::testing::PrintToString(std::string(bytes));
    return *this;
  }

  [[nodiscard]] std::vector<std::string> screen() const {
    return render(parser_.screen().shown_grid());
  }
  [[nodiscard]] Position cursor() const { return parser_.screen().shown_grid().cursor(); }
  [[nodiscard]] const Grid& grid() const { return parser_.screen().shown_grid(); }
  [[nodiscard]] const Cell& cell(std::size_t row, std::size_t col) const {
    return grid().row(row).cell(col);
  }
  [[nodiscard]] const Screen& scr() const { return parser_.screen(); }
  [[nodiscard]] Screen& scr() { return parser_.screen(); }
  [[nodiscard]] const TerminalCallbacks& callbacks() const { return parser_.callbacks(); }
  [[nodiscard]] Parser& parser() { return parser_; }
  [[nodiscard]] std::string dump() const { return testing::dump(parser_); }

  // Takes the captured rows of the normal grid and renders them.
  std::vector<std::string> take_captured() {
    std::vector<std::string> out;
    for (const ScrollbackRow& rec : parser_.screen().take_captured_rows())
      out.push_back(render_captured(rec));
    return out;
  }

 private:
  Parser parser_;
};

// Bytes in, screen, cursor and captured rows out.
struct Trace {
  const char* name;
  std::uint16_t cols;
  std::uint16_t rows;
  std::string input;
  std::vector<std::string> screen;
  Position cursor;
  // Empty by default, and still compared: a trace that lists no captured rows asserts that nothing
  // was captured.
  std::vector<std::string> captured = {};
};

inline void run_traces(const std::vector<Trace>& traces) {
  for (const Trace& t : traces) {
    SCOPED_TRACE(t.name);
    Term term(t.cols, t.rows);
    term.feed(t.input);
    EXPECT_EQ(term.screen(), t.screen);
    EXPECT_EQ(term.cursor(), t.cursor);
    EXPECT_EQ(term.take_captured(), t.captured);
  }
}

}  // namespace testing
}  // namespace velomink::termplane
