// Window titles from OSC 0 and OSC 2.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

// Each case starts with a fresh 5x1 Term, so a title can only come from its own input. The cases
// that first set "old" prove that the sequence after it is ignored: an untouched title stays
// "old", where a wrongly accepted one would replace it or empty it.
TEST(ScreenOsc, Titles) {
  const struct {
    std::string input;
    std::string title;
  } cases[] = {
      {"\x1b]0;hello\x07", "hello"},
      {"\x1b]2;build done\x07", "build done"},
      {"\x1b]2;with st\x1b\\", "with st"},
      {"\x1b]2;ended by can\x18", "ended by can"},
      {"\x1b]2;caf\xc3\xa9 \xe4\xb8\xad\x07", "caf\xc3\xa9 \xe4\xb8\xad"},
      {"\x1b]2;a\xff"
       "b\x07",
       "a\xef\xbf\xbd"
       "b"},
      {"\x1b]2;\x07", ""},
      {"\x1b]2;old\x07\x1b]2;build;done\x07", "old"},
      {"\x1b]2;old\x07\x1b]1;icon\x07", "old"},
      {"\x1b]2;old\x07\x1b]3;x\x07", "old"},
      {"\x1b]2;old\x07\x1b]52;c;Zm9v\x07", "old"},
      {"\x1b]2;old\x07\x1b]10;?\x07", "old"},
      {"\x1b]2;old\x07\x1b]02;x\x07", "old"},
      {"\x1b]2;old\x07\x1b]2\x07", "old"},
  };
  for (const auto& c : cases) {
    Term t(5, 1);
    t.feed(c.input);
    EXPECT_EQ(t.callbacks().title, c.title) << ::testing::PrintToString(c.input);
  }
}

TEST(ScreenOsc, LongTitlesAreCutOnACharacterBoundary) {
  Term t(5, 1);
  t.feed("\x1b]2;" + std::string(5000, 'a') + "\x07");
  EXPECT_EQ(t.callbacks().title, std::string(4096, 'a'));
  // 4095 bytes plus the two bytes of é make 4097, one over the limit. Cutting at 4096 would leave
  // a lone \xc3, so the whole character goes and 4095 bytes stay.
  t.feed("\x1b]2;" + std::string(4095, 'a') + "\xc3\xa9\x07");
  EXPECT_EQ(t.callbacks().title, std::string(4095, 'a'));

  // Past the 64 KiB the parser keeps, the string is still consumed and its fields counted.
  t.feed("\x1b]2;" + std::string(70000, 'b') + "\x07z");
  EXPECT_EQ(t.callbacks().title, std::string(4096, 'b'));
  // The z after the BEL reaches the screen, so the parser has returned to plain text.
  EXPECT_EQ(t.screen(), (std::vector<std::string>{"z....|"}));
  // The extra field starts after 70000 bytes but still makes the title malformed, so the earlier
  // one stays.
  t.feed("\x1b]2;" + std::string(70000, 'c') + ";x\x07");
  EXPECT_EQ(t.callbacks().title, std::string(4096, 'b'));
}

}  // namespace
}  // namespace velomink::termplane
