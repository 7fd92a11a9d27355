// The local-only mode's output: passed on unchanged but for the device-attribute queries, which
// are taken out (the primary ones answered), for every way the output is cut into pieces, and
// never inside a string.
#include <gtest/gtest.h>

#include "local_split_support.hpp"
#include "relay/local/device_attributes.hpp"

namespace velomink::relay::local::device_attributes {
namespace {

using testing::every_cut;
using testing::show;

// A std::string, so that a case expecting two answers can join them with +.
const std::string kDa1(kPrimaryAnswer);

TEST(LocalQueryFilter, TakesOutDeviceAttributeQueriesForEveryCut) {
  struct Case {
    const char* name;
    std::string input;
    std::string shown;
    std::string answers;
  };
  // Only the exact forms count as queries, so a parameter of 00 or 1 passes through. Secondary
  // queries vanish without an answer. In a tmux passthrough each inner ESC is doubled, so the
  // doubled ESC before a backslash does not end it. The literals break after \x1b where a 7
  // follows, because the hex escape would take that digit in.
  const std::vector<Case> cases = {
      {"plain text", "hello\r\n", "hello\r\n", ""},
      {"primary", "a\x1b[cb", "ab", kDa1},
      {"primary 0", "a\x1b[0cb", "ab", kDa1},
      {"DECID", "a\x1bZb", "ab", kDa1},
      {"secondary", "\x1b[>c\x1b[>0c", "", ""},
      {"vttest's start and a menu", "\x1b[0c\x1b[2J\x1b[HMenu", "\x1b[2J\x1b[HMenu", kDa1},
      {"other c sequences pass", "\x1b[1c\x1b[?1c\x1b[>1c\x1b[=c\x1b[00c",
       "\x1b[1c\x1b[?1c\x1b[>1c\x1b[=c\x1b[00c", ""},
      {"other sequences pass",
       "\x1b[6n\x1b[1;31m\x1b[0K\x1b[>q\x1b"
       "7\x1b(B",
       "\x1b[6n\x1b[1;31m\x1b[0K\x1b[>q\x1b"
       "7\x1b(B",
       ""},
      {"ESC ESC then a query", "\x1b\x1b[c", "\x1b", kDa1},
      {"an ESC cuts a sequence short", "\x1b[0\x1b[c\x1b[12\x1b[0c", "\x1b[0\x1b[12", kDa1 + kDa1},
      {"inside an OSC", "\x1b]0;\x1b[c\x07\x1b[c", "\x1b]0;\x1b[c\x07", kDa1},
      {"inside a DCS", "\x1bPq\x1bZ\x1b\\\x1bZ", "\x1bPq\x1bZ\x1b\\", kDa1},
      {"inside APC", "\x1b_G\x1b[c\x1b\\", "\x1b_G\x1b[c\x1b\\", ""},
      {"inside a tmux passthrough", "\x1bPtmux;\x1b\x1b[c\x1b\x1b\\\x1b\x1b[0c\x1b\\\x1b[c",
       "\x1bPtmux;\x1b\x1b[c\x1b\x1b\\\x1b\x1b[0c\x1b\\", kDa1},
      {"a DCS like tmux's ends at its ST", "\x1bPtmu\x1b\\\x1b[c", "\x1bPtmu\x1b\\", kDa1},
  };
  for (const Case& c : cases) {
    for (const auto& cut : every_cut(c.input)) {
      // The filter carries state from piece to piece, so each cut needs a fresh one.
      QueryFilter f;
      std::string shown;
      std::string answers;
      // Results are appended, so the pieces add up to the whole output.
      for (std::string_view piece : cut) f.filter(piece, shown, answers);
      const std::string at = std::string(c.name) + " cut after " + std::to_string(cut[0].size());
      EXPECT_EQ(show(shown), show(c.shown)) << at;
      EXPECT_EQ(show(answers), show(c.answers)) << at;
      // Each input ends with nothing half-finished, so bytes still held here would be lost output.
      EXPECT_TRUE(f.held().empty()) << at;
    }
  }
}

TEST(LocalQueryFilter, HoldsBackOnlyWhatMayStillBeAQuery) {
  QueryFilter f;
  std::string shown;
  std::string answers;
  // These bytes could still become ESC [ > c or ESC [ > 0 c, so they are held while the text
  // before them goes out.
  f.filter("ab\x1b[>", shown, answers);
  EXPECT_EQ(shown, "ab");
  EXPECT_EQ(f.held(), "\x1b[>");
  f.filter("1", shown, answers);  // no query any more: passed on at once
  EXPECT_EQ(show(shown), show("ab\x1b[>1"));
  EXPECT_TRUE(f.held().empty());
  // This c ends a sequence already ruled out as a query, so it passes as ordinary output and adds
  // no answer.
  f.filter("c", shown, answers);
  EXPECT_EQ(show(shown), show("ab\x1b[>1c"));
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace velomink::relay::local::device_attributes
