// ESC sequences and the bell: cursor save/restore, full reset, bells.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

// Checks ESC 7 and ESC 8 as a pair, ESC c as a full reset, and which inputs ring the bell. Save
// and restore carry position, attributes and origin mode together. The reset test first changes as
// much state as it can, then checks what is cleared and what stays. Literals are split after \x1b
// wherever the next character is a hex digit, which would otherwise join the escape.
TEST(ScreenEsc, SaveAndRestoreCursorAttributesAndOriginMode) {
  Term t(6, 4);
  t.feed(
      "\x1b[2;3H\x1b[1;31m\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b"
      "7");
  t.feed("\x1b[?6l\x1b[0m\x1b[4;6H");
  EXPECT_FALSE(t.grid().origin_mode());
  t.feed(
      "\x1b"
      "8");
  // The save happened in origin mode with the region starting at row 1, so 2;3 meant row 1 + 1 =
  // 2, column 2.
  EXPECT_EQ(t.cursor(), (Position{2, 2}));
  EXPECT_TRUE(t.grid().origin_mode());
  EXPECT_EQ(t.scr().attrs(), (Attrs{Color::indexed(1), {}, text_mode::bold}));
}

TEST(ScreenEsc, RestoreWithoutSaveGoesHomeWithDefaults) {
  Term t(6, 4);
  t.feed(
      "\x1b[3;3H\x1b[7m\x1b"
      "8");
  EXPECT_EQ(t.cursor(), (Position{0, 0}));
  EXPECT_EQ(t.scr().attrs(), Attrs{});
}

TEST(ScreenEsc, FullReset) {
  Term t(5, 2);
  // Three lines on a two-row screen push one row out, so there is scrollback and a captured row
  // for the reset to drop.
  t.feed(
      "ab\r\ncd\r\nef\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[?1h\x1b=\x1b[?1000h\x1b[?1006h\x1b["
      "31m\x1b[2;2r");
  // The first BEL ends the title string; only the second rings.
  t.feed("\x1b]2;kept\x07\x07");
  ASSERT_TRUE(t.callbacks().bell);
  t.feed(
      "\x1b"
      "c");
  EXPECT_TRUE(t.scr().reset_pending());
  EXPECT_FALSE(t.callbacks().bell) << "a pending bell is dropped";
  EXPECT_EQ(t.callbacks().title, "kept");
  EXPECT_EQ(t.scr().modes(), 0);
  EXPECT_EQ(t.scr().mouse_report_mode(), MouseReportMode::off);
  EXPECT_EQ(t.scr().mouse_encoding(), MouseEncoding::default_encoding);
  EXPECT_EQ(t.scr().attrs(), Attrs{});
  EXPECT_EQ(t.scr().size(), (Size{2, 5}));
  EXPECT_EQ(t.screen(), (std::vector<std::string>{".....|", ".....|"}));
  EXPECT_EQ(t.cursor(), (Position{0, 0}));
  EXPECT_EQ(t.grid().scroll_bottom(), 1);
  EXPECT_TRUE(t.take_captured().empty()) << "rows captured before the reset are dropped";
  EXPECT_TRUE(t.scr().normal_grid().scrollback().empty());
  EXPECT_FALSE(t.scr().alternate_grid().allocated());
  EXPECT_TRUE(t.scr().normal_grid().capture_scrolled_rows());
  // Taking the pending reset returns it once and clears it.
  EXPECT_TRUE(t.scr().take_reset_pending());
  EXPECT_FALSE(t.scr().reset_pending());

  Term off(5, 2, 16, Capture::off);
  off.feed(
      "\x1b"
      "c");
  EXPECT_FALSE(off.scr().reset_pending()) << "follows the normal grid's capture switch";
}

TEST(ScreenEsc, Bells) {
  for (const char* input : {"\x07", "\x1bg",
                            "a\x07"
                            "b\x07"}) {
    Term t(5, 1);
    t.feed(input);
    EXPECT_TRUE(t.callbacks().bell) << input;
  }
  Term t(5, 1);
  t.feed("\x1b]2;x\x07");
  EXPECT_FALSE(t.callbacks().bell) << "BEL ending an OSC string is no bell";
}

}  // namespace
}  // namespace velomink::termplane
