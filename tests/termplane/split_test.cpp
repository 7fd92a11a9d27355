// Any split of the input into feeds gives the same screen as one feed, for generated inputs
// that mix text, wide and combining characters, controls, sequences and broken bytes. Every
// feed also leaves the model's invariants intact (the fixture checks them).

#include <array>

#include "term.hpp"

namespace velomink::termplane {
namespace {

using testing::Term;

// Produces terminal input from a seed alone, so a failing seed can be run again. Fragments are
// weighted towards what a parser has to carry from one feed to the next: sequences, multi-byte
// characters and broken bytes. The same generator later picks where the input is cut.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {  // splitmix64
    // The state only moves on by a constant; the mixing is done on the copy in z. Unsigned
    // overflow wraps, which this relies on.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, because it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <std::size_t N>
  const char* pick(const std::array<const char*, N>& items) {
    return items[below(N)];
  }

  std::string number() {
    // The empty string makes an empty field, and 255 and 256 lie on either side of the largest
    // colour value.
    static constexpr std::array<const char*, 14> values = {
        "", "0", "1", "2", "3", "5", "8", "13", "40", "255", "256", "9999", "65535", "99999"};
    return pick(values);
  }

  std::string fragment() {
    static constexpr std::array<const char*, 7> wide = {"中", "文", "字", "😀", "Ａ", "한", "👍"};
    static constexpr std::array<const char*, 5> zero = {"\u0301", "\u0308", "\u200b", "\u20dd",
                                                        "\ufe0f"};
    static constexpr std::array<const char*, 11> controls = {
        "\r", "\n", "\b", "\t", "\a", "\x0b", "\x0c", "\r\n", "\xc2\x85", "\x0e", "\x0f"};
    // The last entry brings its own parameter: without numbers before it, it turns insert mode on,
    // while after a 5 it reads as 54h.
    static constexpr std::array<const char*, 30> finals = {
        "@", "A", "B", "C", "D", "E", "F", "G", "H", "J", "K", "L", "M", "P", "S",
        "T", "X", "d", "m", "r", "t", "f", "b", "g", "I", "Z", "`", "h", "l", "4h"};
    static constexpr std::array<const char*, 14> modes = {"1",    "6",    "9",    "25",   "47",
                                                          "1000", "1002", "1003", "1005", "1006",
                                                          "1049", "2004", "1047", "7"};
    // ESC stands in its own literal before 7, 8, D and E because a hex escape swallows every hex
    // digit that follows it.
    static constexpr std::array<const char*, 13> escs = {
        "\x1b"
        "7",
        "\x1b"
        "8",
        "\x1bM",
        "\x1bM\x1bM",
        "\x1b=",
        "\x1b>",
        "\x1b(0",
        "\x1bg",
        "\x1b"
        "D",
        "\x1b"
        "E",
        "\x1bH",
        "\x1b)0",
        "\x1b(B"};
    // Some of these are the start of a valid character, so the bytes of the next fragment decide
    // how they end.
    static constexpr std::array<const char*, 6> broken = {"\xff", "\xc3",         "\xe4\xb8",
                                                          "\x80", "\xed\xa0\x80", "\xf0\x9f\x98"};
    static constexpr std::array<const char*, 4> strings = {
        "\x1bPq#0;1~\x1b\\", "\x1b_apc\x07x\x1b\\", "\x1bXsos\x18", "\x1b^pm\x1b\\"};
    // Repeated labels set the weights: plain text and CSI sequences get 4 chances in 24 each,
    // controls 3.
    switch (below(24)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string s;
        // n is drawn once, before the loop; drawing it in the condition would change the length on
        // every pass. The characters run from 0x20 to 0x7E.
        for (std::size_t i = 0, n = 1 + below(12); i < n; ++i)
          s += static_cast<char>(0x20 + below(0x5F));
        return s;
      }
      case 4:
      case 5:
        return pick(wide);
      case 6:
        return pick(zero);
      case 7:
      case 8:
      case 9:
        return pick(controls);
      case 10:
      case 11:
      case 12:
      case 13: {
        std::string s = "\x1b[";
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
          if (i > 0) s += below(6) == 0 ? ":" : ";";
          s += number();
        }
        return s + pick(finals);
      }
      case 14:
      case 15:
        return std::string("\x1b[?") + pick(modes) + (below(2) == 0 ? "h" : "l");
      case 16: {
        switch (below(4)) {
          case 0:
            return "\x1b[38;5;" + number() + "m";
          case 1:
            return "\x1b[48;2;" + number() + ";" + number() + ";" + number() + ";1m";
          case 2:
            return "\x1b[38:2:" + number() + ":" + number() + ":" + number() + "m";
          default:
            return "\x1b[0m";
        }
      }
      case 17:
      case 18:
        return pick(escs);
      case 19:
        // The second form always has an extra field, which makes it a title to be ignored.
        return below(2) == 0 ? "\x1b]0;title " + number() + "\x07"
                             : "\x1b]2;a;" + number() + "\x1b\\";
      case 20:
        return pick(broken);
      case 21:
        return pick(strings);
      case 22: {
        std::string s;
        for (std::size_t i = 0, n = 1 + below(8); i < n; ++i) s += static_cast<char>(below(256));
        return s;
      }
      default:
        // One time in eight this is a full reset, otherwise the cursor goes home. Resets stay
        // rare, as each wipes out what the earlier fragments built up.
        return below(8) == 0 ? "\x1b"
                               "c"
                             : "\x1b[H";
    }
  }

  std::string input(std::size_t fragments) {
    std::string s;
    for (std::size_t i = 0; i < fragments; ++i) s += fragment();
    return s;
  }

 private:
  std::uint64_t state_;
};

struct Outcome {
  std::string dump;
  std::vector<std::string> captured;
  bool reset = false;
};

// Without cuts the input goes in as one feed and max_piece is not used. With cuts each piece is 1
// to max_piece bytes, so max_piece must be at least 1, and a cut may fall inside a character or a
// sequence.
Outcome run_split(std::uint16_t cols, std::uint16_t rows, std::size_t limit,
                  const std::string& input, Generator* cuts, std::size_t max_piece) {
  Term t(cols, rows, limit);
  Outcome r;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t n =
        cuts == nullptr ? input.size() : std::min(input.size() - pos, 1 + cuts->below(max_piece));
    t.feed(std::string_view(input).substr(pos, n));
    // Rows are collected after each feed in order, so the joined list can be compared with that of
    // a single feed.
    for (auto& row : t.take_captured()) r.captured.push_back(std::move(row));
    pos += n;
  }
  r.dump = t.dump();
  r.reset = t.scr().reset_pending();
  return r;
}

TEST(ScreenSplit, AnySplitGivesTheSameScreen) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Generator g(seed);
    // Small sizes, 1 to 12 columns by 1 to 8 rows, make wrapping, scrolling and clamping frequent.
    const auto cols = static_cast<std::uint16_t>(1 + g.below(12));
    const auto rows = static_cast<std::uint16_t>(1 + g.below(8));
    const std::size_t limit = g.below(6);
    const std::string input = g.input(60 + g.below(120));

    const Outcome whole = run_split(cols, rows, limit, input, nullptr, 0);
    const Outcome pieces = run_split(cols, rows, limit, input, &g, 1 + g.below(16));
    ASSERT_EQ(pieces.dump, whole.dump)
        << "seed " << seed << " input " << ::testing::PrintToString(input);
    // A full reset drops rows not yet taken, and the split run took them between feeds.
    if (!whole.reset) {
      ASSERT_EQ(pieces.captured, whole.captured) << "seed " << seed;
    }
    if (seed % 10 == 0) {
      // A largest piece of 1 puts a cut between all bytes; every tenth seed does this, 40 in all.
      const Outcome bytes = run_split(cols, rows, limit, input, &g, 1);
      ASSERT_EQ(bytes.dump, whole.dump) << "seed " << seed << " byte by byte";
    }
    // The ASSERTs above return by themselves; this stops the loop after a failure that does not,
    // such as one reported while feeding.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace velomink::termplane
