// The screen painted again from the mirror and from a kept screen model: a terminal fed the
// paint shows the model's screen whatever it held before, the child's modes go around a shown
// alternate screen, and a kept screen follows the terminal's size.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core/paint.hpp"
#include "termplane/parser.hpp"

namespace velomink::terminal_core {
namespace {

// A terminal of `size` that held other text, then was given `bytes`: its rows as text.
std::vector<std::string> terminal_after(PaintSize size, std::string_view bytes) {
  termplane::Parser terminal(termplane::Size{size.rows, size.cols}, 0);
  terminal.process(base::as_bytes(std::string_view("the user's shell\r\nSTOPPED\r\n$ fg\r\n")));
  terminal.process(base::as_bytes(bytes));
  std::vector<std::string> rows;
  const termplane::Grid& g = terminal.screen().shown_grid();
  for (std::size_t r = 0; r < g.rows(); ++r) {
    std::string row;
    for (const termplane::Cell& c : g.row(r).cells())
      row += c.has_contents() ? std::string(c.contents()) : std::string(".");
    rows.push_back(row);
  }
  rows.push_back(fmt::format("cursor {},{}", g.cursor().row, g.cursor().col));
  return rows;
}

TEST(ScreenPaint, ATerminalFedThePaintShowsTheKeptScreen) {
  KeptScreen kept({4, 8});
  kept.feed(base::as_bytes(std::string_view("LINE-1\r\nLINE-2\r\n\x1b[1mLI")));
  EXPECT_EQ(
      terminal_after({4, 8}, kept.paint().whole()),
      (std::vector<std::string>{"LINE-1..", "LINE-2..", "LI......", "........", "cursor 2,2"}));

  // The same call paints the mirror: the same bytes, the same paint.
  TerminalCore core(TerminalCoreConfig{"run1", 16, 8, 4});
  ASSERT_TRUE(core.feed_vt_bytes_transport_batch(
      base::as_bytes(std::string_view("LINE-1\r\nLINE-2\r\n\x1b[1mLI"))));
  EXPECT_EQ(core.paint(PaintSize{3, 6}), kept.paint(PaintSize{3, 6}));
}

TEST(ScreenPaint, AKeptScreenFollowsTheTerminalsSize) {
  KeptScreen kept({4, 8});
  kept.feed(base::as_bytes(std::string_view("a row that runs on\r\n")));
  const ScreenPaint before = kept.paint();
  kept.resize({4, 8});
  EXPECT_EQ(kept.paint(), before) << "the same size again changed the screen";

  kept.feed(base::as_bytes(std::string_view("a\r\nb\r\nc\r\nd")));
  kept.resize({2, 5});
  EXPECT_EQ(kept.size(), (PaintSize{2, 5}));
  // The cursor's row stays in view: the rows above it went.
  EXPECT_EQ(terminal_after({2, 5}, kept.paint().whole()),
            (std::vector<std::string>{"c....", "d....", "cursor 1,1"}));
}

TEST(ScreenPaint, TheChildsModesGoBetweenTheNormalScreenAndAShownAlternateOne) {
  const std::string modes = "\x1b[?1049h\x1b[?2004h";
  EXPECT_EQ((ScreenPaint{"N", "", false}).with_modes(modes), modes + "N");
  EXPECT_EQ((ScreenPaint{"N", "A", true}).with_modes(modes), "N" + modes + "A");

  KeptScreen kept({2, 6});
  kept.feed(base::as_bytes(std::string_view("shell\r\n\x1b[?1049h\x1b[Hfull")));
  const ScreenPaint paint = kept.paint();
  ASSERT_TRUE(paint.alternate_shown);
  EXPECT_EQ(terminal_after({2, 6}, paint.with_modes("\x1b[?1049h")),
            (std::vector<std::string>{"full..", "......", "cursor 0,4"}));
}

}  // namespace
}  // namespace velomink::terminal_core
