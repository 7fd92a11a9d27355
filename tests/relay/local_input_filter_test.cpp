// The local input filter: the local terminal's own answers never reach the child, BEL is
// counted and removed, everything the user typed passes, for every way a read is cut; and a
// lone ESC or an open string reaches the child once no further byte has come for 50 ms.
#include "relay/local/input_filter.hpp"

#include <gtest/gtest.h>

#include "local_split_support.hpp"
#include "relay/local/escape_scan.hpp"
#include "relay/local/output_filter.hpp"

namespace velomink::relay::local::input_filter {
namespace {

using namespace std::chrono_literals;
using testing::every_cut;
using testing::show;

class ManualClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::int64_t unix_ms() const override { return 0; }
  std::chrono::steady_clock::time_point now{};
};

struct Case {
  const char* name;
  std::string input;
  std::string child;
  std::size_t bels;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"BEL counted and removed",
       "a\x07"
       "b",
       "ab", 1},
      {"two BELs", "\x07\x07", "", 2},
      {"focus events removed", "\x1b[I\x1b[O", "", 0},
      {"CSI with I passes", "\x1b[2I", "\x1b[2I", 0},
      {"device attributes removed", "\x1b[?1;2c\x1b[>0;10;1c", "", 0},
      {"plain c sequences pass", "\x1b[c\x1b[0c", "\x1b[c\x1b[0c", 0},
      {"window report removed", "\x1b[8;24;80t", "", 0},
      {"empty t passes", "\x1b[t", "\x1b[t", 0},
      {"terminal parameters removed", "\x1b[2;1;1;112;112;1;0x", "", 0},
      {"x with letters passes", "\x1b[1ax", "\x1b[1ax", 0},
      {"mode report removed", "\x1b[?2004;2$y", "", 0},
      {"ANSI mode report passes", "\x1b[2;2$y", "\x1b[2;2$y", 0},
      {"OSC answer removed, its BEL not counted", "\x1b]11;rgb:0000/0000/0000\x07", "", 0},
      {"DCS answer removed", "\x1bP1$r0m\x1b\\", "", 0},
      {"PM and APC removed", "\x1b^pm\x07\x1b_apc\x1b\\", "", 0},
      {"ESC inside a string belongs to it",
       "\x1b]x\x1b"
       "a\x07z",
       "z", 0},
      {"CPR answer passes", "\x1b[12;5R", "\x1b[12;5R", 0},
      {"keys pass", "\x1b[A\x1bOA\x1b[200~hi\x1b[201~", "\x1b[A\x1bOA\x1b[200~hi\x1b[201~", 0},
      {"Alt keys pass", "\x1bx\x1b\x1b[B", "\x1bx\x1b\x1b[B", 0},
      {"mixed", "ls\x1b[I\x07\r\x1b]10;rgb:1/2/3\x1b\\\x1b[?62c", "ls\r", 1},
  };
  return c;
}

TEST(LocalInputFilter, DropsTerminalAnswersForEveryCut) {
  for (const Case& c : cases()) {
    for (const auto& cut : every_cut(c.input)) {
      ManualClock clock;  // never advances: nothing times out
      LocalInputFilter f(clock);
      InputFilterOutput all;
      for (std::string_view piece : cut) {
        const InputFilterOutput r = f.filter(piece);
        all.bytes += r.bytes;
        all.bel_count += r.bel_count;
      }
      const std::string at = std::string(c.name) + " cut after " + std::to_string(cut[0].size());
      EXPECT_EQ(show(all.bytes), show(c.child)) << at;
      EXPECT_EQ(all.bel_count, c.bels) << at;
      EXPECT_TRUE(f.pending().empty()) << at;
    }
  }
}

// The child's queries against both filters: a query the output filter passes to the local
// terminal has its answer (as xterm gives it) reach the child, and in every case the key the
// user types after it reaches the child too. A query whose answer the keyboard takes out never
// reaches the local terminal, so no answer is taken that the child waits for and no key is
// taken for one.
TEST(LocalInputFilter, EveryAnswerToAQueryPassedOnReachesTheChildAndSoDoesTheNextKey) {
  struct Query {
    const char* query;
    const char* answer;  // what xterm answers
  };
  const std::vector<Query> queries = {
      {"\x1b[c", "\x1b[?1;2c"},
      {"\x1b[0c", "\x1b[?1;2c"},
      {"\x1bZ", "\x1b[?1;2c"},
      {"\x1b[>c", "\x1b[>41;379;0c"},
      {"\x1b[>0c", "\x1b[>41;379;0c"},
      {"\x1b[=c", "\x1bP!|00000000\x1b\\"},
      {"\x1b[x", "\x1b[2;1;1;112;112;1;0x"},
      {"\x1b[1x", "\x1b[3;1;1;112;112;1;0x"},
      {"\x1b[>q", "\x1bP>|XTerm(379)\x1b\\"},
      {"\x1b[5n", "\x1b[0n"},
      {"\x1b[6n", "\x1b[12;5R"},
      {"\x1b[?6n", "\x1b[?12;5R"},
      {"\x1b[?2004$p", "\x1b[?2004;2$y"},
      {"\x1b[4$p", "\x1b[4;2$y"},
      {"\x1b[18t", "\x1b[8;24;80t"},
      {"\x1b[14t", "\x1b[4;480;640t"},
      {"\x1b[?u", "\x1b[?0u"},
      {"\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
      {"\x1bP+q544e\x1b\\", "\x1bP1+r544e=787465726d\x1b\\"},
      {"\x1bP$qm\x1b\\", "\x1bP1$r0m\x1b\\"},
  };
  for (const bool agent : {false, true}) {
    for (const Query& q : queries) {
      output_filter::LocalOutputFilter out(std::nullopt, agent);
      out.cols = out.local_cols = 80;
      out.rows = out.local_rows = 24;
      const std::string local = out.filter(q.query).local;
      const bool asked = !local.empty();
      ManualClock clock;
      LocalInputFilter in(clock);
      const std::string child = in.filter(std::string(asked ? q.answer : "") + "3\r").bytes;
      EXPECT_EQ(show(child), show(std::string(asked ? q.answer : "") + "3\r"))
          << show(q.query) << (agent ? " for an agent" : "") << " asked the local terminal";
    }
  }
}

TEST(LocalInputFilter, EscAtEndOfReadJoinsTheNextRead) {
  ManualClock clock;
  LocalInputFilter f(clock);
  EXPECT_EQ(f.filter("x\x1b").bytes, "x");
  clock.now += 10ms;
  EXPECT_EQ(f.filter("[A").bytes, "\x1b[A");
}

TEST(LocalInputFilter, LoneEscIsReleasedAfter50ms) {
  ManualClock clock;
  LocalInputFilter f(clock);
  EXPECT_EQ(f.filter("\x1b").bytes, "");
  ASSERT_TRUE(f.lone_esc_deadline().has_value());
  EXPECT_EQ(*f.lone_esc_deadline(), clock.now + 50ms);
  clock.now += 49ms;
  EXPECT_EQ(f.take_expired_lone_esc(), "");
  clock.now += 1ms;
  EXPECT_EQ(f.take_expired_lone_esc(), "\x1b");
  EXPECT_FALSE(f.lone_esc_deadline().has_value());
  EXPECT_EQ(f.take_expired_lone_esc(), "");
}

TEST(LocalInputFilter, LateBytesAfterALoneEscStandAlone) {
  // ESC "[" typed, then "I" long after: the Escape key and the letters, not a focus event
  ManualClock clock;
  LocalInputFilter f(clock);
  EXPECT_EQ(f.filter("\x1b[").bytes, "");
  clock.now += 60ms;
  EXPECT_EQ(show(f.filter("I").bytes), show("\x1b[I"));
  // the same bytes in time are a focus event and are dropped
  EXPECT_EQ(f.filter("\x1b[").bytes, "");
  clock.now += 5ms;
  EXPECT_EQ(f.filter("I").bytes, "");
}

TEST(LocalInputFilter, OnlyALoneEscHasALoneEscDeadline) {
  ManualClock clock;
  LocalInputFilter f(clock);
  f.filter("\x1b]11;rgb:0");
  EXPECT_FALSE(f.lone_esc_deadline().has_value());
  clock.now += 1s;
  EXPECT_EQ(f.take_expired_lone_esc(), "");
  EXPECT_EQ(f.pending(), "\x1b]11;rgb:0");
}

TEST(LocalInputFilter, AnAnswerSplitOverReadsInTimeIsStillRemoved) {
  // Each further piece within 50 ms of the one before keeps the string open, however long
  // the whole answer takes.
  ManualClock clock;
  LocalInputFilter f(clock);
  EXPECT_EQ(f.filter("\x1bP1$r").bytes, "");
  ASSERT_TRUE(f.carry_deadline().has_value());
  EXPECT_EQ(*f.carry_deadline(), clock.now + 50ms);
  clock.now += 40ms;
  EXPECT_EQ(f.filter("0;").bytes, "");
  clock.now += 40ms;
  EXPECT_EQ(f.take_expired_carry(), InputFilterOutput{});
  EXPECT_EQ(f.filter("1m\x1b").bytes, "");
  clock.now += 49ms;
  const InputFilterOutput r = f.filter("\\k\x07");
  EXPECT_EQ(r.bytes, "k");
  EXPECT_EQ(r.bel_count, 1u);
  EXPECT_FALSE(f.carry_deadline().has_value());
}

TEST(LocalInputFilter, AStringLeftOpenFor50msIsWhatTheUserTyped) {
  struct Case {
    const char* name;
    std::string carried;  // fed in one read, then nothing for 50 ms
    std::string child;    // what the child gets once the delay has passed
  };
  const std::vector<Case> cases = {
      {"Alt+Shift+P", "\x1bP", "\x1bP"},
      {"Alt+]", "\x1b]", "\x1b]"},
      {"Alt+^", "\x1b^", "\x1b^"},
      {"Alt+_", "\x1b_", "\x1b_"},
      {"typed on after the opener", "\x1b]ls -la\r", "\x1b]ls -la\r"},
      // released, the bytes after the opener are filtered like any typing
      {"a focus event inside", "\x1bPa\x1b[Ib", "\x1bPab"},
      {"an ESC at its end", "\x1b_z\x1b", "\x1b_z\x1b"},
      {"a second opener inside", "\x1bPx\x1b]y", "\x1bPx\x1b]y"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    LocalInputFilter f(clock);
    EXPECT_EQ(f.filter(c.carried).bytes, "") << c.name;
    clock.now += 49ms;
    EXPECT_EQ(f.take_expired_carry(), InputFilterOutput{}) << c.name;
    clock.now += 1ms;
    EXPECT_EQ(show(f.take_expired_carry().bytes), show(c.child)) << c.name;
    EXPECT_TRUE(f.pending().empty()) << c.name;
    EXPECT_FALSE(f.carry_deadline().has_value()) << c.name;
  }
}

TEST(LocalInputFilter, KeysAfterALateStringOpenerAreTypedAndCtrlGStillSwitches) {
  // The reader may only get to the next read after the delay: the string is released before
  // the new bytes are looked at, so they are not taken into it.
  ManualClock clock;
  LocalInputFilter f(clock);
  EXPECT_EQ(f.filter("\x1bP").bytes, "");
  clock.now += 60ms;
  EXPECT_EQ(show(f.filter("ls\r").bytes), show("\x1bPls\r"));
  EXPECT_EQ(f.filter("\x1b]").bytes, "");
  clock.now += 60ms;
  const InputFilterOutput r = f.filter("\x07");
  EXPECT_EQ(show(r.bytes), show("\x1b]"));
  EXPECT_EQ(r.bel_count, 1u);
}

TEST(LocalInputFilter, UnterminatedStringIsReleasedAtTheCarryBound) {
  ManualClock clock;
  LocalInputFilter f(clock);
  const std::string filler(8192, 'p');
  std::string fed = "\x1bP";
  std::string out = f.filter("\x1bP").bytes;
  while (fed.size() <= escape_scan::kMaxCarry) {
    EXPECT_TRUE(out.empty());
    out = f.filter(filler).bytes;
    fed += filler;
    EXPECT_LE(f.pending().size(), escape_scan::kMaxCarry);
  }
  EXPECT_EQ(out, fed);
  EXPECT_EQ(f.filter("ls\r").bytes, "ls\r");  // typing reaches the child again
}

// An answer that arrives a byte at a time is looked at once, not again with every byte: the
// filter's cost follows the bytes, however they are cut, and the child gets what it gets from
// one read (up to the carry bound, where both pass the bytes on).
TEST(LocalInputFilter, ACarriedSequenceIsLookedAtOnce) {
  const std::string text(16 * 1024, 'x');
  std::string params;
  for (int k = 0; k < 8 * 1024; ++k) params += "1;";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"string ended by BEL", "\x1b]11;" + text + "\x07ls"},
      {"string ended by ESC \\", "\x1bP" + text + "\x1b\\ls"},
      {"control sequence", "\x1b[" + params + "tls"},
      {"string past the carry bound", "\x1b_" + std::string(escape_scan::kMaxCarry + 9, 'y')},
  };
  for (const auto& [name, input] : cases) {
    ManualClock clock;
    LocalInputFilter whole(clock);
    const InputFilterOutput all = whole.filter(input);
    LocalInputFilter cut(clock);
    InputFilterOutput pieces;
    for (std::size_t at = 0; at < input.size(); ++at) {
      const InputFilterOutput o = cut.filter(std::string_view(input).substr(at, 1));
      pieces.bytes += o.bytes;
      pieces.bel_count += o.bel_count;
    }
    EXPECT_EQ(pieces, all) << name;
    EXPECT_EQ(cut.pending(), whole.pending()) << name;
    EXPECT_LE(cut.looked_at(), 2 * input.size()) << name;
  }
}

// A string left open is released as typed keys, and what follows each ESC in it is filtered
// again: strings opened inside it are released with it, without a search for their ends.
TEST(LocalInputFilter, AReleasedStringIsLookedAtOnce) {
  std::string openers;
  for (int k = 0; k < 16 * 1024; ++k) openers += k % 2 == 0 ? "\x1bP" : "\x1b]";
  ManualClock clock;
  LocalInputFilter f(clock);
  EXPECT_EQ(f.filter(openers).bytes, "");
  clock.now += 50ms;
  EXPECT_EQ(f.take_expired_carry().bytes, openers);
  EXPECT_TRUE(f.pending().empty());
  EXPECT_LE(f.looked_at(), 2 * openers.size());
}

}  // namespace
}  // namespace velomink::relay::local::input_filter
