// The transcript: paging backwards through entries, eviction, screen frames with their
// de-duplication and fragments, and the chunk's budget.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/terminal/codec.hpp"
#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::RequestTranscriptV2;
using protocol::TerminalTranscriptEntryKind;
using protocol::TerminalTranscriptEntryV2;

class FixedClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  std::int64_t unix_ms() const override { return ms; }
  std::int64_t ms = 1'700'000'000'123;
};

// A one-row core whose every feed of "kN\r\n" scrolls exactly one row into the transcript.
TerminalCore one_row_core(int entries) {
  // On a single row a line break has to scroll, so "k1" becomes entry 1, "k2" entry 2 and so on.
  TerminalCore core = make_core(10, 1);
  for (int i = 1; i <= entries; ++i) feed(core, fmt::format("k{}\r\n", i));
  return core;
}

std::vector<std::uint64_t> ids_of(const protocol::TranscriptChunkV2& c) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : c.entries) ids.push_back(e.entry_id);
  return ids;
}

TEST(TerminalCoreTranscript, Paging) {
  TerminalCore core = one_row_core(10);
  ASSERT_EQ(core.transcript().entries().size(), 10u);
  struct Case {
    std::optional<std::uint64_t> before;
    std::uint32_t max;
    std::vector<std::uint64_t> want;
    bool has_more;
  };
  // `before` is exclusive, and the page is the newest entries below it, given oldest first: before
  // 8 with a maximum of 3 gives 5, 6, 7. has_more tells whether older entries remain, so before 4
  // gives 1, 2, 3 and false.
  const Case cases[] = {
      {std::nullopt, 3, {8, 9, 10}, true},
      {8, 3, {5, 6, 7}, true},
      {4, 3, {1, 2, 3}, false},
      {2, 3, {1}, false},
      {1, 3, {}, false},  // before every stored id
      {0, 3, {}, false},
      {500, 2, {9, 10}, true},        // above every id: the newest
      {std::nullopt, 0, {10}, true},  // 0 asks for at most one
      {std::nullopt, 100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.before ? std::to_string(*c.before) : "none") << " " << c.max);
    // The run id in the request is not matched: the answer carries the core's own.
    const auto chunk = core.transcript_chunk(RequestTranscriptV2{"ignored", c.before, c.max});
    EXPECT_EQ(ids_of(chunk), c.want);
    EXPECT_EQ(chunk.has_more, c.has_more);
    EXPECT_EQ(chunk.before_entry_id, c.before);
    EXPECT_EQ(chunk.terminal_run_id, "run1");
    EXPECT_EQ(chunk.attrs, core.attrs());
    over_the_wire({PlainMsg{chunk}});
  }
  EXPECT_EQ(core.transcript().entries().size(), 10u);
  EXPECT_EQ(row_text(core.transcript().entries()[9].entry().rows[0]), "k10");
}

TEST(TerminalCoreTranscript, FreshCoreHasNothing) {
  TerminalCore core = make_core();
  // The red x adds a second attribute beside the default, but no row has left the screen. The
  // chunk still brings the whole table.
  feed(core, "\x1b[31mx");
  const auto chunk = core.transcript_chunk(RequestTranscriptV2{"run1", std::nullopt, 50});
  EXPECT_TRUE(chunk.entries.empty());
  EXPECT_FALSE(chunk.has_more);
  EXPECT_EQ(chunk.attrs.size(), 2u);
}

TEST(TerminalCoreTranscript, KeepsTheNewest2000Entries) {
  TerminalCore core = one_row_core(2001);
  const auto& entries = core.transcript().entries();
  ASSERT_EQ(entries.size(), 2000u);
  // Eviction drops the oldest entry and leaves the ids of the others alone, so the front now has
  // id 2 at index 0.
  EXPECT_EQ(entries.front().entry().entry_id, 2u);
  EXPECT_EQ(entries.back().entry().entry_id, 2001u);
  std::uint64_t bytes = 0;
  for (const auto& e : entries) {
    // An entry's encoded_size is what it adds to a chunk, found by taking a chunk without entries
    // from the same chunk with one. The array header is as wide for none as for one, so nothing
    // else is left in the difference.
    EXPECT_EQ(
        e.encoded_size,
        wire_len(
            PlainMsg{protocol::TranscriptChunkV2{"run1", std::nullopt, {e.entry()}, {}, false}}) -
            wire_len(PlainMsg{protocol::TranscriptChunkV2{"run1", std::nullopt, {}, {}, false}}));
    bytes += e.encoded_size;
  }
  EXPECT_EQ(core.transcript().encoded_bytes(), bytes);
  std::uint64_t cells = 0;
  for (const auto& e : entries) cells += row_cell_count(e.entry().rows[0]);
  EXPECT_EQ(core.transcript().cell_count(), cells);
}

TEST(TerminalCoreTranscript, EntryFields) {
  FixedClock clock;
  TerminalCore core = make_core(10, 1);
  // The core keeps using this very object: the change of clock.ms further down reaches it. The
  // clock is declared before the core so that it outlives it.
  core.set_clock(clock);
  feed(core, "a\r\nb");
  ASSERT_EQ(core.transcript().entries().size(), 1u);
  const auto& e = core.transcript().entries()[0].entry();
  EXPECT_EQ(e.entry_id, 1u);
  EXPECT_EQ(e.terminal_run_id, "run1");
  EXPECT_EQ(e.state_seq, 1u);
  EXPECT_EQ(e.kind, TerminalTranscriptEntryKind::NormalScrollback);
  EXPECT_EQ(e.cols, 10u);
  EXPECT_EQ(e.captured_at_unix_ms, 1'700'000'000'123u);
  EXPECT_FALSE(e.frame_fragment);
  clock.ms = -5;  // before 1970
  feed(core, "\r\n");
  // The stored time is unsigned, so a negative one becomes 0 instead of turning into a huge
  // number.
  EXPECT_EQ(core.transcript().entries()[1].entry().captured_at_unix_ms, 0u);
}

TEST(TerminalCoreTranscript, AlternateScreenFrames) {
  TerminalCore core = make_core(20, 4);
  feed(core, "\x1b[?1049h");
  EXPECT_TRUE(core.transcript().entries().empty()) << "a blank screen is no frame";
  feed(core, "\x1b[Hmenu\x1b[2;1Hitem");
  ASSERT_EQ(core.transcript().entries().size(), 1u);
  // Redrawn the same: still one frame.
  for (int i = 0; i < 3; ++i) feed(core, "\x1b[2J\x1b[Hmenu\x1b[2;1Hitem");
  // The frame is compared after the whole feed, so the clearing in the middle of it leaves no
  // blank or half-drawn frame.
  EXPECT_EQ(core.transcript().entries().size(), 1u);
  const auto& e = core.transcript().entries()[0].entry();
  EXPECT_EQ(e.kind, TerminalTranscriptEntryKind::AltScreenFrame);
  EXPECT_EQ(e.rows.size(), 4u);
  EXPECT_FALSE(e.frame_fragment);
  ASSERT_TRUE(core.transcript().last_frame());
  EXPECT_EQ(core.transcript().last_frame()->frame_id, e.entry_id);
  // One cell changed: a new frame.
  feed(core, "\x1b[2;1HItem");
  EXPECT_EQ(core.transcript().entries().size(), 2u);
  // The same content at another width: a new frame.
  ASSERT_TRUE(core.resize_messages(protocol::ResizeEventV2{1, 30, 4, "s", 0}, false));
  feed(core, "");
  EXPECT_EQ(core.transcript().entries().size(), 3u);
  EXPECT_EQ(core.transcript().entries()[2].entry().cols, 30u);
}

TEST(TerminalCoreTranscript, ScreenFramesOnTheNormalScreenWhenAsked) {
  TerminalCore core = make_core(20, 3);
  feed(core, "prompt");
  EXPECT_TRUE(core.transcript().entries().empty());
  core.codex_like() = true;
  feed(core, "!");
  ASSERT_EQ(core.transcript().entries().size(), 1u);
  EXPECT_EQ(core.transcript().entries()[0].entry().kind, TerminalTranscriptEntryKind::ScreenFrame);
  feed(core, "");
  EXPECT_EQ(core.transcript().entries().size(), 1u);
  core.codex_like() = false;
  // The capture step runs even for a feed without bytes. With the flag off on the normal screen it
  // clears the last frame, which the de-duplication compares with.
  feed(core, "");
  EXPECT_FALSE(core.transcript().last_frame());
  // With the last frame forgotten, the same screen counts as new again.
  core.codex_like() = true;
  feed(core, "");
  EXPECT_EQ(core.transcript().entries().size(), 2u);
}

TEST(TerminalCoreTranscript, LargeFramesAreFragmented) {
  TerminalCore core = make_core(4096, 64);
  feed(core, "\x1b[?1049h");
  std::string s;
  for (int r = 0; r < 64; ++r)
    s += fmt::format("\x1b[{};1H{}", r + 1, std::string(4096, static_cast<char>('a' + r % 26)));
  feed(core, s);
  const auto& entries = core.transcript().entries();
  ASSERT_GE(entries.size(), 2u);
  const std::uint64_t base = entries[0].entry().entry_id;
  const auto n = static_cast<std::uint32_t>(entries.size());
  std::size_t rows = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    const auto& e = entries[k].entry();
    EXPECT_EQ(e.entry_id, base + k);
    ASSERT_TRUE(e.frame_fragment);
    // Each piece names the id of the first one as the frame, its own index and the count. With ids
    // running on from `base`, a reader can tell whether it holds the complete frame.
    EXPECT_EQ(*e.frame_fragment, (protocol::TerminalTranscriptFrameFragmentV2{base, k, n}));
    EXPECT_LE(entries[k].encoded_size, kMaxEntryBytes);
    EXPECT_EQ(entries[k].encoded_size, protocol::msgpack::encoded_len(e));
    rows += e.rows.size();
  }
  EXPECT_EQ(rows, 64u);
  EXPECT_EQ(core.transcript().last_frame()->fragment_count, n);
  // Redrawn unchanged: recognised piece by piece.
  feed(core, s);
  EXPECT_EQ(entries.size(), n);
  // A chunk gets the newest fragments that fit one message.
  const auto chunk = core.transcript_chunk(RequestTranscriptV2{"run1", std::nullopt, 1000});
  EXPECT_FALSE(chunk.entries.empty());
  EXPECT_LE(wire_len(PlainMsg{chunk}), kRelayBudget);
  EXPECT_TRUE(chunk.has_more);
}

TerminalTranscriptEntryV2 entry_with_text(
    std::uint64_t id, std::size_t text_len,
    std::optional<protocol::TerminalTranscriptFrameFragmentV2> f = {}) {
  TerminalTranscriptEntryV2 e;
  e.entry_id = id;
  e.terminal_run_id = "run1";
  e.kind = f ? TerminalTranscriptEntryKind::AltScreenFrame
             : TerminalTranscriptEntryKind::NormalScrollback;
  e.cols = 80;
  // The text is one cell of `text_len` bytes, so one more character makes the entry one byte
  // longer, as long as the string's length prefix keeps its width. The budget boundary test relies
  // on that.
  e.rows.push_back(protocol::TerminalRow{id, false, {{0, {{std::string(text_len, 'x'), 1}}}}});
  e.frame_fragment = f;
  return e;
}

TEST(TerminalCoreTranscript, AFragmentedFrameLeavesAsAWhole) {
  TerminalTranscript t;
  for (std::uint32_t k = 0; k < 3; ++k)
    t.push_transcript_entry(
        entry_with_text(1 + k, 4, protocol::TerminalTranscriptFrameFragmentV2{1, k, 3}));
  for (std::uint64_t id = 4; id <= 2001; ++id) t.push_transcript_entry(entry_with_text(id, 4));
  // 2001 entries are one over the limit of 2000, but the oldest is piece 0 of a frame of three.
  // Dropping it alone would leave a frame that cannot be put together, so all three go and 2001 -
  // 3 = 1998 remain.
  ASSERT_EQ(t.entries().size(), 1998u);
  EXPECT_EQ(t.entries().front().entry().entry_id, 4u);
  EXPECT_EQ(t.next_entry_id(), 2002u);
  EXPECT_TRUE(t.evict_oldest_transcript_entry());
  EXPECT_EQ(t.entries().size(), 1997u);
  TerminalTranscript empty;
  EXPECT_FALSE(empty.evict_oldest_transcript_entry());
}

TEST(TerminalCoreTranscript, ChunkBudgetBoundary) {
  // Two entries whose chunk is exactly the budget, then one byte more.
  const std::vector<protocol::CellAttr> attrs{protocol::CellAttr{}};
  for (const std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    TerminalTranscript t;
    t.push_transcript_entry(entry_with_text(1, 480'000));
    const auto probe = [&](std::size_t len) {
      return wire_len(PlainMsg{protocol::TranscriptChunkV2{
          "run1", std::nullopt, {t.entries()[0].entry(), entry_with_text(2, len)}, attrs, true}});
    };
    // The probe gives the chunk size with 480000 characters in the second entry, and the distance
    // from there to the wanted size is added to the length. has_more takes the same space as true
    // or false, so the probe's fixed true does not matter.
    const std::size_t len = 480'000 + kRelayBudget + extra - probe(480'000);
    ASSERT_EQ(probe(len), kRelayBudget + extra);
    t.push_transcript_entry(entry_with_text(2, len));
    const auto chunk = t.chunk("run1", std::nullopt, 10, attrs);
    // The page is filled from the newest entry back, so with one byte too many entry 2 stays and
    // entry 1 is left for the next page.
    EXPECT_EQ(chunk.entries.size(), extra == 0 ? 2u : 1u);
    EXPECT_EQ(chunk.has_more, extra != 0);
    if (extra == 0) {
      EXPECT_EQ(wire_len(PlainMsg{chunk}), kRelayBudget);
    }
    EXPECT_LE(wire_len(PlainMsg{chunk}), kRelayBudget);
  }
}

TEST(TerminalCoreTranscript, OversizedRowsStayOut) {
  TerminalTranscript t;
  protocol::TerminalRow big{1, false, {{0, {{std::string(600'000, 'x'), 1}}}}};
  protocol::TerminalRow small{2, false, {{0, {{"s", 1}}}}};
  const std::vector<RowRef> rows{std::make_shared<const PackedRow>(PackedRow::pack(big)),
                                 std::make_shared<const PackedRow>(PackedRow::pack(small))};
  // Scrollback rows are judged one by one: the row of 600000 bytes is too large for an entry and
  // is skipped, and the small row after it still gets its own.
  t.append_scrollback_entries(rows, "run1", 3, 80, 0);
  ASSERT_EQ(t.entries().size(), 1u);
  EXPECT_EQ(t.entries()[0].entry().rows, std::vector<protocol::TerminalRow>{small});
  // A frame is taken whole or not at all: one row that cannot fit keeps the small one out too, and
  // no last frame is remembered.
  t.append_transcript_rows(TerminalTranscriptEntryKind::AltScreenFrame, rows, 3, "run1", 80, 0);
  EXPECT_EQ(t.entries().size(), 1u);
  EXPECT_FALSE(t.last_frame());
}

TEST(TerminalCoreTranscript, FrameHashIgnoresLineIds) {
  std::vector<protocol::TerminalRow> a{{1, false, {{0, {{"a", 1}}}}}};
  auto b = a;
  // The line id says which row it is, not what it shows, so the same content under new ids counts
  // as the same frame. The wrap flag does change the hash.
  b[0].line_id = 99;
  EXPECT_EQ(frame_hash(a), frame_hash(b));
  b[0].wrapped = true;
  EXPECT_NE(frame_hash(a), frame_hash(b));
  // FNV-1a over the numbers as 8 bytes little-endian: no rows; then one row with one cell "a".
  EXPECT_EQ(frame_hash(std::span<const protocol::TerminalRow>{}), 0xa8c7f832281a39c5ULL);
  // `a` is untouched by the changes to `b`. Fixed values catch a change in the order or width of
  // the hashed numbers, which comparing two results of the same function would miss.
  EXPECT_EQ(frame_hash(a), 0x5888094fe069f69fULL);
}

}  // namespace
}  // namespace velomink::terminal_core::test
