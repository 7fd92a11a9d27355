// Mouse-mode tracking over the child's output, and the app's wheel reports rewritten into the
// encoding the child asked for.
#include "relay/local/mouse_wheel.hpp"

#include <gtest/gtest.h>

#include "local_split_support.hpp"

namespace velomink::relay::local::mouse_wheel {
namespace {

using testing::every_cut;
using testing::show;

TEST(MouseReportModes, TracksModesAcrossEveryCut) {
  struct Case {
    std::string output;
    WheelEncoding encoding;
  };
  const std::vector<Case> cases = {
      {"", WheelEncoding::Disabled},
      {"\x1b[?1000;1006h", WheelEncoding::Sgr},
      {"\x1b[?1002h\x1b[?1015h", WheelEncoding::Urxvt},
      {"\x1b[?1003h\x1b[?1015;1016h", WheelEncoding::Sgr},
      {"x\x1b[?9h", WheelEncoding::X10},
      {"\x1b[?1000h\x1b[?1002l", WheelEncoding::Disabled},
      {"\x1b[?1000;1006h\x1b[?1006l", WheelEncoding::X10},
      {"\x1b[?1001;1005;h", WheelEncoding::Disabled},
      {"\x1b[1000h\x1b[?1000p", WheelEncoding::Disabled},  // not a private set, not h/l
      {"\x1b[?2004h\x1b[?1000h\x1b"
       "7",
       WheelEncoding::X10},
  };
  for (const Case& c : cases) {
    for (const auto& cut : every_cut(c.output)) {
      MouseReportModes m;
      for (std::string_view piece : cut) m.observe_output(piece);
      EXPECT_EQ(m.current_wheel_encoding(), c.encoding)
          << show(c.output) << " cut after " << cut[0].size();
    }
  }
}

// What the end writes to switch off the modes the child's output left on, for every cut of
// that output: each mode left on gets its switch, one the child switched off again nothing.
TEST(ChildTerminalModes, SwitchOffWhatIsLeftOnAcrossEveryCut) {
  struct Case {
    std::string output;
    std::string off;
  };
  const std::vector<Case> cases = {
      {"plain text\r\n\x1b[1;31mred\x1b[0m", ""},
      {"\x1b[?1049h\x1b[?25l", "\x1b[?1049l\x1b[?25h"},
      {"\x1b[?1003;1006h\x1b[?2004h\x1b[?1004h", "\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l"},
      {"\x1b[?1h\x1b=", "\x1b>\x1b[?1l"},
      {"\x1b[>1u\x1b[>4u\x1b[>4;2m", "\x1b[<2u\x1b[>4m"},
      {"\x1b[>1u\x1b[<u\x1b[=5;1u", "\x1b[=0;1u"},
      // Switched on and off again by the child itself.
      {"\x1b[?1049h\x1b[?1000h\x1b[?1000l\x1b[?1049l\x1b[?25l\x1b[?25h\x1b=\x1b>", ""},
      // A full reset forgets everything before it; a soft reset the cursor and keys.
      {"\x1b[?1049h\x1b[?2004h\x1b"
       "c\x1b[?1h",
       "\x1b[?1l"},
      {"\x1b[?25l\x1b[?1h\x1b=\x1b[!p", ""},
      // Not a private mode, and a private mode that is not set or reset.
      {"\x1b[1049h\x1b[?1049p", ""},
      {"\x1b[?47h\x1b[?1047h", "\x1b[?1047l\x1b[?47l"},
      // Colour-scheme reports, the cursor's shape and colour: reset only when left changed.
      {"\x1b[?2031h\x1b[1 q\x1b]12;#eeeeee\x07", "\x1b[?2031l\x1b[0 q\x1b]112\x07"},
      {"\x1b]12;rgb:ee/ee/ee\x1b\\\x1b[?25l", "\x1b]112\x07\x1b[?25h"},
      {"\x1b[?2031h\x1b[?2031l\x1b[5 q\x1b[ q\x1b]12;red\x07\x1b]112\x07", ""},
      {"\x1b[6 q\x1b[0 q\x1b]12;blue\x07\x1b]112;\x07", ""},
      // A query of the cursor colour, other colours and the title change nothing.
      {"\x1b]12;?\x07\x1b]11;#000000\x07\x1b]2;title\x07\x1b]1120\x07", ""},
  };
  for (const Case& c : cases) {
    for (const auto& cut : every_cut(c.output)) {
      child_modes::ChildTerminalModes m;
      for (std::string_view piece : cut) m.observe_output(piece);
      EXPECT_EQ(show(m.switch_off_sequence()), show(c.off))
          << show(c.output) << " cut after " << cut[0].size();
    }
  }
}

// What a continued session writes to give the child its modes back: the alternate screen first,
// the hidden cursor last, and focus reporting only where the child's own switch reached the
// terminal (a relay session's output filter keeps it off).
TEST(ChildTerminalModes, SwitchOnWhatTheChildHadAfterAStop) {
  struct Case {
    std::string output;
    bool focus_reaches_terminal;
    std::string on;
  };
  const std::vector<Case> cases = {
      {"plain text", true, ""},
      {"\x1b[?25l\x1b[?2004h\x1b[?1049h", true, "\x1b[?1049h\x1b[?2004h\x1b[?25l"},
      {"\x1b[?1004h\x1b[?2004h\x1b[?2031h", true, "\x1b[?1004h\x1b[?2004h\x1b[?2031h"},
      {"\x1b[?1004h\x1b[?2004h\x1b[?2031h", false, "\x1b[?2004h\x1b[?2031h"},
      {"\x1b[>1u\x1b[>5u\x1b[>4;2m\x1b[1 q", false, "\x1b[>5u\x1b[>5u\x1b[>4;2m\x1b[1 q"},
      {"\x1b]12;#eeeeee\x07\x1b[?1003;1006h", true, "\x1b[?1003h\x1b[?1006h\x1b]12;#eeeeee\x07"},
      {"\x1b[?1004h\x1b[?1004l", true, ""},
      // A full reset puts the child's modes back, not where its focus switch reaches.
      {"\x1b[?1004h\033c\x1b[?1004h\x1b[?2004h", false, "\x1b[?2004h"},
  };
  for (const Case& c : cases) {
    child_modes::ChildTerminalModes m;
    m.focus_reaches_terminal = c.focus_reaches_terminal;
    m.observe_output(c.output);
    EXPECT_EQ(show(m.switch_on_sequence()), show(c.on))
        << show(c.output) << " focus reaches the terminal: " << c.focus_reaches_terminal;
  }
}

// Whoever follows the modes hears of each chunk that changed them, a full reset's included, and
// still hears after that reset.
TEST(ChildTerminalModes, TellsOfEachChunkThatChangedTheModes) {
  static std::vector<std::string> told;
  told.clear();
  child_modes::ChildTerminalModes m;
  m.on_change = [](const child_modes::ChildTerminalModes& now) {
    told.push_back(now.switch_on_sequence());
  };
  for (const char* chunk : {"plain text", "\x1b[?2004h", "\x1b[?2004h", "\x1b[?20", "04l",
                            "\x1b[?1049h", "\033c", "\x1b[1 q", "more"})
    m.observe_output(chunk);
  EXPECT_EQ(told, (std::vector<std::string>{"\x1b[?2004h", "", "\x1b[?1049h", "", "\x1b[1 q"}));
}

TEST(MouseReportModes, ForgetsAnOverlongUnfinishedSequence) {
  MouseReportModes m;
  m.observe_output("\x1b[?" + std::string(70, '1'));
  EXPECT_TRUE(m.pending.empty());
  m.observe_output("000h");
  EXPECT_FALSE(m.tracking);

  m.observe_output("\x1b[?10");
  EXPECT_EQ(m.pending, "\x1b[?10");
  m.observe_output("00;1006h");
  EXPECT_TRUE(m.tracking);
  EXPECT_TRUE(m.sgr);
}

TEST(RewriteAppWheelReports, ReencodesWheelReportsPerEncoding) {
  struct Case {
    std::string input;
    WheelEncoding encoding;
    std::string output;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"", WheelEncoding::Sgr, "", 0},
      {"\x1b[<64;10;5M", WheelEncoding::Sgr, "\x1b[<64;10;5M", 1},
      {"\x1b[<+65;+10;5M", WheelEncoding::Sgr, "\x1b[<65;10;5M", 1},
      {"\x1b[<64;10;5M", WheelEncoding::Urxvt, "\x1b[96;10;5M", 1},
      {"\x1b[<64;10;5M", WheelEncoding::X10, "\x1b[M\x60\x2a\x25", 1},
      {"\x1b[<65;300;224M", WheelEncoding::X10, "\x1b[M\x61\xff\xff", 1},
      {"\x1b[<64;0;0M", WheelEncoding::Sgr, "\x1b[<64;1;1M", 1},
      {"ab\x1b[<65;3;4Mcd", WheelEncoding::Disabled, "abcd", 1},
      {"\x1b[<64;1;1M\x1b[<65;2;2M", WheelEncoding::Disabled, "", 2},
      // not wheel reports: copied unchanged and not counted
      {"\x1b[<0;10;5M", WheelEncoding::Disabled, "\x1b[<0;10;5M", 0},
      {"\x1b[<68;10;5M", WheelEncoding::Disabled, "\x1b[<68;10;5M", 0},
      {"\x1b[<66;10;5M", WheelEncoding::Disabled, "\x1b[<66;10;5M", 0},
      {"\x1b[<64;10;5m", WheelEncoding::Disabled, "\x1b[<64;10;5m", 0},
      {"\x1b[<64;10M", WheelEncoding::Disabled, "\x1b[<64;10M", 0},
      {"\x1b[<64;10;5;1M", WheelEncoding::Disabled, "\x1b[<64;10;5;1M", 0},
      {"\x1b[<64;10;-5M", WheelEncoding::Disabled, "\x1b[<64;10;-5M", 0},
      {"\x1b[<64;00000010;0000005M", WheelEncoding::Disabled, "\x1b[<64;00000010;0000005M", 0},
      {"\x1b[<64;10;5", WheelEncoding::Disabled, "\x1b[<64;10;5", 0},
  };
  for (const Case& c : cases) {
    const WheelRewrite r = rewrite_app_wheel_reports(c.input, c.encoding);
    EXPECT_EQ(show(r.bytes), show(c.output))
        << show(c.input) << " as " << wheel_encoding_name(c.encoding);
    EXPECT_EQ(r.rewritten, c.count) << show(c.input);
  }
}

// Where the search for a report's 'M' may stop: an 'M' with 16 bytes before it (after "[<") is
// in reach, one with 17 is not, and neither is the 'M' of a later report.
TEST(RewriteAppWheelReports, LooksForTheFinalMOnlyWithinReach) {
  struct Case {
    std::string input;
    std::string output;  // as Disabled leaves it
    std::size_t count;
  };
  const std::string at16 = "\x1b[<64;0000000010;05M";  // 16 bytes between "[<" and 'M'
  const std::string at17 = "\x1b[<64;00000000010;05M";
  const std::vector<Case> cases = {
      {at16, "", 1},
      {at17, at17, 0},
      {"\x1b[<+65;0000000001;1M", "", 1},
      {"\x1b[<+65;00000000001;1M", "\x1b[<+65;00000000001;1M", 0},
      // the 'M' in reach belongs to a later report: this one is not a report, that one is
      {"\x1b[<\x1b[<64;1;1M", "\x1b[<", 1},
      {"\x1b[<64;1;\x1b[<65;2;2M", "\x1b[<64;1;", 1},
      // no 'M' in reach, though there is one further on
      {"\x1b[<" + std::string(30, '1') + "M\x1b[<64;1;1M", "\x1b[<" + std::string(30, '1') + "M",
       1},
      // the input ends before the reach does
      {"\x1b[<", "\x1b[<", 0},
      {"\x1b[<64;1;1", "\x1b[<64;1;1", 0},
      {"x\x1b[<64;1;1M", "x", 1},
  };
  for (const Case& c : cases) {
    const WheelRewrite r = rewrite_app_wheel_reports(c.input, WheelEncoding::Disabled);
    EXPECT_EQ(show(r.bytes), show(c.output)) << show(c.input);
    EXPECT_EQ(r.rewritten, c.count) << show(c.input);
  }
}

// Long runs of report openers without an 'M' in reach, as one large app input can carry: each
// is copied unchanged, and a report among them is still found.
TEST(RewriteAppWheelReports, LongRunsOfOpenersAreCopiedAndReportsAmongThemRewritten) {
  std::string openers;
  for (std::size_t i = 0; i < (4u << 20) / 3; ++i) openers += "\x1b[<";
  std::string far;  // openers whose 'M' is 17 bytes away
  for (std::size_t i = 0; i < (1u << 20) / 21; ++i) far += "\x1b[<64;00000000010;05M";

  struct Case {
    std::string input;
    WheelEncoding encoding;
    std::string output;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {openers, WheelEncoding::Sgr, openers, 0},
      {openers + "\x1b[<64;10;5M" + openers, WheelEncoding::Urxvt,
       openers + "\x1b[96;10;5M" + openers, 1},
      {openers + "\x1b[<65;0;0M", WheelEncoding::Disabled, openers, 1},
      {far, WheelEncoding::Disabled, far, 0},
      {far + "\x1b[<64;0000000010;05M" + far, WheelEncoding::Sgr, far + "\x1b[<64;10;5M" + far, 1},
  };
  for (const Case& c : cases) {
    const WheelRewrite r = rewrite_app_wheel_reports(c.input, c.encoding);
    EXPECT_EQ(r.bytes.size(), c.output.size());
    EXPECT_TRUE(r.bytes == c.output)
        << "input of " << c.input.size() << " bytes as " << wheel_encoding_name(c.encoding);
    EXPECT_EQ(r.rewritten, c.count);
  }
}

}  // namespace
}  // namespace velomink::relay::local::mouse_wheel
