// What the app shows for output that uses repeat, line drawing, insert mode, autowrap, tab stops
// and the index and position sequences of the child's terminal type: the same rows and cursor in
// the patches of the feed and in a fresh snapshot afterwards.

#include <gtest/gtest.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

struct Shown {
  const char* name;
  std::string output;
  // Row index and its text (the text of every other row is empty).
  std::vector<std::pair<std::size_t, std::string>> rows;
  std::uint16_t cursor_row;
  std::uint16_t cursor_col;
};

std::string spaces(std::size_t n) {
  return std::string(n, ' ');
}

TEST(TerminalCoreXtermBasics, TheAppShowsWhatTheTerminalShows) {
  const std::vector<Shown> cases = {
      {"repeat", "A\x1b[5bZ", {{0, "AAAAAAZ"}}, 0, 7},
      {"line drawing in G0",
       "\x1b(0lqqk\r\nx  x\r\nmqqj\x1b(B",
       {{0, "┌──┐"}, {1, "│  │"}, {2, "└──┘"}},
       2,
       4},
      {"line drawing in G1", "\x1b)0\x0elqk\x0f", {{0, "┌─┐"}}, 0, 3},
      {"HVP", "\x1b[5;10fX", {{4, spaces(9) + "X"}}, 4, 10},
      {"IND",
       "A\x1b"
       "DB",
       {{0, "A"}, {1, " B"}},
       1,
       2},
      {"NEL",
       "A\x1b"
       "EB",
       {{0, "A"}, {1, "B"}},
       1,
       1},
      {"insert mode", "ABC\r\x1b[4hX\x1b[4l", {{0, "XABC"}}, 0, 1},
      {"autowrap off", "\x1b[?7l" + std::string(85, 'x'), {{0, std::string(80, 'x')}}, 0, 79},
      {"tab stops", "\x1b[3g\x1b[1;5H\x1bH\r\tX", {{0, spaces(4) + "X"}}, 0, 5},
      {"HPA", "\x1b[20`X", {{0, spaces(19) + "X"}}, 0, 20},
      {"CBT", "\x1b[1;30H\x1b[ZX", {{0, spaces(24) + "X"}}, 0, 25},
  };
  for (const Shown& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalCore core = make_core(80, 24);
    Replica app;
    auto first = core.snapshot_messages(false);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(app.apply_all(over_the_wire(*first)));
    ASSERT_TRUE(app.apply_all(over_the_wire(feed(core, c.output))));

    Replica fresh;
    auto later = core.snapshot_messages(false);
    ASSERT_TRUE(later) << later.error().message;
    ASSERT_TRUE(fresh.apply_all(over_the_wire(*later)));

    for (const Replica* shown : {&app, &fresh}) {
      ASSERT_EQ(shown->screen.size(), 24u);
      for (std::size_t r = 0; r < 24; ++r) {
        std::string want;
        for (const auto& [row, text] : c.rows) {
          if (row == r) want = text;
        }
        EXPECT_EQ(row_text(shown->screen[r]), want) << "row " << r;
      }
      EXPECT_EQ(shown->cursor.row, c.cursor_row);
      EXPECT_EQ(shown->cursor.col, c.cursor_col);
    }
  }
}

}  // namespace
}  // namespace velomink::terminal_core::test
