// Select graphic rendition, including the extended-colour forms and where a broken one stops.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

constexpr std::uint8_t kBold = text_mode::bold;
constexpr std::uint8_t kDim = text_mode::dim;
constexpr std::uint8_t kItalic = text_mode::italic;
constexpr std::uint8_t kUnderline = text_mode::underline;
constexpr std::uint8_t kInverse = text_mode::inverse;

Attrs fg(Color c, std::uint8_t mode = 0) {
  return {c, {}, mode};
}
Attrs bg(Color c, std::uint8_t mode = 0) {
  return {{}, c, mode};
}
Attrs modes(std::uint8_t mode) {
  return {{}, {}, mode};
}

TEST(ScreenSgr, Table) {
  const struct {
    const char* input;
    Attrs expected;
  } cases[] = {
      {"\x1b[1m", modes(kBold)},
      {"\x1b[1;2m", modes(kDim)},
      {"\x1b[2;1m", modes(kBold)},
      {"\x1b[1;2;22m", {}},
      {"\x1b[3;4;7m", modes(kItalic | kUnderline | kInverse)},
      {"\x1b[1;3;4;7;23;24;27m", modes(kBold)},
      {"\x1b[1;31m\x1b[m", {}},
      {"\x1b[1;31m\x1b[0m", {}},
      {"\x1b[1;31;0;32m", fg(Color::indexed(2))},
      {"\x1b[31m", fg(Color::indexed(1))},
      {"\x1b[37m", fg(Color::indexed(7))},
      {"\x1b[90m", fg(Color::indexed(8))},
      {"\x1b[97m", fg(Color::indexed(15))},
      {"\x1b[40m", bg(Color::indexed(0))},
      {"\x1b[100m", bg(Color::indexed(8))},
      {"\x1b[107m", bg(Color::indexed(15))},
      {"\x1b[31;44;39m", bg(Color::indexed(4))},
      {"\x1b[31;44;49m", fg(Color::indexed(1))},
      {"\x1b[38;5;200m", fg(Color::indexed(200))},
      {"\x1b[48;5;0m", bg(Color::indexed(0))},
      {"\x1b[38;2;10;20;30m", fg(Color::rgb(10, 20, 30))},
      {"\x1b[48;2;255;0;255;1m", bg(Color::rgb(255, 0, 255), kBold)},
      {"\x1b[38;5;;1m", fg(Color::indexed(0), kBold)},
      {"\x1b[38:5:200m", fg(Color::indexed(200))},
      {"\x1b[48:2:1:2:3m", bg(Color::rgb(1, 2, 3))},
      {"\x1b[38:2:1:2:3;1m", fg(Color::rgb(1, 2, 3), kBold)},
      // Broken `;` forms end the whole sequence; earlier groups keep their effect.
      {"\x1b[38;5;300;1m", {}},
      {"\x1b[4;38;5;300;1m", modes(kUnderline)},
      {"\x1b[4;38;2;1;256;3;1m", modes(kUnderline)},
      {"\x1b[4;38;3;1;1m", modes(kUnderline)},
      {"\x1b[4;38;5:1;1m", modes(kUnderline)},
      {"\x1b[4;38:1;5;1m", modes(kUnderline | kBold)},
      {"\x1b[4;38;5m", modes(kUnderline)},
      {"\x1b[4;48;2;1;2m", modes(kUnderline)},
      {"\x1b[4;38;5;1:2;1m", modes(kUnderline)},
      // `:` forms: a value above 255 ends the sequence, other shapes are skipped.
      {"\x1b[4;38:5:300;1m", modes(kUnderline)},
      {"\x1b[38:2::1:2:3;1m", modes(kBold)},
      {"\x1b[38:5;1m", modes(kBold)},
      {"\x1b[4:3;1m", modes(kBold)},
      {"\x1b[38:3:1;1m", modes(kBold)},
      // Not supported: no effect, the rest goes on.
      {"\x1b[5;8;9;21;53;1m", modes(kBold)},
      {"\x1b[999;1m", modes(kBold)},
      {"\x1b[65535;1m", modes(kBold)},
      {"\x1b[4294967327;1m", modes(kBold)},  // 2^32 + 31 saturates, no colour
      {"\x1b[108;1m", modes(kBold)},
      // Empty fields are 0 (a reset).
      {"\x1b[;4m", modes(kUnderline)},
      {"\x1b[4;m", {}},
      {"\x1b[4;;7m", modes(kInverse)},
      // Only the first 32 values are kept: the rest is never seen, and a colour cut by the
      // limit is broken.
      {"\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;4;1m",
       modes(kUnderline)},
      {"\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;4;38;5;9m",
       modes(kUnderline)},
      {"\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;4;38;5;9m",
       fg(Color::indexed(9), kUnderline)},
  };
  // Whole, each sequence is read in place from its text; one byte per feed it goes through the
  // parser's state machine and its parameter list. Both must agree.
  for (const auto& c : cases) {
    const std::string input(c.input);
    Term whole(4, 1);
    whole.feed(input);
    EXPECT_EQ(whole.scr().attrs(), c.expected) << ::testing::PrintToString(input);
    Term split(4, 1);
    for (const char ch : input) split.feed(std::string_view(&ch, 1));
    EXPECT_EQ(split.scr().attrs(), c.expected)
        << "byte by byte: " << ::testing::PrintToString(input);
  }
}

TEST(ScreenSgr, AppliesOnTopOfTheCurrentAttributes) {
  Term t(4, 1);
  t.feed("\x1b[1m\x1b[31m\x1b[44m\x1b[4m");
  EXPECT_EQ(t.scr().attrs(), (Attrs{Color::indexed(1), Color::indexed(4), kBold | kUnderline}));
  t.feed("\x1b[38;5;300m");  // broken: nothing changes
  EXPECT_EQ(t.scr().attrs(), (Attrs{Color::indexed(1), Color::indexed(4), kBold | kUnderline}));
}

TEST(ScreenSgr, ParameterSplitAcrossFeeds) {
  Term t(4, 1);
  t.feed("\x1b[3").feed("1m");
  EXPECT_EQ(t.scr().attrs(), fg(Color::indexed(1)));
}

}  // namespace
}  // namespace velomink::termplane
