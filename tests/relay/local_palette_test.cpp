// The terminal palette: the terminal's OSC answers parsed, COLORFGBG and the theme variable,
// the choice between them, and the query itself against a scripted terminal on a real PTY.
#include "relay/local/palette.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace velomink::relay::local::palette {
namespace {

using namespace std::chrono_literals;
using C = TerminalColor;

TEST(Palette, ParseRgbSpec) {
  // A channel takes one to four hex digits in either case and is scaled from its own full range to
  // 0..255, not cut or padded. A lone 8 is 8 of 15, which gives 8 * 255 / 15 = 136, while 8080
  // gives 128. Exactly three channels must follow the prefix, so a missing, extra, empty or
  // five-digit one fails the whole text.
  const std::vector<std::pair<std::string, std::optional<C>>> cases = {
      {"rgb:ffff/0000/8080", C::rgb(255, 0, 128)},
      {"rgb:f/0/8", C::rgb(255, 0, 136)},
      {"rgb:1e/A0/fF", C::rgb(30, 160, 255)},
      {"rgb:abc/123/fff", C::rgb(0xab, 0x12, 0xff)},
      {"rgb:1e1e/1e1e/1e1e", C::rgb(30, 30, 30)},
      {"rgb:ff/ff", std::nullopt},
      {"rgb:ff/ff/ff/ff", std::nullopt},
      {"rgb:ff/ff/", std::nullopt},
      {"rgb:fffff/0/0", std::nullopt},
      {"rgb:g/0/0", std::nullopt},
      {"#ff0000", std::nullopt},
      {"rgba:f/f/f/f", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rgb_spec(text), want) << text;
}

TEST(Palette, SplitStringSequences) {
  // Plain text and the CSI sequence are dropped, and so is the last string, which is never
  // terminated. The ESC inside the third string is followed by q rather than a backslash, so that
  // string runs on to its BEL.
  const auto seqs =
      split_string_sequences("a\x1b]1;x\x07\x1b[A\x1bPq\x1b\\\x1b_z\x1bq\x07\x1b^open");
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0], "\x1b]1;x\x07");
  EXPECT_EQ(seqs[1], "\x1bPq\x1b\\");
  EXPECT_EQ(seqs[2], "\x1b_z\x1bq\x07");
}

TEST(Palette, ParseReplies) {
  // Colours that the replies leave out come from the built-in Light palette, so each expected
  // state starts as a copy of it.
  PaletteState start = builtin_palette(ColorSet::Light);

  // only the background answered
  PaletteState bg = start;
  bg.default_bg = C::rgb(30, 30, 30);
  EXPECT_EQ(parse_palette_replies("\x1b]11;rgb:1e1e/1e1e/1e1e\x1b\\"), bg);

  // all three defaults and OSC 4 with several pairs in one answer
  PaletteState full = start;
  // Every channel differs, so a swap between foreground, background and cursor, or between
  // channels, shows up.
  full.default_fg = C::rgb(1, 2, 3);
  full.default_bg = C::rgb(4, 5, 6);
  full.cursor = C::rgb(7, 8, 9);
  full.ansi[0] = C::rgb(0x10, 0x20, 0x30);
  full.ansi[15] = C::rgb(0xff, 0xff, 0xff);
  EXPECT_EQ(parse_palette_replies("\x1b]10;rgb:01/02/03\x07\x1b]11;rgb:04/05/06\x07"
                                  "\x1b]12;rgb:07/08/09\x07"
                                  "\x1b]4;0;rgb:10/20/30;15;rgb:f/f/f\x07"),
            full);

  // nothing usable
  for (const char* none :
       {"", "garbage", "\x1b]4;16;rgb:1/1/1\x07", "\x1b]4;1;#ff0000\x07", "\x1b]4;x1;rgb:1/1/1\x07",
        "\x1b]13;rgb:1/1/1\x07", "\x1b]11;rgb:1/1/1", "\x1bP11;rgb:1/1/1\x07"}) {
    // In turn: no sequence at all, an index past the 16 entries, a colour not in rgb form, an
    // index that is no number, an OSC number other than 4, 10, 11 or 12, a string without its
    // terminator, and a DCS in place of an OSC. The result is then nullopt, not an unchanged Light
    // palette.
    EXPECT_EQ(parse_palette_replies(none), std::nullopt) << none;
  }
}

TEST(Palette, ColorFgBgAndTheme) {
  const auto fgbg = [](std::string_view v) -> std::optional<std::pair<C, C>> {
    auto r = colorfgbg_colors(v);
    if (!r) return std::nullopt;
    return std::pair{r->fg, r->bg};
  };
  EXPECT_EQ(fgbg("15;0"), std::pair(C::rgb(242, 242, 242), C::rgb(12, 12, 12)));
  // The last two numeric fields count, so the word in the middle is skipped. In the same way
  // 1;2;244 takes its foreground from 2, not from 1.
  EXPECT_EQ(fgbg("7;default;0"), std::pair(C::rgb(204, 204, 204), C::rgb(12, 12, 12)));
  // An index above 255 has no RGB value to look up and stays an indexed colour.
  EXPECT_EQ(fgbg("12;300"), std::pair(C::rgb(59, 120, 255), C::indexed(300)));
  // A plus sign and a colon as separator are accepted. 16 and 231 are the black and white corners
  // of the 6x6x6 colour cube.
  EXPECT_EQ(fgbg("+16:231"), std::pair(C::rgb(0, 0, 0), C::rgb(255, 255, 255)));
  // 244 lies on the grey ramp: 8 + 10 * (244 - 232) = 128.
  EXPECT_EQ(fgbg("1;2;244"), std::pair(C::rgb(19, 161, 14), C::rgb(128, 128, 128)));
  EXPECT_EQ(fgbg("7"), std::nullopt);
  EXPECT_EQ(fgbg("7;70000"), std::nullopt);
  EXPECT_EQ(fgbg(""), std::nullopt);

  EXPECT_EQ(theme_from_env("  Dark \t"), ColorSet::Dark);
  EXPECT_EQ(theme_from_env("LIGHT"), ColorSet::Light);
  EXPECT_EQ(theme_from_env("solarized"), std::nullopt);
  EXPECT_EQ(theme_from_env(std::nullopt), std::nullopt);
}

TEST(Palette, ChoiceOrder) {
  // Light with a dark background equals neither built-in palette, so the expectations can tell
  // which source was chosen.
  PaletteState reported = builtin_palette(ColorSet::Light);
  reported.default_bg = C::rgb(30, 30, 30);
  const FgBg fgbg{C::rgb(1, 1, 1), C::rgb(2, 2, 2)};

  // The sources are dropped one at a time from here on, which pins the order: theme variable,
  // terminal's answer, COLORFGBG, then built-in Light.
  EXPECT_EQ(choose_palette(ColorSet::Dark, reported, fgbg), builtin_palette(ColorSet::Dark));
  EXPECT_EQ(choose_palette(std::nullopt, reported, fgbg), reported);
  PaletteState from_env = builtin_palette(ColorSet::Light);
  from_env.default_fg = C::rgb(1, 1, 1);
  // COLORFGBG carries no cursor colour, so the cursor takes the foreground.
  from_env.cursor = C::rgb(1, 1, 1);
  from_env.default_bg = C::rgb(2, 2, 2);
  EXPECT_EQ(choose_palette(std::nullopt, std::nullopt, fgbg), from_env);
  EXPECT_EQ(choose_palette(std::nullopt, std::nullopt, std::nullopt),
            builtin_palette(ColorSet::Light));

  // Both values hold Dark as the chosen palette, yet no expected result is Dark: the child's
  // answer comes from what the terminal reported, and without a report it depends on the tool
  // name.
  const LocalTerminalPalette answered{builtin_palette(ColorSet::Dark), reported};
  const LocalTerminalPalette silent{builtin_palette(ColorSet::Dark), std::nullopt};
  EXPECT_EQ(child_color_query_palette(answered, "shell"), reported);
  EXPECT_EQ(child_color_query_palette(silent, "codex"), builtin_palette(ColorSet::Light));
  EXPECT_EQ(child_color_query_palette(silent, "opencode"), std::nullopt);
}

TEST(Palette, QueryBlock) {
  // 3 default-colour queries of 7 bytes, 10 one-digit and 6 two-digit OSC 4 queries
  const std::string q = palette_query_bytes();
  // An OSC 4 query has 8 bytes with a one-digit index and 9 with a two-digit one: 10 * 8 = 80 and
  // 6 * 9 = 54, so 155 bytes in all.
  EXPECT_EQ(q.size(), 21u + 80u + 54u);
  EXPECT_TRUE(q.starts_with("\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07\x1b]4;0;?\x07"));
  EXPECT_TRUE(q.ends_with("\x1b]4;15;?\x07"));
}

// A terminal on the master side of a PTY: reads the query, then answers with `reply`.
class ScriptedTerminal {
 public:
  ScriptedTerminal() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // In the default line mode the slave would echo the reply back to the master and hold input
    // until a newline, which these replies never contain.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~ScriptedTerminal() {
    // The thread uses the master descriptor and this object's members, so it has to end before
    // either goes away.
    if (answerer_.joinable()) answerer_.join();
    ::close(master_);
    ::close(slave_);
  }
  // Start this before the palette is queried, since the querying call blocks the test's own
  // thread. The thread ends once a whole query has arrived or a read fails, and both the
  // destructor and query() wait for that.
  void answer_with(std::string reply) {
    answerer_ = std::thread([this, reply = std::move(reply)] {
      std::string got;
      char buf[256];
      // One read may return only part of the query, so pieces are gathered until its full length
      // is there.
      while (got.size() < palette_query_bytes().size()) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
      }
      query_ = got;
      // An empty reply plays a silent terminal: the query is still read and recorded, but nothing
      // goes back.
      if (!reply.empty()) (void)!::write(master_, reply.data(), reply.size());
    });
  }
  [[nodiscard]] int slave() const { return slave_; }
  std::string query() {
    // The join makes the thread's write to query_ visible here without a lock. Later calls find
    // nothing to join and return the same text.
    if (answerer_.joinable()) answerer_.join();
    return query_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::thread answerer_;
  std::string query_;
};

PaletteIo io_for(int fd, std::map<std::string, std::string> env) {
  PaletteIo io;
  io.input_fd = fd;
  io.output_fd = fd;
  // Lookups see only the given map, so variables set on the machine running the test cannot change
  // the outcome.
  io.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return io;
}

TEST(Palette, AnsweringTerminalIsReported) {
  ScriptedTerminal term;
  term.answer_with("\x1b]11;rgb:1e1e/1e1e/1e1e\x07\x1b]4;1;rgb:ff/00/00\x07");
  // Taken before the query so that the last expectation can show the descriptor's status flags are
  // the same afterwards.
  const int flags = ::fcntl(term.slave(), F_GETFL);
  const LocalTerminalPalette p = local_terminal_palette(io_for(term.slave(), {}));
  EXPECT_EQ(term.query(), palette_query_bytes());
  ASSERT_TRUE(p.reported.has_value());
  EXPECT_EQ(p.reported->default_bg, C::rgb(30, 30, 30));
  EXPECT_EQ(p.reported->ansi[1], C::rgb(255, 0, 0));
  EXPECT_EQ(p.palette, *p.reported);
  EXPECT_EQ(::fcntl(term.slave(), F_GETFL), flags);
}

TEST(Palette, ThemeWinsOverAnAnsweringTerminal) {
  ScriptedTerminal term;
  term.answer_with("\x1b]11;rgb:1e1e/1e1e/1e1e\x07");
  const LocalTerminalPalette p =
      local_terminal_palette(io_for(term.slave(), {{"VELOMINK_TERMINAL_THEME", " Dark "}}));
  // The terminal is asked even when the theme decides, and its answer is kept beside the chosen
  // palette.
  EXPECT_TRUE(p.reported.has_value());
  EXPECT_EQ(p.palette, builtin_palette(ColorSet::Dark));
}

TEST(Palette, SilentTerminalFallsBackToColorFgBg) {
  ScriptedTerminal term;
  term.answer_with("");
  PaletteIo io = io_for(term.slave(), {{"COLORFGBG", "15;0"}});
  io.total_wait = 60ms;  // the bound itself, shortened
  const auto start = std::chrono::steady_clock::now();
  const LocalTerminalPalette p = local_terminal_palette(io);
  // Only the lower limit is checked, as a busy machine may take longer. The start is read before
  // the call, so the full wait lies inside the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_FALSE(p.reported.has_value());
  EXPECT_EQ(p.palette.default_fg, C::rgb(242, 242, 242));
  EXPECT_EQ(p.palette.default_bg, C::rgb(12, 12, 12));
  EXPECT_EQ(p.palette.cursor, C::rgb(242, 242, 242));
}

TEST(Palette, NoTerminalIsNotAsked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PaletteIo io = io_for(fds[0], {});
  // Neither end of a pipe is a terminal, and separate ends let the test look for stray query bytes
  // afterwards.
  io.output_fd = fds[1];
  const LocalTerminalPalette p = local_terminal_palette(io);
  EXPECT_FALSE(p.reported.has_value());
  EXPECT_EQ(p.palette, builtin_palette(ColorSet::Light));
  ::close(fds[1]);
  char c;
  // With the write end closed, an empty pipe reads as end of file, 0. A written query would give
  // 1, and an open write end would make this read block.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // nothing was written
  ::close(fds[0]);

  // Both descriptors in io are closed by now, so this palette cannot come from asking a terminal,
  // though it is still given as reported.
  io.gui_pipe_mode = true;
  const LocalTerminalPalette gui = local_terminal_palette(io);
  EXPECT_EQ(gui.palette, builtin_palette(ColorSet::GuiPipe));
  EXPECT_EQ(gui.reported, builtin_palette(ColorSet::GuiPipe));
}

}  // namespace
}  // namespace velomink::relay::local::palette
