// A new mirror: size clamping, its fresh state, the built-in palette, titles, error forms.

#include <gtest/gtest.h>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

// Columns are clamped first, to 1..4096, and the row limit then depends on the clamped width: the
// wanted values match min(4096, 262144 / cols), rounded down, with at least one row.
TEST(TerminalCoreConstruction, ClampsRequestedSize) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  // 5000x5000 becomes 4096 columns and then 262144 / 4096 = 64 rows; 100 columns give 2621 (from
  // 2621.44) and 300 give 873. At 64 columns the quotient is exactly 4096, and at 4 or 5 columns
  // the flat 4096 cap decides.
  const Case cases[] = {
      {0, 0, 1, 1},       {5000, 5000, 4096, 64}, {100, 5000, 100, 2621}, {64, 5000, 64, 4096},
      {4, 5000, 4, 4096}, {80, 24, 80, 24},       {5, 5000, 5, 4096},     {300, 1000, 300, 873},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
    TerminalCore core = make_core(c.cols, c.rows);
    EXPECT_EQ(core.cols(), c.want_cols);
    EXPECT_EQ(core.rows(), c.want_rows);
    EXPECT_EQ(core.mirror_rows().size(), c.want_rows);
    // Size takes rows before columns, the reverse of make_core.
    EXPECT_EQ(core.parser().screen().size(), (termplane::Size{c.want_rows, c.want_cols}));
    // The emulator's own scrollback must use the limit for the clamped width, so a request for
    // 5000 columns is checked against the limit for 4096.
    EXPECT_EQ(core.parser().screen().normal_grid().scrollback_limit(),
              retained_row_limit(c.want_cols));
  }
}

// The same 262144-cell product applies here, but capped at 2048 rows: 128 * 2048 reaches it
// exactly, so narrower screens stay at 2048, while 200 columns give 1310 (from 1310.72).
TEST(TerminalCoreConstruction, RetainedRowLimitFollowsWidth) {
  const std::pair<std::uint16_t, std::size_t> cases[] = {{1, 2048},   {80, 2048},  {128, 2048},
                                                         {200, 1310}, {256, 1024}, {4096, 64}};
  for (const auto& [cols, limit] : cases) EXPECT_EQ(retained_row_limit(cols), limit) << cols;
}

TEST(TerminalCoreConstruction, FreshCoreState) {
  TerminalCore core = make_core(80, 24);
  ASSERT_EQ(core.mirror_rows().size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    // Ids start at 1 and run down the screen, so 24 rows use 1 to 24 and the next free id is 25.
    EXPECT_EQ(core.mirror_row(i).line_id, i + 1);
    EXPECT_TRUE(core.mirror_row(i).cells.empty());
    EXPECT_FALSE(core.mirror_row(i).wrapped);
  }
  EXPECT_EQ(core.next_line_id(), 25u);
  ASSERT_EQ(core.attrs().size(), 1u);
  EXPECT_EQ(core.attrs()[0], protocol::CellAttr{});
  // Id 1 is already reserved for a snapshot that has not been issued; patches sent before any
  // snapshot name it as their base.
  EXPECT_EQ(core.snapshot_id(), 1u);
  EXPECT_EQ(core.next_snapshot_id(), 2u);
  EXPECT_FALSE(core.snapshot_issued());
  EXPECT_EQ(core.state_seq(), 0u);
  // The default attribute at index 0 counts as sent from the start, so plain text needs no
  // attribute entries in its patch.
  EXPECT_EQ(core.attrs_sent_len(), 1u);
  EXPECT_TRUE(core.patch_history().empty());
  EXPECT_EQ(core.cursor(), (protocol::CursorState{0, 0, true, protocol::CursorStyle::Block}));
  EXPECT_EQ(core.modes(), protocol::TerminalModes{});
  EXPECT_FALSE(core.scrollback_frozen);
  EXPECT_FALSE(core.record_screen_frames);
  EXPECT_FALSE(core.incremental_attrs->load());
  EXPECT_EQ(core.transcript().next_entry_id(), 1u);
}

TEST(TerminalCoreConstruction, PaletteOfEachConstructor) {
  const protocol::PaletteState builtin = TerminalCore::builtin_palette();
  ASSERT_EQ(builtin.ansi.size(), 16u);
  EXPECT_EQ(builtin.default_fg, protocol::TerminalColor::rgb(0, 0, 0));
  EXPECT_EQ(builtin.default_bg, protocol::TerminalColor::rgb(255, 255, 255));
  EXPECT_EQ(builtin.cursor, protocol::TerminalColor::rgb(0, 0, 0));
  EXPECT_EQ(builtin.ansi[1], protocol::TerminalColor::rgb(197, 15, 31));
  EXPECT_EQ(builtin.ansi[11], protocol::TerminalColor::rgb(249, 241, 165));
  EXPECT_EQ(builtin.ansi[15], protocol::TerminalColor::rgb(242, 242, 242));
  EXPECT_EQ(make_core().palette(), builtin);

  protocol::PaletteState own;
  own.default_fg = protocol::TerminalColor::indexed(7);
  TerminalCore core(TerminalCoreConfig{"r", 16, 10, 2}, own);
  // The custom palette is read back from a snapshot message, which shows that it reaches the app
  // and not just the core.
  auto msgs = core.snapshot_messages(false);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(snapshot_of(msgs->front()).palette, own);
}

TEST(TerminalCoreConstruction, WindowTitleIsCutAndCleaned) {
  struct Case {
    std::string osc_payload;
    std::string want;
  };
  const std::string ascii(5000, 't');
  // Byte 4096 falls inside the three-byte character that starts at byte 4095.
  const std::string split = std::string(4095, 'a') + "\xe2\x82\xac" + "zz";
  // The limit is 4096 bytes, not characters. A character straddling it is dropped whole, leaving
  // 4095 bytes, and malformed bytes become U+FFFD. The literals are split before "fine" because
  // its f would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {ascii, ascii.substr(0, 4096)},
      {split, std::string(4095, 'a')},
      {"ok\xff"
       "fine\xc3",
       "ok\xef\xbf\xbd"
       "fine\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    TerminalCore core = make_core();
    // A title is set first so that the empty payload has something to replace.
    feed(core, "\x1b]2;x\x07");
    feed(core, "\x1b]2;" + c.osc_payload + "\x07");
    EXPECT_EQ(core.synced_title(), c.want);
  }
}

TEST(TerminalCoreConstruction, ErrorForms) {
  const TerminalWireError e{"single terminal patch operation exceeds relay budget"};
  EXPECT_EQ(e.display(), "single terminal patch operation exceeds relay budget");
  EXPECT_EQ(
      e.debug_string(),
      "TerminalWireError { message: \"single terminal patch operation exceeds relay budget\" }");
  // The debug form escapes quotes, backslashes and newlines, whereas display() gives the bare
  // message.
  EXPECT_EQ(TerminalWireError{"a \"q\" \\ \n"}.debug_string(),
            "TerminalWireError { message: \"a \\\"q\\\" \\\\ \\n\" }");
  EXPECT_EQ(e.to_error().message(), e.message);
}

}  // namespace
}  // namespace velomink::terminal_core::test
