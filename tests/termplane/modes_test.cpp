// DEC private modes, the alternate screens (1049 and 47) and the mode bits.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

// Switches DEC private modes on and off and checks the mode bits, mouse settings and the two
// screen grids. The bit cases each use a new terminal; the other tests build up state step by
// step, so their order counts. Modes 1049 and 47 both show the alternate grid, but only 1049 saves
// the cursor and attributes, clears that grid on entry and restores on exit.
TEST(ScreenModes, Bits) {
  // Several modes may share one sequence. The bits stay 0 without the question mark, for a
  // parameter with a sub-parameter such as 1:2, and for 1047 and 1048.
  const struct {
    const char* input;
    std::uint8_t modes;
  } cases[] = {
      {"\x1b[?1h", mode::application_cursor},
      {"\x1b[?1h\x1b[?1l", 0},
      {"\x1b[?25l", mode::hide_cursor},
      {"\x1b[?25l\x1b[?25h", 0},
      {"\x1b[?2004h", mode::bracketed_paste},
      {"\x1b[?1;2004h", mode::application_cursor | mode::bracketed_paste},
      {"\x1b[?1;2004h\x1b[?2004;1l", 0},
      {"\x1b[?1:2h", 0},
      {"\x1b[1h\x1b[2004h", 0},
      {"\x1b=", mode::application_keypad},
      {"\x1b=\x1b>", 0},
      {"\x1b[?47h", mode::alternate_screen},
      {"\x1b[?1049h", mode::alternate_screen},
      {"\x1b[?1047h\x1b[?1048h", 0},
  };
  for (const auto& c : cases) {
    Term t(4, 2);
    t.feed(c.input);
    EXPECT_EQ(t.scr().modes(), c.modes) << ::testing::PrintToString(std::string(c.input));
  }
}

TEST(ScreenModes, MouseReportingAndEncoding) {
  // One report mode holds at a time: setting another replaces it, and a reset counts only if it
  // names the current one.
  Term t(4, 2);
  t.feed("\x1b[?1000h");
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::normal);
  t.feed("\x1b[?9l\x1b[?1002l");  // not the current mode: stays
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::normal);
  t.feed("\x1b[?1003h");
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::any_event);
  t.feed("\x1b[?1003l");
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::off);
  t.feed("\x1b[?9h");
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::x10);
  t.feed("\x1b[?1002h");
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::button_event);

  // The encoding follows the same rule, so resetting 1006 leaves the encoding set by 1005 alone.
  t.feed("\x1b[?1005h");
  EXPECT_EQ(t.scr().mouse_encoding(), MouseEncoding::utf8);
  t.feed("\x1b[?1006l");
  EXPECT_EQ(t.scr().mouse_encoding(), MouseEncoding::utf8);
  t.feed("\x1b[?1006h\x1b[?1006l");
  EXPECT_EQ(t.scr().mouse_encoding(), MouseEncoding::default_encoding);
}

TEST(ScreenModes, Mode1049SavesClearsAndRestores) {
  Term t(5, 3);
  t.feed("abc\x1b[2;2H\x1b[31m\x1b[?1049h");
  EXPECT_TRUE(t.scr().alternate_screen());
  EXPECT_EQ(t.screen(), (std::vector<std::string>{".....|", ".....|", ".....|"}));
  EXPECT_EQ(t.cursor(), (Position{1, 1})) << "the cursor stays where it was";
  EXPECT_EQ(t.scr().attrs().fg, Color::indexed(1)) << "attributes carry into the alternate screen";

  // The text starts at the carried-over cursor, row 1 column 1, and therefore reads ".xyz." there.
  // The green colour, region and origin mode set here must not reach the normal screen.
  t.feed("\x1b[32mxyz\x1b[2;3r\x1b[?6h\x1b[?1049l");
  EXPECT_FALSE(t.scr().alternate_screen());
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"abc..|", ".....|", ".....|"}));
  EXPECT_EQ(t.cursor(), (Position{1, 1}));
  EXPECT_EQ(t.scr().attrs().fg, Color::indexed(1));
  EXPECT_EQ(testing::render(t.scr().alternate_grid())[1], ".xyz.|")
      << "the alternate text stays there";

  // Entering again clears the alternate grid, its region and origin mode.
  t.feed("\x1b[?1049h");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{".....|", ".....|", ".....|"}));
  EXPECT_EQ(t.grid().scroll_top(), 0);
  EXPECT_EQ(t.grid().scroll_bottom(), 2);
  EXPECT_FALSE(t.grid().origin_mode());
}

TEST(ScreenModes, Mode47ShowsTheAlternateGridAsItWasLeft) {
  Term t(5, 2);
  EXPECT_FALSE(t.scr().alternate_grid().allocated()) << "made on first use";
  t.feed("n\x1b[?47h");
  EXPECT_TRUE(t.scr().alternate_grid().allocated());
  // Written from column 0 although the normal cursor stood at 1: with mode 47 each grid keeps its
  // own cursor, as the later 0,1 and 0,3 show.
  t.feed("alt\x1b[?47l");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"n....|", ".....|"}));
  EXPECT_EQ(t.cursor(), (Position{0, 1})) << "47 neither saves nor restores the cursor";
  t.feed("\x1b[?47h");
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"alt..|", ".....|"}));
  EXPECT_EQ(t.cursor(), (Position{0, 3}));
}

TEST(ScreenModes, DecrcAfter1049RestoresTheNormalGrid) {
  Term t(5, 2);
  // ESC 7 saves row 1, column 3, but entering 1049 from home saves over it. There is one saved
  // position for both, so the later ESC 8 goes home and not back to 1,3.
  t.feed(
      "\x1b[2;4H\x1b"
      "7\x1b[H\x1b[?1049h\x1b[2;2H\x1b[?1049l");
  EXPECT_EQ(t.cursor(), (Position{0, 0})) << "1049 saved the cursor at home";
  t.feed(
      "\x1b"
      "8");
  EXPECT_EQ(t.cursor(), (Position{0, 0}));
}

}  // namespace
}  // namespace velomink::termplane
