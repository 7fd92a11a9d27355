// Sequences outside the handled tables change nothing at all.

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

TEST(ScreenUnsupported, ChangeNothing) {
  // Leaves state that is easy to disturb: the cursor at row 1, column 3, "c" as the last printed
  // character, and bold with colour 2 in use. A sequence that moved, erased or reset something
  // would show up in the dump.
  const std::string preamble = "ab\x1b[2;3Hc\x1b[1;32m";
  // SO and SI come as a pair, so G0 is selected again by the time of the dump.
  const char* const sequences[] = {
      "\x1b[5n",
      "\x1b[6n",
      "\x1b[c",
      "\x1b[>c",
      "\x1b[=c",
      "\x1b[?1047h",
      "\x1b[?1048h",
      "\x1b[?1048l",
      "\x1b[?12h",
      "\x1b[?3h",
      "\x1b[8;50;100t",
      "\x1b[14t",
      "\x1b[3J",
      "\x1b[20h",
      "\x1b[s",
      "\x1b[u",
      "\x1b[e",
      "\x1b[a",
      "\x1b[?1$p",
      "\x1b[!p",
      "\x1b[2 q",
      "\x1b[>4;1m",
      "\x1b[?5m",
      "\x1b[=5h",
      "\x1b[1\"q",
      "\x1b[ @",
      "\x1bN",
      "\x1bO",
      "\x1b#8",
      "\x1b)B",
      "\x1b(A",
      "\x1b)<",
      "\x1b*0",
      "\x1b+0",
      "\x1b%G",
      "\x1b"
      "6",
      "\x1b]4;1;?\x07",
      "\x1b]10;?\x1b\\",
      "\x1b]112\x07",
      "\x1b]52;c;?\x07",
      "\x1b]8;;http://x\x07",
      "\x1bP1$r\x1b\\",
      "\x1bPq#0;2;0;0;0~~\x1b\\",
      "\x1b_apc\x1b\\",
      "\x1b^pm\x1b\\",
      "\x1bXsos\x1b\\",
      "\xc2\x84",
      "\xc2\x85",
      "\xc2\x8d",
      "\x0e\x0f\x05\x00",
      "\x1b[1;2;3",
      "\x1b[12\x18",
  };
  Term reference(8, 4);
  reference.feed(preamble);
  for (const char* seq : sequences) {
    Term t(8, 4);
    t.feed(preamble).feed(seq);
    // Comparing dumps also covers the hidden grid, title, modes and tab stops. EXPECT lets the
    // loop go on, so every offending sequence is reported.
    EXPECT_EQ(t.dump(), reference.dump()) << ::testing::PrintToString(std::string(seq));
  }
}

}  // namespace
}  // namespace velomink::termplane
