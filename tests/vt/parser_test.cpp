/*
 * Feeds byte strings to the terminal parser and compares the actions it reports with expected
 * ones. A Recorder receives the parser's callbacks and logs each as text, such as "csi [31]m" or
 * "exec 0A", joining text printed in succession into one entry, even across feeds. Tables of cases
 * go through run_cases, which also checks that the result does not depend on how the input is
 * split. Tests that look at parser state, field sizes or chosen splits drive a Parser and a
 * Recorder themselves, and the last test tries random splits of random input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder.hpp"

namespace velomink::vt {
namespace {

using testing::Recorder;
using testing::trace;
using Log = std::vector<std::string>;

struct Case {
  const char* name;
  // A std::string rather than a char pointer, so that an input can contain NUL bytes.
  std::string input;
  Log expected;
};

// Each case holds fed whole and fed one byte at a time.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case name to a failure report, since all cases of a table fail on the same two
    // lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace(c.input), c.expected);
    // One byte per feed makes the parser carry its state across every possible boundary of the
    // input.
    EXPECT_EQ(testing::trace_bytewise(c.input), c.expected) << "byte by byte";
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Both ends are included, with no separator after the last: numbers(1, 3, ';') gives "1;2;3".
std::string numbers(int from, int to, char sep) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += sep;
    out += std::to_string(i);
  }
  return out;
}

TEST(VtParserCsi, Parameters) {
  // In the log, ';' separates parameters and ':' the sub-parameters within one, and an empty value
  // reads as 0. The limit of 32 counts both kinds: after 30 parameters, the group 31:32:33:34
  // keeps only 31:32, and the 35 is dropped. Values past the limit do not spoil the sequence. It
  // is still dispatched with its final byte, as the 41 values before H show.
  run_cases({
      {"no parameters", "\x1b[m", {"csi []m"}},
      {"one", "\x1b[31m", {"csi [31]m"}},
      {"missing values read as 0", "\x1b[;5H", {"csi [0;5]H"}},
      {"empty trailing value", "\x1b[1;m", {"csi [1;0]m"}},
      {"empty middle value", "\x1b[1;;3m", {"csi [1;0;3]m"}},
      {"saturates at 65535", "\x1b[65535;65536;99999999m", {"csi [65535;65535;65535]m"}},
      {"leading zeros", "\x1b[0007A", {"csi [7]A"}},
      {"sub-parameters form one group", "\x1b[38:2:10:20:30;1m", {"csi [38:2:10:20:30;1]m"}},
      {"empty sub-parameter", "\x1b[38:2::1:2:3m", {"csi [38:2:0:1:2:3]m"}},
      {"colon first", "\x1b[:4m", {"csi [0:4]m"}},
      {"only separators", "\x1b[;;m", {"csi [0;0;0]m"}},
      {"back to back, text between",
       "\x1b[1mA\x1b[38;2;1;2;3mB\x1b[0m",
       {"csi [1]m", "print \"A\"", "csi [38;2;1;2;3]m", "print \"B\"", "csi [0]m"}},
      {"more than 32 values keeps the first 32",
       "\x1b[" + numbers(1, 40, ';') + "m",
       {"csi [" + numbers(1, 32, ';') + "]m"}},
      {"sub-parameters count toward the limit",
       "\x1b[" + numbers(1, 30, ';') + ";31:32:33:34;35m",
       {"csi [" + numbers(1, 30, ';') + ";31:32]m"}},
      {"overflow in the middle of a sequence",
       "\x1b[" + repeat("1;", 40) + "2H",
       {"csi [" + repeat("1;", 31) + "1]H"}},
  });
}

// Whole SGR sequences of digits and ';' go out as a plain list of values; everything else, and
// any sequence split across feeds, as a parameter list.
TEST(VtParserCsi, PlainSgrWholeInOneFeedGoesOutAsValues) {
  // A plain Recorder logs these sequences in the "csi" form. Overriding sgr_dispatch makes it
  // visible which of the two ways the parser took.
  class SgrValues : public Recorder {
   public:
    void sgr_dispatch(std::span<const std::uint16_t> values) override {
      std::string s = "sgr";
      for (const std::uint16_t v : values) s += " " + std::to_string(v);
      add(s);
    }
  };
  // The list form follows the same rules as the parameter list: empty values are 0, values
  // saturate at 65535 and 32 are kept. An empty sequence gives an empty list, while a lone ';'
  // gives two zeros. A colon, a marker, an intermediate or a control inside the sequence, or a
  // final byte other than m, leads away from the list form.
  const struct {
    std::string input;
    Log expected;
  } cases[] = {
      {"\x1b[m", {"sgr"}},
      {"\x1b[38;5;200;1m", {"sgr 38 5 200 1"}},
      {"\x1b[;1;m\x1b[0m", {"sgr 0 1 0", "sgr 0"}},
      {"\x1b[;m", {"sgr 0 0"}},
      {"\x1b[38;2;10;20;30;48;5;200m", {"sgr 38 2 10 20 30 48 5 200"}},
      {"\x1b[65535;65536;00000000000000000001;99999999999999m", {"sgr 65535 65535 1 65535"}},
      {"\x1b[" + numbers(1, 40, ';') + "m",
       {"sgr" +
        [] {
          std::string s;
          for (int i = 1; i <= 32; ++i) s += " " + std::to_string(i);
          return s;
        }()}},
      {"\x1b[38:5:1m", {"csi [38:5:1]m"}},
      {"\x1b[1;2;3;4;5:6m", {"csi [1;2;3;4;5:6]m"}},
      {"\x1b[?1m", {"csi ?[1]m"}},
      {"\x1b[1;2;3;<m", {}},  // a marker after parameters: malformed
      {"\x1b[1 m", {"csi  [1]m"}},
      {"\x1b[1\nm", {"exec 0A", "csi [1]m"}},
      {"\x1b[1;2H", {"csi [1;2]H"}},
  };
  // Each case alone (the input ends at its final byte) and with text after it.
  for (const auto& c : cases) {
    // The list form needs the whole sequence in one feed, so the final byte is tested both as the
    // last byte of the feed and with more input behind it. The tail must not change how the
    // sequence itself is reported.
    for (const bool tail : {false, true}) {
      Parser parser;
      SgrValues rec;
      parser.feed(base::as_bytes(c.input + (tail ? "\rabc" : "")), rec);
      Log expected = c.expected;
      if (tail) {
        expected.push_back("exec 0D");
        expected.push_back("print \"abc\"");
      }
      EXPECT_EQ(rec.log(), expected) << c.input << (tail ? " with text after it" : "");
    }
  }
  // In a single feed these bytes would log "sgr 31". Split after the 3, the same sequence arrives
  // as a parameter list.
  Parser parser;
  SgrValues rec;
  parser.feed(base::as_bytes("\x1b[3"), rec);
  parser.feed(base::as_bytes("1m"), rec);
  EXPECT_EQ(rec.log(), Log{"csi [31]m"});
}

TEST(VtParserCsi, Intermediates) {
  // The log puts the marker and intermediates before the bracket, so a space intermediate shows as
  // a second space in "csi  [2]q". A marker counts only directly after "\x1b[". A malformed
  // sequence is swallowed up to and including its final byte: in "\x1b[1?hx" the h still belongs
  // to it and only x prints. A third intermediate is merely dropped, and the sequence is
  // dispatched.
  run_cases({
      {"private marker", "\x1b[?1049h", {"csi ?[1049]h"}},
      {"other markers", "\x1b[>1;2c\x1b[=0c\x1b[<5u", {"csi >[1;2]c", "csi =[0]c", "csi <[5]u"}},
      {"marker and intermediate", "\x1b[?1$p", {"csi ?$[1]p"}},
      {"intermediate only", "\x1b[ q\x1b[2 q", {"csi  []q", "csi  [2]q"}},
      {"at most two kept", "\x1b[1!\"#p", {"csi !\"[1]p"}},
      {"marker after a digit is malformed", "\x1b[1?hx", {"print \"x\""}},
      {"digit after an intermediate is malformed", "\x1b[ 1qx", {"print \"x\""}},
      {"byte above 0x7f is malformed", "\x1b[1\xc3\xa9mx", {"print \"x\""}},
  });
}

TEST(VtParserCsi, ControlsInsideSequences) {
  // A C0 control runs at once, so it is logged before the sequence around it, and the digits on
  // either side still join: 1, newline, 2 gives 12. CAN and SUB run too but end the sequence,
  // which leaves the m as text. Some literals are split because a hex escape takes in every hex
  // digit that follows: "\x08B" would be read as one escape.
  run_cases({
      {"C0 executes without ending the sequence", "\x1b[1\n2H", {"exec 0A", "csi [12]H"}},
      {"C0 inside an ESC sequence", "\x1b\r7", {"exec 0D", "esc 7"}},
      {"C0 inside an ESC intermediate",
       "\x1b(\x08"
       "B",
       {"exec 08", "esc (B"}},
      {"CAN aborts", "\x1b[12\x18m", {"exec 18", "print \"m\""}},
      {"SUB aborts", "\x1b[12\x1am", {"exec 1A", "print \"m\""}},
      {"ESC restarts", "\x1b[12\x1b[3m", {"csi [3]m"}},
      {"DEL is ignored",
       "\x1b[1\x7f"
       "2m",
       {"csi [12]m"}},
      {"C0 inside an ignored CSI", "\x1b[1?\n2hx", {"exec 0A", "print \"x\""}},
  });
}

TEST(VtParserEsc, Dispatch) {
  // As in CSI sequences, two intermediates are kept and further ones dropped without losing the
  // sequence. A second ESC starts over, and a byte above 0x7f is skipped, so the 7 after it still
  // completes the sequence.
  run_cases({
      {"plain",
       "\x1b"
       "7\x1b"
       "8\x1bM\x1b"
       "c",
       {"esc 7", "esc 8", "esc M", "esc c"}},
      {"charset designation", "\x1b(B\x1b)0", {"esc (B", "esc )0"}},
      {"hash", "\x1b#8", {"esc #8"}},
      {"three intermediates keep two", "\x1b(((B", {"esc ((B"}},
      {"ESC ESC",
       "\x1b\x1b"
       "7",
       {"esc 7"}},
      {"byte above 0x7f is ignored",
       "\x1b\xc3"
       "7",
       {"esc 7"}},
  });
}

TEST(VtParserGround, Controls) {
  // DEL is printed here, unlike inside a CSI sequence, where it is ignored. C2 85 decodes to
  // U+0085, a C1 control, and is executed rather than printed. The NUL input needs an explicit
  // length, as a plain literal would end at its first byte.
  run_cases({
      {"C0 executes",
       "a\x07\x08\tb\r\n",
       {"print \"a\"", "exec 07", "exec 08", "exec 09", "print \"b\"", "exec 0D", "exec 0A"}},
      {"NUL and CAN execute in ground", std::string("\x00\x18", 2), {"exec 00", "exec 18"}},
      {"DEL prints", "a\x7f", {"print \"a<7F>\""}},
      {"C1 as UTF-8 executes", "\xc2\x85\xc2\x9b", {"exec 85", "exec 9B"}},
  });
}

// The printable-run scan looks at eight bytes at a time; a stop byte must end the run at any
// offset, also right after another stop byte.
TEST(VtParserGround, RunEndsAtEveryOffset) {
  // These sit at the edges of the printable range: the lowest and the highest C0 control, and the
  // first byte with the high bit set, which runs as a C1 control.
  const struct {
    std::string byte;
    std::string action;
  } stops[] = {{std::string(1, '\0'), "exec 00"}, {"\x1f", "exec 1F"}, {"\x80", "exec 80"}};
  for (const auto& stop : stops) {
    // Lengths 0 to 19 put the stop byte at every position of an eight-byte block, in the first two
    // blocks and into a third.
    for (int k = 0; k < 20; ++k) {
      const std::string a(static_cast<std::size_t>(k), 'a');
      Log expected;
      // With k = 0 the input begins with the stop byte, and an empty run must not be logged as a
      // print.
      if (k > 0) expected.push_back("print \"" + a + "\"");
      expected.push_back(stop.action);
      expected.push_back(stop.action);
      // The text after the stops begins with '~' and a space, the highest and lowest printable
      // ASCII characters, which must not be mistaken for stops.
      expected.push_back("print \"~ bcdefghijklmnop\"");
      EXPECT_EQ(trace(a + stop.byte + stop.byte + "~ bcdefghijklmnop"), expected)
          << stop.action << " at " << k;
    }
  }
  // DEL and a two-byte character are printable, so at any offset they must reach the log as one
  // entry with the text around them.
  for (int k = 0; k < 20; ++k) {
    const std::string a(static_cast<std::size_t>(k), 'a');
    EXPECT_EQ(trace(a + "\x7f"
                        "z"),
              (Log{"print \"" + a + "<7F>z\""}))
        << k;
    EXPECT_EQ(trace(a + "\xc3\xa9"
                        "z"),
              (Log{"print \"" + a + "\xc3\xa9z\""}))
        << k;
  }
}

TEST(VtParserUtf8, Decoding) {
  // A sequence that breaks off gives one U+FFFD for the part that was valid so far, and the byte
  // that broke it is then read afresh. In E0 80 AF, the 80 cannot follow E0: E0 becomes U+FFFD, 80
  // runs as a C1 control, and AF is a stray continuation byte, so another U+FFFD. Surrogates and
  // values above U+10FFFF break at their second byte in the same way.
  run_cases({
      {"valid", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", {"print \"é中😀\""}},
      {"lone byte 0x80-0x9f is a C1 control", "\x80\x9f", {"exec 80", "exec 9F"}},
      {"lone continuation above 0x9f", "\xa0\xbf", {"print \"<FFFD><FFFD>\""}},
      {"invalid leads", "\xc0\xc1\xf5\xff", {"print \"<FFFD><FFFD><FFFD><FFFD>\""}},
      {"truncated two-byte",
       "\xc3"
       "A",
       {"print \"<FFFD>A\""}},
      {"truncated three-byte is one U+FFFD",
       "\xe2\x82"
       "A",
       {"print \"<FFFD>A\""}},
      {"truncated four-byte is one U+FFFD",
       "\xf0\x9f\x98"
       "A",
       {"print \"<FFFD>A\""}},
      {"overlong three-byte", "\xe0\x80\xaf", {"print \"<FFFD>\"", "exec 80", "print \"<FFFD>\""}},
      {"surrogate", "\xed\xa0\x80", {"print \"<FFFD><FFFD>\"", "exec 80"}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {"print \"<FFFD>\"", "exec 90", "exec 80", "exec 80"}},
      {"highest scalar", "\xf4\x8f\xbf\xbf", {"print \"\xf4\x8f\xbf\xbf\""}},
      {"ESC inside a character",
       "\xe2\x82\x1b"
       "7",
       {"print \"<FFFD>\"", "esc 7"}},
      {"C0 inside a character", "\xe2\n", {"print \"<FFFD>\"", "exec 0A"}},
      {"new lead inside a character", "\xe2\xc3\xa9", {"print \"<FFFD>é\""}},
  });
}

TEST(VtParserUtf8, PartialCharacterCarriesAcrossFeeds) {
  Parser parser;
  Recorder rec;
  parser.feed(base::as_bytes("a\xe4"), rec);
  EXPECT_TRUE(parser.utf8_pending());
  parser.feed(base::as_bytes("\xb8"), rec);
  // With two of the three bytes in, nothing may be printed yet, not even a replacement character.
  EXPECT_EQ(rec.log(), (Log{"print \"a\""}));
  parser.feed(base::as_bytes("\xad"), rec);
  EXPECT_FALSE(parser.utf8_pending());
  EXPECT_EQ(rec.log(), (Log{"print \"a中\""}));

  // A next feed that does not continue the character: one U+FFFD, then the byte itself.
  rec.clear();
  // At the end of this feed the parser cannot know whether the character will be completed. The x
  // in the next feed decides it.
  parser.feed(base::as_bytes("\xf0\x9f"), rec);
  parser.feed(base::as_bytes("x"), rec);
  EXPECT_EQ(rec.log(), (Log{"print \"<FFFD>x\""}));

  // A completed C1 control is executed, not printed.
  rec.clear();
  // C2 9C is U+009C. The lead byte alone does not show whether a control or a printable character
  // follows.
  parser.feed(base::as_bytes("\xc2"), rec);
  parser.feed(base::as_bytes("\x9c"), rec);
  EXPECT_EQ(rec.log(), (Log{"exec 9C"}));
}

TEST(VtParserOsc, FieldsAndTerminators) {
  // The log gives the number of fields and then the fields, joined by '|'. An ESC ends the string
  // by itself and begins a new sequence, so ST shows up as the string followed by "esc \", and any
  // other sequence after the ESC is handled normally. An empty string still has one empty field,
  // and two separators make three. Of the 20 fields in the last case the first 16 are kept and the
  // rest dropped, not merged into the sixteenth.
  run_cases({
      {"BEL ends the string and is not executed",
       "\x1b]0;title\x07x",
       {"osc#2[0|title]", "print \"x\""}},
      {"ST", "\x1b]2;t\x1b\\x", {"osc#2[2|t]", "esc \\", "print \"x\""}},
      {"ESC of another sequence ends it too", "\x1b]2;t\x1b[1m", {"osc#2[2|t]", "csi [1]m"}},
      {"CAN", "\x1b]2;t\x18x", {"osc#2[2|t]", "exec 18", "print \"x\""}},
      {"SUB", "\x1b]2;t\x1ax", {"osc#2[2|t]", "exec 1A", "print \"x\""}},
      {"other C0 controls are ignored", "\x1b]2;a\nb\x01\tc\x07", {"osc#2[2|abc]"}},
      {"UTF-8 and DEL are field text", "\x1b]2;\xc3\xa9\x7f\x07", {"osc#2[2|\xc3\xa9\x7f]"}},
      {"empty string", "\x1b]\x07", {"osc#1[]"}},
      {"empty fields", "\x1b];;\x07", {"osc#3[||]"}},
      {"at most 16 fields",
       "\x1b]" + numbers(0, 19, ';') + "\x07",
       {"osc#16[" + numbers(0, 15, '|') + "]"}},
  });
}

TEST(VtParserOsc, LongStringIsCappedAndStillCountsSeparators) {
  Parser parser;
  Recorder rec;
  const std::string body(70000, 'a');
  parser.feed(base::as_bytes("\x1b]2;" + body + "\x07"), rec);
  ASSERT_EQ(rec.osc_sizes.size(), 2u);
  // The cap covers the text of all fields together, the leading "2" included. Separators do not
  // count toward it.
  EXPECT_EQ(rec.osc_sizes[0] + rec.osc_sizes[1], Parser::kMaxOscBytes);

  rec.clear();
  parser.feed(base::as_bytes("\x1b]2;" + body + ";x;y\x07"), rec);
  EXPECT_EQ(rec.osc_sizes.size(), 4u) << "separators past the cap still end fields";

  // The cap holds however the string is split, and the parser then goes on normally.
  rec.clear();
  parser.feed(base::as_bytes("\x1b]0;"), rec);
  // Feeds 100,000 bytes in pieces of 1000, so the cap has to hold over the whole string and not
  // per feed. The "0" of the first field uses one byte of it, which leaves kMaxOscBytes - 1 for
  // the second.
  for (int i = 0; i < 100; ++i) parser.feed(base::as_bytes(std::string(1000, 'b')), rec);
  parser.feed(base::as_bytes("\x07z"), rec);
  ASSERT_EQ(rec.osc_sizes.size(), 2u);
  EXPECT_EQ(rec.osc_sizes[1], Parser::kMaxOscBytes - 1);
  EXPECT_EQ(rec.log().back(), "print \"z\"");
}

TEST(VtParserStrings, DcsSosPmApc) {
  // A DCS logs its header, then its data, then "unhook", which comes before the action of whatever
  // ended it, be it "esc \" or "exec 18". Control bytes such as CR are data here and are not
  // executed. A malformed header produces neither a header entry nor an "unhook". APC, PM and SOS
  // strings are discarded, and BEL does not end them as it ends an OSC string.
  run_cases({
      {"DCS is passed through",
       "\x1bP1;2|data\x1b\\x",
       {"dcs [1;2]|", "put \"data\"", "unhook", "esc \\", "print \"x\""}},
      {"DCS with intermediate and C0 data",
       "\x1bP$q\"p\r\x1b\\",
       {"dcs $[]q", "put \"\"p\r\"", "unhook", "esc \\"}},
      {"DCS aborted by CAN",
       "\x1bPqab\x18x",
       {"dcs []q", "put \"ab\"", "unhook", "exec 18", "print \"x\""}},
      {"malformed DCS is ignored to its end", "\x1bP1?qdata\x1b\\x", {"esc \\", "print \"x\""}},
      {"APC with BEL inside", "\x1b_app\x07le\x1b\\x", {"esc \\", "print \"x\""}},
      {"PM", "\x1b^pm\x1b\\x", {"esc \\", "print \"x\""}},
      {"SOS", "\x1bXsos\x1b\\x", {"esc \\", "print \"x\""}},
  });
}

TEST(VtParserState, SequenceCarriesAcrossFeeds) {
  Parser parser;
  Recorder rec;
  parser.feed(base::as_bytes("\x1b[3"), rec);
  // The state is kept between feeds, and the digit 3 with it, so the next feed completes the value
  // 31.
  EXPECT_EQ(parser.state(), State::csi_param);
  parser.feed(base::as_bytes("1m"), rec);
  parser.feed(base::as_bytes("\x1b]2;ti"), rec);
  // This splits the two-byte terminator: the feed ends on the ESC, and the backslash arrives
  // alone.
  parser.feed(base::as_bytes("tle\x1b"), rec);
  parser.feed(base::as_bytes("\\"), rec);
  EXPECT_EQ(rec.log(), (Log{"csi [31]m", "osc#2[2|title]", "esc \\"}));
  EXPECT_EQ(parser.state(), State::ground);
}

// Any split of the input into feeds gives the same actions as one feed.
TEST(VtParserState, SplitInvariance) {
  // A mix of complete sequences, openings without an end, loose parameters and final bytes, and
  // invalid or cut-off UTF-8. Joined at random, they open sequences, break them off and nest them
  // in ways the tables do not spell out.
  const std::vector<std::string> pieces = {"hello ",
                                           "\xe4\xb8\xad",
                                           "\xf0\x9f\x98\x80",
                                           "\xc3",
                                           "\xff",
                                           "\x80",
                                           "\r\n",
                                           "\x1b[",
                                           "1;2",
                                           ":3",
                                           "H",
                                           "m",
                                           "?25",
                                           "h",
                                           "\x1b]0;",
                                           "ti;tle",
                                           "\x07",
                                           "\x1b\\",
                                           "\x1bP",
                                           "q",
                                           "\x18",
                                           "\x1b",
                                           "(B",
                                           "7",
                                           "\x1b_",
                                           "apc",
                                           std::string(1, '\0'),
                                           "\x7f",
                                           "\xe2\x82",
                                           "\x1b[38:2:1:2:3m"};
  // A fixed start value makes every run produce the same inputs, so the round number is enough to
  // find a failure again. It must not be zero, because the shifts and xors below would then return
  // zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 200; ++round) {
    std::string input;
    for (int i = 0; i < 40; ++i) input += pieces[next() % pieces.size()];
    // The comparison relies on the plain Recorder logging both SGR forms alike. A log that told
    // them apart would differ whenever a split fell inside such a sequence.
    const Log whole = trace(input);

    Parser parser;
    Recorder rec;
    std::size_t pos = 0;
    while (pos < input.size()) {
      // Feeds take 1 to 7 bytes, less if the input runs out, so the cuts also fall inside
      // characters and sequences and not just between pieces.
      const std::size_t n = std::min<std::size_t>(1 + next() % 7, input.size() - pos);
      parser.feed(base::as_bytes(std::string_view(input).substr(pos, n)), rec);
      pos += n;
    }
    ASSERT_EQ(rec.log(), whole) << "round " << round;
  }
}

}  // namespace
}  // namespace velomink::vt
