// The local output filter: every escape sequence routed to the local terminal, the app, both
// or neither, the queries answered locally for the codex-like agents, and the same result for
// every way the output is cut into pieces.
#include "relay/local/output_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "local_split_support.hpp"
#include "relay/local/escape_scan.hpp"
#include "relay/local/palette.hpp"

namespace velomink::relay::local::output_filter {
namespace {

using testing::every_cut;
using testing::show;

struct Setup {
  bool answer_queries = false;
  bool with_palette = false;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::uint16_t local_rows = 24;
  std::uint16_t local_cols = 0;  // 0: as wide as the PTY
  bool mirror = true;            // the mirror is fed and can answer for the cursor
};

PaletteState test_palette() {
  PaletteState p = palette::builtin_palette(palette::ColorSet::Dark);
  p.default_bg = TerminalColor::rgb(30, 144, 255);
  p.ansi[1] = TerminalColor::rgb(0xab, 0xcd, 0xef);
  return p;
}

LocalOutputFilter make(const Setup& s) {
  LocalOutputFilter f(s.with_palette ? std::optional(test_palette()) : std::nullopt,
                      s.answer_queries);
  f.cols = s.cols;
  f.rows = s.rows;
  f.local_rows = s.local_rows;
  f.local_cols = s.local_cols != 0 ? s.local_cols : s.cols;
  f.mirror_answers_cursor = s.mirror;
  return f;
}

// One call's results with each cursor request the mirror answers shown where it stands in each
// of them, as "{CPR}" (or "{?CPR}" for the DEC form).
FilterOutput marked(const FilterOutput& r) {
  FilterOutput m;
  std::size_t a = 0, l = 0, p = 0;
  for (const CursorRequest& c : r.cursor_requests) {
    const std::string mark = c.dec_private ? "{?CPR}" : "{CPR}";
    m.answers += r.answers.substr(a, c.answers_at - a) + mark;
    m.local += r.local.substr(l, c.local_at - l) + mark;
    m.app += r.app.substr(p, c.app_at - p) + mark;
    a = c.answers_at;
    l = c.local_at;
    p = c.app_at;
  }
  m.answers += r.answers.substr(a);
  m.local += r.local.substr(l);
  m.app += r.app.substr(p);
  return m;
}

// The answer to the primary device attributes.
const std::string kDa1 = "\x1b[?1;2c";

struct Case {
  const char* name;
  Setup setup;
  std::string input;
  std::string local;
  std::string app;
  std::string answers;
};

const Setup kPlain{};
const Setup kAgent{
    .answer_queries = true, .with_palette = true, .cols = 120, .rows = 40, .local_rows = 40};
const Setup kTall{.rows = 24, .local_rows = 50};
// The app's size (60 x 20) in a larger window (100 x 30).
const Setup kSmallPty{.cols = 60, .rows = 20, .local_rows = 30, .local_cols = 100};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"plain text", kPlain, "hello\r\nworld", "hello\r\nworld", "hello\r\nworld", ""},
      {"ESC 7 and charset", kPlain,
       "\x1b"
       "7a\x1b(B",
       "\x1b"
       "7a\x1b(B",
       "\x1b"
       "7a\x1b(B",
       ""},
      {"SGR both", kPlain, "a\x1b[1mb", "a\x1b[1mb", "a\x1b[1mb", ""},
      {"window title app only", kPlain, "\x1b]0;title\x07x", "x", "\x1b]0;title\x07x", ""},
      {"icon title ST", kPlain, "\x1b]1;t\x1b\\", "", "\x1b]1;t\x1b\\", ""},
      {"hyperlink both", kPlain, "\x1b]8;;link\x07", "\x1b]8;;link\x07", "\x1b]8;;link\x07", ""},
      {"OSC 10 first ; not second", kPlain, "\x1b]10;x\x07", "\x1b]10;x\x07", "\x1b]10;x\x07", ""},
      {"focus on dropped", kPlain, "\x1b[?1004h", "", "", ""},
      {"focus stripped", kPlain, "\x1b[?1004;2004h", "\x1b[?2004h", "\x1b[?2004h", ""},
      {"alt screen both without agent", kPlain, "\x1b[?1049h", "\x1b[?1049h", "\x1b[?1049h", ""},
      {"alt screen local only", kAgent, "\x1b[?1049h", "\x1b[?1049h", "", ""},
      {"alt screen other modes to app", kAgent, "\x1b[?1049;25h", "\x1b[?1049;25h", "\x1b[?25h",
       ""},
      {"alt screen with focus", kAgent, "\x1b[?1004;47;1047l", "\x1b[?47;1047l", "", ""},
      {"CPR to local", kPlain, "\x1b[6n", "\x1b[6n", "", ""},
      {"CPR answered", kAgent, "\x1b[6n", "", "", "\x1b[1;1R"},
      {"DEC CPR to local", kPlain, "\x1b[?6n", "\x1b[?6n", "", ""},
      {"DEC CPR answered", kAgent, "\x1b[?6n", "", "", "\x1b[?1;1R"},
      {"text area size dropped", kPlain, "\x1b[18t", "", "", ""},
      {"text area size answered", kAgent, "\x1b[18t", "", "", "\x1b[8;40;120t"},
      {"text area size unknown",
       {.answer_queries = true, .cols = 80, .rows = 0},
       "\x1b[18t",
       "",
       "",
       ""},
      {"private c dropped", kPlain, "\x1b[?1c", "", "", ""},
      // Device attributes: the primary ones get exactly one answer, ours, whatever the kind;
      // the others none; no terminal is asked, so the keys typed after them are the user's.
      {"primary DA answered", kPlain, "\x1b[c", "", "", kDa1},
      {"primary DA 0 answered", kPlain, "a\x1b[0cb", "ab", "ab", kDa1},
      {"primary DA answered for an agent", kAgent, "\x1b[c\x1b[0c", "", "", kDa1 + kDa1},
      {"DECID answered", kPlain, "a\x1bZb", "ab", "ab", kDa1},
      {"secondary DA dropped", kPlain, "\x1b[>c\x1b[>0c", "", "", ""},
      {"tertiary DA dropped", kAgent, "\x1b[=c\x1b[=0c", "", "", ""},
      {"DA with another parameter passes", kPlain, "\x1b[1c\x1b[>1c", "\x1b[1c\x1b[>1c",
       "\x1b[1c\x1b[>1c", ""},
      {"terminal parameters request dropped", kPlain, "\x1b[x\x1b[0x\x1b[1x", "", "", ""},
      {"x with an intermediate passes", kPlain, "\x1b[2*x", "\x1b[2*x", "\x1b[2*x", ""},
      {"terminal version request dropped", kPlain, "\x1b[>q\x1b[>0q", "", "", ""},
      {"cursor style passes", kPlain, "\x1b[2 q", "\x1b[2 q", "\x1b[2 q", ""},
      // A cursor-position request with the PTY smaller than the window: left to the mirror,
      // between the answers before and after it; with equal sizes, no known window or no mirror
      // the local terminal answers as before.
      {"CPR from the mirror", kSmallPty, "a\x1b[6nb", "a{CPR}b", "a{CPR}b", "{CPR}"},
      {"DEC CPR from the mirror", kSmallPty, "\x1b[?6n", "{?CPR}", "{?CPR}", "{?CPR}"},
      {"CPR from the mirror for an agent",
       {.answer_queries = true, .cols = 60, .rows = 20, .local_rows = 30, .local_cols = 100},
       "\x1b[6n",
       "{CPR}",
       "{CPR}",
       "{CPR}"},
      {"CPR from the mirror when only the width differs",
       {.cols = 60, .rows = 30, .local_rows = 30, .local_cols = 100},
       "\x1b[6n",
       "{CPR}",
       "{CPR}",
       "{CPR}"},
      {"CPR in order with the other answers", kSmallPty, "\x1b[c\x1b[6n\x1b[0c", "{CPR}", "{CPR}",
       kDa1 + "{CPR}" + kDa1},
      {"CPR without a mirror to local",
       {.cols = 60, .rows = 20, .local_rows = 30, .local_cols = 100, .mirror = false},
       "\x1b[6n",
       "\x1b[6n",
       "",
       ""},
      {"CPR with the window size unknown to local",
       {.cols = 60, .rows = 20, .local_rows = 0},
       "\x1b[6n",
       "\x1b[6n",
       "",
       ""},
      {"DECRQM dropped", kPlain, "\x1b[?2004$p", "", "", ""},
      {"window ops dropped", kPlain, "\x1b[14t\x1b[22;0t\x1b[t", "", "", ""},
      {"kitty keyboard passes", kPlain, "\x1b[>1u", "\x1b[>1u", "\x1b[>1u", ""},
      {"scroll region stretched", kTall, "\x1b[1;24r", "\x1b[1;50r", "\x1b[1;24r", ""},
      {"scroll region inside", kTall, "\x1b[5;10r", "\x1b[5;10r", "\x1b[5;10r", ""},
      {"scroll region reset", kTall, "\x1b[r", "\x1b[r", "\x1b[r", ""},
      {"scroll region top only", kTall, "\x1b[3r", "\x1b[3;50r", "\x1b[3r", ""},
      {"scroll region top and ;", kTall, "\x1b[3;r", "\x1b[3;50r", "\x1b[3;r", ""},
      {"scroll region zero top", kTall, "\x1b[0;99r", "\x1b[1;50r", "\x1b[0;99r", ""},
      {"scroll region three params", kTall, "\x1b[1;2;30r", "\x1b[1;2;30r", "\x1b[1;2;30r", ""},
      {"scroll region same height",
       {.rows = 24, .local_rows = 24},
       "\x1b[1;24r",
       "\x1b[1;24r",
       "\x1b[1;24r",
       ""},
      {"colour query without palette", kPlain, "\x1b]11;?\x07", "", "", ""},
      {"colour query answered", kAgent, "\x1b]11;?\x07", "", "", "\x1b]11;rgb:1e1e/9090/ffff\x07"},
      {"fg query ST answered BEL", kAgent, "\x1b]10;?\x1b\\", "", "",
       "\x1b]10;rgb:eeee/eeee/eeee\x07"},
      {"OSC 4 query", kAgent, "\x1b]4;1;?;2;#ff0000\x07", "", "",
       "\x1b]4;1;rgb:abab/cdcd/efef\x07"},
      {"OSC 4 index as written", kAgent, "\x1b]4;02;?;300;?\x07", "", "",
       "\x1b]4;02;rgb:1313/a1a1/0e0e\x07\x1b]4;300;rgb:eeee/eeee/eeee\x07"},
      {"OSC 4 cube and grey", kAgent, "\x1b]4;196;?;244;?\x07", "", "",
       "\x1b]4;196;rgb:ffff/0000/0000\x07\x1b]4;244;rgb:8080/8080/8080\x07"},
      {"OSC 4 set only passes", kAgent, "\x1b]4;1;#ff0000\x07", "\x1b]4;1;#ff0000\x07",
       "\x1b]4;1;#ff0000\x07", ""},
      {"clipboard query dropped", kAgent, "\x1b]52;c;?\x07", "", "", ""},
      {"XTGETTCAP dropped", kPlain, "\x1bP+q544e\x1b\\", "", "", ""},
      {"DECRQSS dropped", kPlain, "\x1bP$qm\x1b\\", "", "", ""},
      {"other DCS both", kPlain, "\x1bPzz\x1b\\", "\x1bPzz\x1b\\", "\x1bPzz\x1b\\", ""},
      {"ESC inside string", kPlain, "\x1b]8;;a\x1bxb\x07", "\x1b]8;;a\x1bxb\x07",
       "\x1b]8;;a\x1bxb\x07", ""},
      // A tmux passthrough doubles every ESC of what it carries: only an ESC "\" that is not
      // the second half of such a pair ends it, and nothing inside it is routed on its own.
      {"tmux passthrough whole", kAgent,
       "\x1bPtmux;\x1b\x1b_Ga=T;AAAA\x1b\x1b\\\x1b\x1b[c\x1b\\after",
       "\x1bPtmux;\x1b\x1b_Ga=T;AAAA\x1b\x1b\\\x1b\x1b[c\x1b\\after",
       "\x1bPtmux;\x1b\x1b_Ga=T;AAAA\x1b\x1b\\\x1b\x1b[c\x1b\\after", ""},
      {"tmux passthrough BEL and query inside", kAgent,
       "\x1bPtmux;\x1b\x1b]11;?\x07\x1b\x1b[6n\x1b\\x",
       "\x1bPtmux;\x1b\x1b]11;?\x07\x1b\x1b[6n\x1b\\x",
       "\x1bPtmux;\x1b\x1b]11;?\x07\x1b\x1b[6n\x1b\\x", ""},
      {"tmux passthrough ESC pairs before the end", kPlain, "\x1bPtmux;a\x1b\x1b\x1b\x1b\x1b\\b",
       "\x1bPtmux;a\x1b\x1b\x1b\x1b\x1b\\b", "\x1bPtmux;a\x1b\x1b\x1b\x1b\x1b\\b", ""},
      {"other DCS still ends at the first ST", kPlain, "\x1bPtmu\x1b\\x", "\x1bPtmu\x1b\\x",
       "\x1bPtmu\x1b\\x", ""},
      {"mixed", kAgent,
       "a\x1b[6nb\x1b]0;t\x07"
       "c\x1b[18t",
       "abc",
       "ab\x1b]0;t\x07"
       "c",
       "\x1b[1;1R\x1b[8;40;120t"},
  };
  return c;
}

TEST(LocalOutputFilter, RoutesEverySequenceTheSameForEveryCut) {
  for (const Case& c : cases()) {
    for (const auto& cut : every_cut(c.input)) {
      LocalOutputFilter f = make(c.setup);
      FilterOutput all;
      for (std::string_view piece : cut) {
        const FilterOutput r = marked(f.filter(piece));
        all.local += r.local;
        all.app += r.app;
        all.answers += r.answers;
      }
      const std::string at = std::string(c.name) + " cut after " + std::to_string(cut[0].size());
      EXPECT_EQ(show(all.local), show(c.local)) << at;
      EXPECT_EQ(show(all.app), show(c.app)) << at;
      EXPECT_EQ(show(all.answers), show(c.answers)) << at;
      EXPECT_TRUE(f.pending().empty()) << at;
    }
  }
}

TEST(LocalOutputFilter, IncompleteSequenceWaitsWhole) {
  LocalOutputFilter f = make(kAgent);
  EXPECT_EQ(f.filter("ab\x1b["), (FilterOutput{"ab", "ab", "", {}}));
  EXPECT_EQ(f.pending(), "\x1b[");
  EXPECT_EQ(f.filter("6n"), (FilterOutput{"", "", "\x1b[1;1R", {}}));
  EXPECT_EQ(f.filter("\x1b"), (FilterOutput{}));
  EXPECT_EQ(f.filter("7"), (FilterOutput{"\x1b"
                                         "7",
                                         "\x1b"
                                         "7",
                                         "",
                                         {}}));
}

TEST(LocalOutputFilter, SizesAreReadAtEveryCall) {
  LocalOutputFilter f = make(kAgent);
  f.filter("\x1b[1");
  f.cols = 100;
  f.rows = 30;
  EXPECT_EQ(f.filter("8t").answers, "\x1b[8;30;100t");
}

TEST(LocalOutputFilter, UnterminatedStringIsReleasedAtTheCarryBound) {
  LocalOutputFilter f = make(kPlain);
  const std::string opener = "\x1b]0;";
  const std::string filler(8192, 'x');
  std::string local;
  std::string app;
  std::string fed = opener;
  FilterOutput r = f.filter(opener);
  while (fed.size() <= escape_scan::kMaxCarry) {
    EXPECT_TRUE(r.local.empty());
    r = f.filter(filler);
    fed += filler;
    EXPECT_LE(f.pending().size(), escape_scan::kMaxCarry);
  }
  // past the bound everything carried so far comes out as plain data, on both sides
  EXPECT_EQ(r.local.size(), fed.size());
  EXPECT_EQ(r.local, fed);
  EXPECT_EQ(r.app, fed);
  EXPECT_TRUE(f.pending().empty());
  EXPECT_EQ(f.filter("tail").local, "tail");
}

// A tmux passthrough stays open until its end at any length: past the carry bound its body is
// passed on as it comes, and what it carries past the bound (sequences for the terminal tmux
// runs in) is neither routed nor answered; what follows its end is filtered again.
TEST(LocalOutputFilter, ATmuxPassthroughPastTheCarryBoundStaysWhole) {
  std::string image;
  while (image.size() < 150 * 1024) image += "iVBORw0KGgoAAAANSUhEUgAA+/=";
  const std::string inside =
      "\x1b\x1b[?1004h\x1b\x1b[>c\x1b\x1b[c\x1b\x1b]11;?\x07\x1b\x1b]0;title\x07\x1b\x1b[6n";
  const std::string passthrough = "\x1bPtmux;\x1b\x1b_Ga=T,f=100;" + image + inside +
                                  image.substr(0, 50 * 1024) + "\x1b\x1b\\\x1b\x1b\x1b\\";
  ASSERT_GT(passthrough.size(), 200u * 1024);
  const std::string input = "a" + passthrough + "b\x1b[c\x1b[?1004hc";
  for (const auto* setup : {&kPlain, &kAgent, &kSmallPty}) {
    // Whole, in the reader's pieces, in pieces that cut ESC pairs, a byte at a time.
    for (const std::size_t piece :
         {input.size(), std::size_t{8192}, std::size_t{4093}, std::size_t{7}, std::size_t{3}}) {
      LocalOutputFilter f = make(*setup);
      FilterOutput all;
      for (std::size_t at = 0; at < input.size(); at += piece) {
        const FilterOutput r = f.filter(std::string_view(input).substr(at, piece));
        all.local += r.local;
        all.app += r.app;
        all.answers += r.answers;
        EXPECT_TRUE(r.cursor_requests.empty());
        EXPECT_LE(f.pending().size(), escape_scan::kMaxCarry);
      }
      const std::string at = "pieces of " + std::to_string(piece);
      const std::string shown = "a" + passthrough + "bc";
      // Compared whole, shown from where they differ: the strings are 200 KiB long.
      const auto differs_at = [&](const std::string& got) {
        return show(got.substr(
                        std::mismatch(got.begin(), got.end(), shown.begin(), shown.end()).first -
                        got.begin()))
            .substr(0, 80);
      };
      EXPECT_TRUE(all.local == shown) << at << ": local differs at " << differs_at(all.local);
      EXPECT_TRUE(all.app == shown) << at << ": app differs at " << differs_at(all.app);
      EXPECT_EQ(show(all.answers), show(kDa1)) << at;
      EXPECT_TRUE(f.pending().empty()) << at;
    }
  }
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string s;
  for (std::size_t k = 0; k < times; ++k) s += unit;
  return s;
}

// A sequence that arrives a byte at a time is looked at once, not again with every byte: the
// filter's cost follows the bytes, however they are cut, and the result is what the sequence
// gives whole (up to the carry bound, where both release it as data).
TEST(LocalOutputFilter, ACarriedSequenceIsLookedAtOnce) {
  const std::string text(16 * 1024, 'x');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"title ended by BEL", "\x1b]0;" + text +
                                 "\x07"
                                 "after"},
      {"string ended by ESC \\", "\x1bP" + text + "\x1b\\after"},
      {"ESCs inside a string", "\x1b]8;;" + repeated("a\x1b", 8 * 1024) + "\x1b\\after"},
      {"tmux passthrough of doubled ESCs",
       "\x1bPtmux;" + repeated("\x1b\x1b\\", 4 * 1024) + "\x1b\\after"},
      {"control sequence", "\x1b[" + repeated("1;", 8 * 1024) + "mafter"},
      {"string past the carry bound", "\x1b]0;" + std::string(escape_scan::kMaxCarry + 9, 'y')},
      {"control sequence past the bound", "\x1b[" + std::string(escape_scan::kMaxCarry + 9, '0')},
  };
  for (const auto& [name, input] : cases) {
    for (const auto* setup : {&kPlain, &kAgent}) {
      LocalOutputFilter whole = make(*setup);
      const FilterOutput all = whole.filter(input);
      LocalOutputFilter cut = make(*setup);
      FilterOutput pieces;
      for (std::size_t at = 0; at < input.size(); ++at) {
        const FilterOutput o = cut.filter(std::string_view(input).substr(at, 1));
        pieces.local += o.local;
        pieces.app += o.app;
        pieces.answers += o.answers;
      }
      EXPECT_EQ(pieces, all) << name;
      EXPECT_EQ(cut.pending(), whole.pending()) << name;
      EXPECT_LE(cut.looked_at(), 2 * input.size()) << name;
    }
  }
}

TEST(LocalOutputFilter, ColourResolution) {
  PaletteState p = palette::builtin_palette(palette::ColorSet::Light);
  p.default_fg = TerminalColor::rgb(1, 2, 3);
  p.ansi[3] = TerminalColor::indexed(9);  // follows the table to entry 9
  p.ansi[4] = TerminalColor::indexed(4);  // refers to itself: the built-in entry
  p.ansi[5] = TerminalColor::indexed(6);
  p.ansi[6] = TerminalColor::indexed(5);  // a loop: cut off at depth 9
  using Rgb = TerminalColor::Rgb;
  EXPECT_EQ(resolve_color_rgb(TerminalColor::default_color(), p), (Rgb{1, 2, 3}));
  EXPECT_EQ(resolve_color_rgb(TerminalColor::indexed(3), p), (Rgb{231, 72, 86}));
  EXPECT_EQ(resolve_color_rgb(TerminalColor::indexed(4), p), (Rgb{0, 55, 218}));
  EXPECT_EQ(resolve_color_rgb(TerminalColor::indexed(5), p), (Rgb{238, 238, 238}));
  EXPECT_EQ(resolve_color_rgb(TerminalColor::indexed(16), p), (Rgb{0, 0, 0}));
  EXPECT_EQ(resolve_color_rgb(TerminalColor::indexed(231), p), (Rgb{255, 255, 255}));
  EXPECT_EQ(resolve_color_rgb(TerminalColor::indexed(232), p), (Rgb{8, 8, 8}));
  p.default_fg = TerminalColor::default_color();
  EXPECT_EQ(osc_color_reply("11", TerminalColor::default_color(), p),
            "\x1b]11;rgb:eeee/eeee/eeee\x07");
}

TEST(LocalOutputFilter, ParameterHelpers) {
  EXPECT_EQ(parse_u16_param("+12"), 12);
  EXPECT_EQ(parse_u16_param("65535"), 65535);
  for (const char* bad : {"", "+", "-1", "65536", "1a", " 1"}) {
    EXPECT_EQ(parse_u16_param(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_digits_u16("+12"), std::nullopt);
  EXPECT_TRUE(is_alt_screen_mode_sequence("\x1b[?25;1047h"));
  EXPECT_FALSE(is_alt_screen_mode_sequence("\x1b[?10490h"));
  EXPECT_FALSE(is_alt_screen_mode_sequence("\x1b[1049h"));
  EXPECT_EQ(strip_focus_mode("\x1b[?1004;;1004l"), "\x1b[?l");
  EXPECT_EQ(strip_focus_mode("\x1b[?1004h"), std::nullopt);
  EXPECT_EQ(strip_focus_mode("\x1b[1004h"), std::nullopt);
}

}  // namespace
}  // namespace velomink::relay::local::output_filter
