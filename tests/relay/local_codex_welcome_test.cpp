// The codex welcome card: recognised only where a visible line begins, held until complete,
// redrawn one column narrower than the PTY whatever width it was drawn for; everything else
// passes byte for byte.
#include "relay/local/codex_welcome.hpp"

#include <gtest/gtest.h>

#include "local_split_support.hpp"

namespace velomink::relay::local::output_filter {
namespace {

using testing::every_cut;
using testing::show;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kH = "\xE2\x94\x80";  // ─
const std::string kV = "\xE2\x94\x82";  // │

// The card as codex draws it `w` columns wide: dim borders, one title line with colour, a line
// with a wide character and a cursor motion that must not survive.
std::string card(int w) {
  const auto content = [&](std::string_view text, int cols) {
    return kV + std::string(text) + std::string(static_cast<std::size_t>(w - 2 - cols), ' ') + kV +
           "\r\n";
  };
  return "\x1b[2m\xE2\x95\xAD" + repeat(kH, w - 2) + "\xE2\x95\xAE\x1b[0m\r\n" +
         content(" >_ \x1b[1mOpenAI Codex\x1b[0m", 16) + content(" dir: ~/\xE7\x95\x8C\x1b[K", 10) +
         "\x1b[2m\xE2\x95\xB0" + repeat(kH, w - 2) + "\xE2\x95\xAF\x1b[0m\r\n";
}

// The same card redrawn at width 40: 39 columns, content cut or padded to 38. The colour
// before the top corner was passed on before the card began; the redraw starts in column 1.
std::string redrawn40() {
  const std::string side = "\x1b[0m\x1b[2m" + kV + "\x1b[0m\r\n";
  return "\x1b[2m\r\xE2\x95\xAD" + repeat(kH, 37) + "\xE2\x95\xAE\x1b[0m\r\n" + kV +
         " >_ \x1b[1mOpenAI Codex\x1b[0m" + std::string(21, ' ') + side + kV +
         " dir: ~/\xE7\x95\x8C" + std::string(27, ' ') + side + "\x1b[2m\xE2\x95\xB0" +
         repeat(kH, 37) + "\xE2\x95\xAF\x1b[0m\r\n";
}

std::string run(std::string_view input, std::uint16_t width, std::size_t cut = std::string::npos) {
  CodexWelcomeNormalizer n(true);
  if (cut == std::string::npos) cut = input.size();
  std::string out = n.filter(input.substr(0, cut), width);
  out += n.filter(input.substr(cut), width);
  out += n.take_held();
  return out;
}

TEST(CodexWelcomeNormalizer, RedrawsTheCardAtPtyWidthForEveryCut) {
  for (int drawn : {60, 30}) {
    const std::string input = "booting\r\n" + card(drawn) + "ready> ";
    const std::string expected = "booting\r\n" + redrawn40() + "ready> ";
    for (const auto& cut : every_cut(input)) {
      CodexWelcomeNormalizer n(true);
      std::string out;
      for (std::string_view piece : cut) out += n.filter(piece, 40);
      ASSERT_EQ(show(out), show(expected)) << "drawn " << drawn << " cut after " << cut[0].size();
      EXPECT_EQ(n.take_card_count(), 1u);
      EXPECT_EQ(n.take_held(), "");
    }
  }
}

TEST(CodexWelcomeNormalizer, PassesOtherOutputUnchanged) {
  const std::vector<std::string> inputs = {
      "plain output\r\nwith lines\r\n",
      card(50),                             // output that begins with the corner: no card
      "x\n" + std::string("x") + card(50),  // corner after visible text on its line
      "\x1b[2;1H" + card(50),               // a cursor move that is not home
      "\n\xE2\x95\xAD box \xE2\x95\xAE\n\xE2\x95\xB0\xE2\x95\xAF\n",  // no "OpenAI Codex"
      "\n\xE2\x95\xAD\xE2\x95",                // an unfinished corner, released at the end
      "\xE2\x95\xAE\xE2\x95\xE2\x95\xAD\xE2",  // near misses
  };
  for (const std::string& in : inputs) {
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      ASSERT_EQ(show(run(in, 40, cut)), show(in)) << "cut after " << cut;
    }
  }
  CodexWelcomeNormalizer n(true);
  n.filter("\n\xE2\x95\xAD box \xE2\x95\xAE\n\xE2\x95\xB0\xE2\x95\xAF\n", 40);
  EXPECT_EQ(n.card_count(), 0u);
}

TEST(CodexWelcomeNormalizer, CardStartsOnlyAtTheStartOfAVisibleLine) {
  struct Case {
    std::string prefix;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"", false},           {"\x1b[H", true},       {"\x1b[1;1H\x1b[31m", true}, {"\x1b[;f", true},
      {"\x1b[2;1H", false},  {"\x1b[1;1;1H", false}, {"\x1b[2;1H\x1b[H", true},   {"\r\n", true},
      {"\n\x1b[0m\r", true}, {"\nx", false},
  };
  for (const Case& c : cases) {
    CodexWelcomeNormalizer n(true);
    const std::string in = c.prefix + "\xE2\x95\xAD" + "abc";
    const std::string out = n.filter(in, 40);
    EXPECT_EQ(out.size() < in.size(), c.starts) << show(c.prefix);
  }
}

// The decision is made on the line as it stands when the corner arrives, however the line got
// there: a sequence completed by a later piece hides its bytes, one still open shows its ESC,
// a character cut off by a piece's end is no text until it completes, and bytes past the
// 4,096 the line keeps are never looked at.
TEST(CodexWelcomeNormalizer, CardStartIsDecidedOnTheLineAsItStandsForEveryCut) {
  struct Case {
    std::string prefix;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"\n\x1b]0;title\x07", true},
      {"\n\x1b]0;title\x1b\\", true},
      {"\n\x1b]0;title", false},
      {"\n\x1b]0;title\x1b", false},
      {"\n\x1b[", false},
      {"\n\x1b[31", false},
      {"\n\x1b]0;\x1b]0;\x07\x1b[m", true},
      {"\n\xE2\x94", true},
      {"\n\xE2\x94\x82", false},
      {"\x1b[5;5H\x1b]0;t\x07\x1b[1;1f\xFF\xFF\xFF\xFF", true},
      {"\x1b[1;1f\x1b]0;t\x07\x1b[3H", false},
      {"\n" + repeat("\x1b[0m", 1024), true},
      {"\n" + repeat("\x1b[0m", 1023) + "\x1b]0;\x07", false},  // its end is past the 4,096
  };
  for (const Case& c : cases) {
    const std::string in = c.prefix + "\xE2\x95\xAD" + "abc";
    for (const auto& cut : every_cut(in)) {
      CodexWelcomeNormalizer n(true);
      std::string out;
      for (std::string_view piece : cut) out += n.filter(piece, 40);
      ASSERT_EQ(out.size() < in.size(), c.starts)
          << show(c.prefix) << " cut after " << cut[0].size();
      ASSERT_EQ(out + n.take_held(), in) << show(c.prefix);
    }
  }
}

// Output built to make a normaliser that rescans its line slow: thousands of corners after a
// line of unterminated string openers, and a card whose content line is such openers. Both
// come out as before, however the output is cut.
TEST(CodexWelcomeNormalizer, HostileOutputComesOutUnchangedInEveryPieceSize) {
  const std::string corners = "\n" + repeat("\x1b]", 2048) + repeat("\xE2\x95\xAD", 20000);
  const std::string card_in =
      "\n\xE2\x95\xAD\n" + kV + repeat("\x1b]", 16000) + "OpenAI Codex\n\xE2\x95\xB0\xE2\x95\xAF\n";
  // width 8: six columns inside; each opener's ESC reads as a character of no width and its
  // "]" takes a column, so the content is the side, five openers and one more ESC.
  const std::string card_out = "\n\r\xE2\x95\xAD" + repeat(kH, 5) + "\xE2\x95\xAE\x1b[0m\n" + kV +
                               repeat("\x1b]", 5) + "\x1b\x1b[0m\x1b[2m" + kV + "\x1b[0m\n" +
                               "\xE2\x95\xB0" + repeat(kH, 5) + "\xE2\x95\xAF\x1b[0m\n";
  struct Case {
    const std::string& in;
    const std::string& out;
    std::uint64_t cards;
  };
  for (const Case& c : {Case{corners, corners, 0}, Case{card_in, card_out, 1}}) {
    for (std::size_t piece :
         {c.in.size(), std::size_t{8192}, std::size_t{4097}, std::size_t{7}, std::size_t{1}}) {
      CodexWelcomeNormalizer n(true);
      std::string out;
      for (std::size_t pos = 0; pos < c.in.size(); pos += piece)
        out += n.filter(std::string_view(c.in).substr(pos, piece), 8);
      out += n.take_held();
      ASSERT_EQ(out, c.out) << "pieces of " << piece;
      EXPECT_EQ(n.card_count(), c.cards);
    }
  }
}

TEST(CodexWelcomeNormalizer, NarrowPtyKeepsTheCardButCountsIt) {
  CodexWelcomeNormalizer n(true);
  const std::string in = "\n" + card(50);
  EXPECT_EQ(n.filter(in, 3), in);
  EXPECT_EQ(n.take_card_count(), 1u);
}

TEST(CodexWelcomeNormalizer, WideCharacterThatWouldCrossTheEdgeIsLeftOut) {
  // width 8: six content columns; "ab界界" needs seven
  const std::string in = "\n\xE2\x95\xAD\xE2\x95\xAE\n" + kV +
                         "ab\xE7\x95\x8C\xE7\x95\x8C OpenAI Codex" + kV +
                         "\n\xE2\x95\xB0\xE2\x95\xAF\n";
  const std::string out = CodexWelcomeNormalizer(true).filter(in, 8);
  const std::string line = kV + "ab\xE7\x95\x8C" + " " + "\x1b[0m\x1b[2m" + kV + "\x1b[0m\n";
  EXPECT_NE(out.find(line), std::string::npos) << show(out);
}

TEST(CodexWelcomeNormalizer, NeverCompletedCardIsGivenUpUnchanged) {
  CodexWelcomeNormalizer n(true);
  const std::string body(40000, 'y');
  const std::string in = "\n\xE2\x95\xAD" + body;
  std::string out = n.filter(in.substr(0, 20000), 80);
  EXPECT_EQ(out, "\n");
  out += n.filter(in.substr(20000), 80);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_EQ(out, in);
  EXPECT_EQ(n.take_held(), "");
  // after giving up, output passes straight through again
  EXPECT_EQ(n.filter("z", 80), "z");
}

TEST(CodexWelcomeNormalizer, CardWithoutItsEndIsGivenUpAfterHalfASecond) {
  using Clock = CodexWelcomeNormalizer::Clock;
  const Clock::time_point t0{};
  const std::string top = "\xE2\x95\xAD table top without bottom\r\n";
  struct Case {
    const char* name;
    std::string first;  // at t0: opens the hold
    std::string more;   // at t0 + 300 ms, still held
  };
  const std::vector<Case> cases = {
      {"card", "\n" + top, "row\r\n"},
      {"corner cut in the middle", "\n\xE2\x95", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodexWelcomeNormalizer n(true);
    std::string out = n.filter(c.first, 80, t0);
    ASSERT_EQ(out, "\n");
    ASSERT_EQ(n.give_up_at(), t0 + CodexWelcomeNormalizer::kHoldLimit);
    out += n.filter(c.more, 80, t0 + std::chrono::milliseconds(300));
    EXPECT_EQ(out, "\n");
    EXPECT_EQ(n.take_expired(t0 + std::chrono::milliseconds(499)), "");
    // Given up as it came, and what follows passes at once.
    out += n.take_expired(t0 + std::chrono::milliseconds(500));
    EXPECT_EQ(out, c.first + c.more);
    EXPECT_EQ(n.give_up_at(), std::nullopt);
    EXPECT_EQ(n.filter("after\r\n", 80, t0 + std::chrono::seconds(1)), "after\r\n");
  }
  // A read that comes after the time is up gives the hold up before its own bytes.
  CodexWelcomeNormalizer n(true);
  std::string out = n.filter("\n" + top, 80, t0);
  out += n.filter("late\r\n", 80, t0 + std::chrono::seconds(2));
  EXPECT_EQ(out, "\n" + top + "late\r\n");
  // A card completed in time is still redrawn.
  CodexWelcomeNormalizer whole(true);
  const std::string in = "booting\r\n" + card(60) + "ready> ";
  std::string redrawn = whole.filter(in.substr(0, 20), 40, t0);
  redrawn += whole.filter(in.substr(20), 40, t0 + std::chrono::milliseconds(400));
  EXPECT_EQ(whole.card_count(), 1u);
  EXPECT_EQ(show(redrawn), show("booting\r\n" + redrawn40() + "ready> "));
}

TEST(CodexWelcomeNormalizer, DisabledCopies) {
  CodexWelcomeNormalizer n(false);
  const std::string in = "\n" + card(50);
  EXPECT_EQ(n.filter(in, 40), in);
  EXPECT_EQ(n.card_count(), 0u);
}

TEST(CodexWelcomeNormalizer, HelperFunctions) {
  EXPECT_EQ(visible_line_text("\x1b[1ma\r\xff\xE2\x94\x82\x1b]0;t\x07"
                              "b\x1b"),
            "a\xE2\x94\x82"
            "b\x1b");
  EXPECT_EQ(decode_first_char("\xE2\x95\xAD")->code, U'\u256D');
  EXPECT_EQ(decode_first_char("\xE2\x95"), std::nullopt);
  EXPECT_EQ(decode_first_char("\xC0\x80"), std::nullopt);
  EXPECT_EQ(card_border_line("\x1b[2m\x1b[K\xE2\x95\xB0--\r\n", 6, "\xE2\x95\xB0", "\xE2\x95\xAF"),
            "\x1b[2m\xE2\x95\xB0" + repeat(kH, 3) + "\xE2\x95\xAF\x1b[0m\r\n");
}

}  // namespace
}  // namespace velomink::relay::local::output_filter
