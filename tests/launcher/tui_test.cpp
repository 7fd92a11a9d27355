// The terminal UI layer: cells and wide characters, layout, wrapping, lists, the renderer's
// bytes and the key reader.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "base/utf8.hpp"
#include "fake_terminal.hpp"
#include "launcher/tui/buffer.hpp"
#include "launcher/tui/keys.hpp"
#include "launcher/tui/renderer.hpp"
#include "launcher/tui/widgets.hpp"
#include "launcher/tui/width.hpp"

namespace velomink::tui {
namespace {

// The area starts at 0,0, so an index into lines() is also the row number used with at() and
// set_string().
Buffer frame_of(std::uint16_t w, std::uint16_t h) {
  return Buffer(Rect{0, 0, w, h});
}

TEST(CellBuffer, WideCharactersTakeTwoCellsAndAreNeverHalfDrawn) {
  Buffer b = frame_of(5, 1);
  // The result counts cells, not characters or bytes: 1 for a, 2 for 中 and 1 for b make 4.
  EXPECT_EQ(b.set_string(0, 0, "a中b", 5), 4);
  EXPECT_EQ(b.lines()[0], "a中b ");
  EXPECT_TRUE(b.at(2, 0).continuation);
  // Only one cell left for a wide character: it and everything after it stay out.
  b.reset(Rect{0, 0, 5, 1});
  EXPECT_EQ(b.set_string(0, 0, "abcd中e", 5), 4);
  EXPECT_EQ(b.lines()[0], "abcd ");
}

TEST(CellBuffer, OverwritingHalfAWideCharacterBlanksTheOtherHalf) {
  Buffer b = frame_of(4, 1);
  // 中 takes columns 0 and 1, 文 columns 2 and 3. Writing x at 1 must blank column 0, and writing y
  // at 2 must blank column 3, or the terminal would be asked to show half a character.
  b.set_string(0, 0, "中文", 4);
  b.set_string(1, 0, "x", 1);  // the right half of 中
  EXPECT_EQ(b.lines()[0], " x文");
  b.set_string(2, 0, "y", 1);  // the left half of 文
  EXPECT_EQ(b.lines()[0], " xy ");
  // The blanked half has to become an ordinary cell again; still marked as a continuation, it
  // would count as part of a character that is gone.
  EXPECT_FALSE(b.at(3, 0).continuation);
}

TEST(CellBuffer, MarksJoinTheirCharacterAndControlsAreNotDrawn) {
  Buffer b = frame_of(6, 1);
  // The literal is split because a hex escape takes in every hex digit after it: written together,
  // the letter a would become part of \x81.
  b.set_string(0, 0,
               "e\xCC\x81"
               "a\n\x1b[2Jb",
               6);  // e + combining acute, a, LF, ESC [ 2 J, b
  EXPECT_EQ(b.at(0, 0).symbol, "e\xCC\x81");
  // Only the control bytes themselves vanish, without taking a cell. The rest of the escape
  // sequence, [2J, is drawn as plain text, so it cannot act on the terminal.
  EXPECT_EQ(b.lines()[0],
            "e\xCC\x81"
            "a[2Jb");
  b.reset(Rect{0, 0, 3, 1});
  b.set_string(0, 0,
               "\xFF"
               "a",
               3);  // an invalid byte shows as U+FFFD
  EXPECT_EQ(b.lines()[0],
            "\xEF\xBF\xBD"
            "a ");
}

TEST(Layout, SplitsGiveSpareRoomToTheFirstMinimumAndShrinkIt) {
  const std::array rows = {Constraint::length(3), Constraint::min(1), Constraint::length(3),
                           Constraint::length(3)};
  struct Case {
    std::uint16_t height;
    std::array<std::uint16_t, 4> sizes;
  };
  // The fixed parts need 9 rows. At 24 the minimum part takes the other 15; at 9 it falls to 0,
  // below its own minimum, before a fixed part loses anything. At 5 the fixed parts are served
  // from the top: 3, then the remaining 2, then 0.
  for (const Case& c : {Case{24, {3, 15, 3, 3}}, Case{10, {3, 1, 3, 3}}, Case{9, {3, 0, 3, 3}},
                        Case{5, {3, 0, 2, 0}}, Case{1, {1, 0, 0, 0}}}) {
    const auto parts = split(Rect{0, 0, 10, c.height}, Direction::Rows, rows);
    // Runs along the expected top edge, so the parts must touch without gap or overlap, including
    // those of height 0.
    std::uint16_t y = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(parts[i].height, c.sizes[i]) << "height " << c.height << " part " << i;
      EXPECT_EQ(parts[i].y, y);
      y = static_cast<std::uint16_t>(y + parts[i].height);
    }
  }
}

TEST(Paragraph, WrapsAtWordsTrimmingBlanksAndBreaksLongWords) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  // Width counts cells, so a width of 6 holds three Chinese characters, and these may break
  // without a blank. At width 9, "shell here" needs 10 and is split. Blanks at a break are
  // dropped, and empty text still gives one empty line.
  const std::vector<Case> cases = {
      {"Run a shell here", 20, {"Run a shell here"}},
      {"Run a shell here", 9, {"Run a", "shell", "here"}},
      {"aa   bb", 4, {"aa", "bb"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"在这里运行终端", 6, {"在这里", "运行终", "端"}},
      {"", 5, {""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(List, ScrollsJustEnoughToShowTheSelectionAndKeepsItsOffset) {
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("item" + std::to_string(i));
  Buffer b = frame_of(8, 3);
  ListState s{0, 0};
  // Clears the buffer but leaves the state's offset alone, so each call scrolls on from where the
  // last one stopped.
  auto draw = [&](std::size_t sel) {
    s.selected = sel;
    b.reset(Rect{0, 0, 8, 3});
    draw_list(b, b.area(), items, s);
    return b.lines();
  };
  EXPECT_EQ(draw(2), (std::vector<std::string>{"  item0 ", "  item1 ", "> item2 "}));
  // With three rows and offset 0 the window shows items 0 to 2. Selecting 3 moves the offset to 1,
  // just far enough to put it on the last row; selecting 9 later gives 9 - 2 = 7.
  EXPECT_EQ(draw(3)[0], "  item1 ");
  EXPECT_EQ(s.offset, 1u);
  EXPECT_EQ(draw(2)[0], "  item1 ");  // back up inside the window: no scroll
  EXPECT_EQ(draw(0)[0], "> item0 ");
  EXPECT_EQ(draw(9)[2], "> item9 ");
  EXPECT_EQ(s.offset, 7u);
  // The highlight covers all 8 columns of the row, not just the text.
  EXPECT_EQ(b.style_mask(), "........\n........\nRRRRRRRR\n");
  // Dropping the selection does not reset the offset, so the first row still shows item7.
  s.selected.reset();
  b.reset(Rect{0, 0, 8, 3});
  draw_list(b, b.area(), items, s);
  EXPECT_EQ(b.lines()[0], "item7   ");  // nothing selected: no indent
}

TEST(Renderer, WritesOnlyTheCellsThatChanged) {
  Renderer r;
  Buffer b = frame_of(4, 2);
  b.set_string(0, 0, "ab", 4);
  std::string out;
  r.render(b, out);
  // A new screen is cleared, so its blank cells need no writing.
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mab");
  out.clear();
  // The renderer remembers the frame it wrote last, so an unchanged buffer produces no bytes at
  // all.
  r.render(b, out);
  EXPECT_EQ(out, "");
  b.set_string(3, 1, "z", 1, Style{.reverse = true});
  out.clear();
  r.render(b, out);
  // Cursor positions count from 1 with the row first, so cell x 3, y 1 becomes 2;4. The style is
  // reset at the end so that reverse does not leak into later output.
  EXPECT_EQ(out, "\x1b[2;4H\x1b[0;7mz\x1b[0m");
  // Two neighbouring changes share one cursor move.
  b.set_string(1, 0, "xy", 2);
  out.clear();
  r.render(b, out);
  EXPECT_EQ(out, "\x1b[1;2H\x1b[0mxy");
}

TEST(Renderer, ShortGapsAreWrittenLongOnesJumped) {
  Renderer r;
  Buffer b = frame_of(20, 1);
  b.set_string(0, 0, "a b", 3);
  b.set_string(10, 0, "c", 1);
  std::string out;
  r.render(b, out);
  // The single unchanged blank between a and b is written, being shorter than a cursor move. The
  // seven blanks from column 3 to 9 are jumped by moving to column 11, which is cell 10.
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0ma b\x1b[1;11Hc");
}

// Applies renderer output to a grid of cells, as a terminal would (only what the renderer
// writes: CUP, SGR 0 and 0;7, ED 2, and characters with their widths).
struct MiniTerminal {
  // Cells are stored row by row, so cell x, y is at y * w + x. The cursor fields count from 0,
  // unlike the positions in the escape sequences.
  std::uint16_t w, h;
  std::vector<std::string> text;
  std::vector<bool> reverse;
  int x = 0, y = 0;
  bool rev = false;
  MiniTerminal(std::uint16_t width, std::uint16_t height)
      : w(width),
        h(height),
        text(std::size_t{width} * height, " "),
        reverse(std::size_t{width} * height) {}
  void apply(const std::string& out) {
    std::size_t i = 0;
    while (i < out.size()) {
      if (out[i] == '\x1b') {
        // The sequences handled here end in H, m or J, so the first of these letters closes the
        // sequence. The parameters start two bytes in, after ESC and the bracket.
        const auto end = out.find_first_of("HmJ", i);
        const std::string params = out.substr(i + 2, end - i - 2);
        if (out[end] == 'H') {
          // stoi stops at the semicolon, so "2;4" gives row 2 here and column 4 on the next line,
          // stored as y 1 and x 3.
          y = std::stoi(params) - 1;
          x = std::stoi(params.substr(params.find(';') + 1)) - 1;
        } else if (out[end] == 'm') {
          rev = params == "0;7";
        } else {
          std::fill(text.begin(), text.end(), " ");
          std::fill(reverse.begin(), reverse.end(), false);
        }
        i = end + 1;
        continue;
      }
      const std::size_t start = i;
      const char32_t c = base::decode_utf8_next(out, i);
      const int cw = char_width(c);
      if (cw == 0) {  // a mark joins the character before it
        // The cursor has already moved past the base character, hence x - 1. This fits one-cell
        // bases, such as the e in the test's words.
        text[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x - 1)] +=
            out.substr(start, i - start);
        continue;
      }
      // A wide character needs both of its cells inside the row, so its second cell is the one
      // checked.
      ASSERT_LT(x + cw - 1, w) << "wrote past the right edge";
      const std::size_t at = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
      text[at] = out.substr(start, i - start);
      reverse[at] = rev;
      if (cw == 2) {
        // The right half holds empty text, which is what the random test expects for a
        // continuation cell.
        text[at + 1] = "";
        reverse[at + 1] = rev;
      }
      x += cw;
    }
  }
};

TEST(Renderer, RandomFramesLeaveTheScreenEqualToTheBuffer) {
  // The fixed seed lets the same build replay the same frames, so a reported frame number can be
  // reached again.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"a", "bc", "中", "文字", "e\xCC\x81",
                                          " ", "★",  "│",  "xyz"};
  // One renderer serves all frames, so each frame after the first is drawn as changes on top of
  // the last, and a mistake left on the screen shows up in a later comparison.
  Renderer r;
  std::uint16_t w = 12, h = 4;
  MiniTerminal screen(w, h);
  Buffer b = frame_of(w, h);
  for (int frame = 0; frame < 300; ++frame) {
    if (frame % 50 == 49) {  // a new size
      // Widths run from 5 to 14 and heights from 1 to 5.
      w = static_cast<std::uint16_t>(5 + rng() % 10);
      h = static_cast<std::uint16_t>(1 + rng() % 5);
      screen = MiniTerminal(w, h);
      b.reset(Rect{0, 0, w, h});
    }
    // The buffer is not cleared between frames, so new strings land on old ones and often cut wide
    // characters in half. Each string has 1 to 4 words, and its width limit may be 0.
    for (int n = 0; n < 3; ++n) {
      std::string text;
      for (int k = static_cast<int>(rng() % 4); k >= 0; --k) text += words[rng() % words.size()];
      b.set_string(static_cast<std::uint16_t>(rng() % w), static_cast<std::uint16_t>(rng() % h),
                   text, static_cast<std::uint16_t>(rng() % (w + 1)),
                   Style{.reverse = rng() % 3 == 0});
    }
    std::string out;
    r.render(b, out);
    screen.apply(out);
    for (std::uint16_t yy = 0; yy < h; ++yy)
      for (std::uint16_t xx = 0; xx < w; ++xx) {
        const Cell& c = b.at(xx, yy);
        const std::size_t at = static_cast<std::size_t>(yy) * w + xx;
        ASSERT_EQ(screen.text[at], c.continuation ? "" : c.symbol)
            << "frame " << frame << " at " << xx << "," << yy;
        ASSERT_EQ(screen.reverse[at], c.style.reverse)
            << "frame " << frame << " at " << xx << "," << yy;
      }
  }
}

TEST(Renderer, WideCharactersAndResizes) {
  Renderer r;
  Buffer b = frame_of(4, 1);
  b.set_string(0, 0, "abcd", 4);
  std::string out;
  r.render(b, out);
  b.reset(Rect{0, 0, 4, 1});
  // The row becomes blank, 中 over two cells, blank, so all four cells differ from abcd and one
  // cursor move covers them.
  b.set_string(1, 0, "中", 2);
  out.clear();
  r.render(b, out);
  // The cursor passes the continuation cell with the wide character; the cell after it moves on.
  EXPECT_EQ(out, "\x1b[1;1H\x1b[0m 中 ");
  out.clear();
  b.reset(Rect{0, 0, 3, 1});
  r.render(b, out);
  EXPECT_TRUE(out.starts_with("\x1b[0m\x1b[2J")) << "a new size repaints everything";
}

// One reader takes all the chunks in order, so a sequence cut between two chunks has to be carried
// over. `flush` plays the part of a caller that has stopped waiting for more bytes.
std::vector<Event> keys_of(std::vector<std::string> chunks, bool flush = false) {
  KeyReader reader;
  std::vector<Event> out;
  for (const auto& c : chunks) reader.feed(c, out);
  if (flush) reader.flush_pending(out);
  return out;
}

KeyEvent k(Key key) {
  return KeyEvent{.key = key};
}
KeyEvent ch(char32_t c) {
  return KeyEvent{.key = Key::Char, .ch = c};
}
KeyEvent ctrl(char32_t c) {
  return KeyEvent{.key = Key::Char, .ch = c, .ctrl = true};
}

TEST(KeyReader, DecodesTheKeysTheScreensUse) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<Event> events;
  };
  // Arrows come in two forms, after ESC [ and after ESC O, and both must give the same key. In
  // "1;5" the 5 is the modifier for Ctrl. Line ends inside a paste are kept as they came, while
  // outside one CR and LF are both Enter.
  const std::vector<Case> cases = {
      {{"\x1b[A\x1b[B\x1bOA\x1bOB"}, {k(Key::Up), k(Key::Down), k(Key::Up), k(Key::Down)}},
      {{"\r", "\n", "\x7f", "\x08", "\t"},
       {k(Key::Enter), k(Key::Enter), k(Key::Backspace), k(Key::Backspace), k(Key::Tab)}},
      {{"\x03"}, {ctrl(U'c')}},
      {{"q中"}, {ch(U'q'), ch(U'中')}},
      // A character and a sequence split across reads.
      {{"\xE4\xB8", "\xAD", "\x1b", "[", "1;5", "C"},
       {ch(U'中'), KeyEvent{.key = Key::Right, .ctrl = true}}},
      {{"\x1b[3~\x1b[5~\x1b[H\x1b[Z"},
       {k(Key::Delete), k(Key::PageUp), k(Key::Home),
        KeyEvent{.key = Key::BackTab, .shift = true}}},
      {{"\x1bx"}, {KeyEvent{.key = Key::Char, .ch = U'x', .alt = true}}},
      {{"\x1b[I\x1b[O"}, {OtherEvent{}, OtherEvent{}}},  // focus reports
      {{"\x1b[200~/tmp/a b\r\n", "x\x1b[20", "1~q"}, {PasteEvent{"/tmp/a b\r\nx"}, ch(U'q')}},
      {{"\x1b[200~\x1b[A\x1b[201~"}, {PasteEvent{"\x1b[A"}}},  // a paste is text, not keys
      // A sequence that never ends is dropped instead of holding the keys after it.
      {{"\x1b[" + std::string(100, '1'), "q"}, {OtherEvent{}, ch(U'q')}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(keys_of(cases[i].chunks), cases[i].events) << "case " << i;
}

TEST(KeyReader, ALoneEscapeWaitsUntilTheCallerGivesUp) {
  KeyReader reader;
  std::vector<Event> out;
  // A lone ESC may be the Esc key or the start of a sequence, so the reader holds it back and
  // reports it as pending.
  reader.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(reader.pending());
  reader.flush_pending(out);
  EXPECT_EQ(out, std::vector<Event>{k(Key::Esc)});
  EXPECT_FALSE(reader.pending());
  // "ESC [" with nothing after it: the Esc key, then "[" typed.
  EXPECT_EQ(keys_of({"\x1b["}, true), (std::vector<Event>{k(Key::Esc), ch(U'[')}));
  // ESC ESC: the first is a key at once.
  EXPECT_EQ(keys_of({"\x1b\x1b"}, true), (std::vector<Event>{k(Key::Esc), k(Key::Esc)}));
  // An unfinished paste is not cut short by the wait.
  KeyReader paste;
  out.clear();
  paste.feed("\x1b[200~abc", out);
  // Flushing must not emit the abc read so far, or the paste would arrive in pieces and its end
  // marker would have no start.
  paste.flush_pending(out);
  paste.feed("\x1b[201~", out);
  EXPECT_EQ(out, std::vector<Event>{PasteEvent{"abc"}});
}

TEST(EventReader, EscapeBecomesAKeyWhenNothingFollowsWithinTheWait) {
  testing::FakeTerminal t;
  // Two separate reads: the first leaves the reader with a pending ESC, and the second completes
  // the arrow.
  t.input = {"\x1b", "[A"};
  EventReader events(t);
  // The rest of the sequence arrives within the wait: one arrow, no Esc.
  auto e = events.next(std::chrono::milliseconds(250));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, Event{k(Key::Up)});
  t.input = {"\x1b"};
  e = events.next(std::chrono::milliseconds(250));
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, Event{k(Key::Esc)});
  // With the input used up, the result is a success without an event. Callers therefore check
  // twice, once for failure and once for an event.
  e = events.next(std::chrono::milliseconds(250));
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
}

TEST(EventReader, FailuresNameTheStep) {
  testing::FakeTerminal t;
  t.fail_on["poll"] = 1;
  EventReader events(t);
  auto e = events.next(std::chrono::milliseconds(250));
  ASSERT_FALSE(e);
  // The chain lists the step that failed first and the terminal's own error after it.
  EXPECT_EQ(e.error().chain(),
            (std::vector<std::string>{"failed to poll terminal event", "poll refused"}));
  // The poll failure applied only to the first call, so this one gets past polling and reaches the
  // read.
  t.input = {"x"};
  t.fail_on["read"] = 1;
  e = events.next(std::chrono::milliseconds(250));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "failed to read terminal event");
}

}  // namespace
}  // namespace velomink::tui
