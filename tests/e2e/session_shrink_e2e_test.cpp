// A live session of the real binary whose shell has filled its 100x30 screen, the cursor on the
// last row, when the app's size of 100x20 arrives. The rows above the cursor leave the top as
// a scroll would take them: the app's screen keeps the newest lines and the prompt, the rows
// that left are in the transcript, and together they hold every line once, in order.

#include <charconv>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

// The number of a row that reads "line <digits>", else nothing.
std::optional<int> line_number(const protocol::TerminalRow& row) {
  const std::string text = terminal_core::test::row_text(row);
  if (!text.starts_with("line ") || text.size() == 5) return std::nullopt;
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data() + 5, text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The rows of the whole transcript, oldest first, paged backwards as an app does.
std::vector<protocol::TerminalRow> transcript_rows(LiveApp& s) {
  std::vector<protocol::TerminalTranscriptEntryV2> entries;
  std::optional<std::uint64_t> before;
  for (int page = 0; page < 100; ++page) {
    s.send(PlainMsg{protocol::RequestTranscriptV2{s.replica.run_id, before, 1000}});
    std::optional<protocol::TranscriptChunkV2> chunk;
    EXPECT_TRUE(s.until([&](const PlainMsg& m) {
      if (const auto* c = m.get_if<protocol::TranscriptChunkV2>()) chunk = *c;
      return chunk.has_value();
    }));
    if (!chunk) break;
    entries.insert(entries.begin(), chunk->entries.begin(), chunk->entries.end());
    if (!chunk->has_more || chunk->entries.empty()) break;
    before = chunk->entries.front().entry_id;
  }
  std::vector<protocol::TerminalRow> rows;
  for (const auto& e : entries) {
    if (e.kind != protocol::TerminalTranscriptEntryKind::NormalScrollback) continue;
    rows.insert(rows.end(), e.rows.begin(), e.rows.end());
  }
  return rows;
}

TEST(SessionShrinkE2e, AFullScreenShrunkByTheAppKeepsEveryLineOnceInOrder) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_EQ(s.replica.screen.size(), 30u);

  // The command line, 40 lines and the prompt: 12 rows scroll off, the prompt is on the last row.
  s.type("seq -f 'line %02g' 1 40\r");
  ASSERT_TRUE(s.screen_shows("line 40\n$")) << s.screen();

  protocol::ResizeEventV2 resize;
  resize.cols = 100;
  resize.rows = 20;
  resize.resize_seq = 1;
  s.send(PlainMsg{resize});
  ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }));
  ASSERT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }));
  ASSERT_EQ(s.replica.screen.size(), 20u);

  // The screen keeps line 22 to line 40 and the prompt, as xterm and tmux do.
  std::vector<int> on_screen;
  for (const auto& row : s.replica.screen)
    if (auto n = line_number(row)) on_screen.push_back(*n);
  ASSERT_FALSE(on_screen.empty()) << s.screen();
  EXPECT_EQ(on_screen.front(), 22) << s.screen();
  EXPECT_EQ(on_screen.back(), 40) << s.screen();
  EXPECT_EQ(terminal_core::test::row_text(s.replica.screen.back()).substr(0, 1), "$") << s.screen();

  // The transcript, then the screen: every line once, in order.
  std::vector<int> got;
  for (const auto& row : transcript_rows(s))
    if (auto n = line_number(row)) got.push_back(*n);
  const std::size_t in_transcript = got.size();
  got.insert(got.end(), on_screen.begin(), on_screen.end());
  std::vector<int> all(40);
  for (int i = 0; i < 40; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(got, all) << in_transcript << " lines in the transcript; screen:\n" << s.screen();

  // The shell goes on writing on its own row, below line 40, not over an old one.
  s.type("echo after''-resize\r");
  EXPECT_TRUE(s.screen_shows("line 40\n$ echo after''-resize\nafter-resize\n$")) << s.screen();

  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
