// A live session of the real binary in which the child prints many numbered lines while the app
// asks for snapshots (one at a time, as the program allows) and acknowledges what it rendered.
// A snapshot's window holds only the newest rows, so rows that scrolled off in output still
// pending when a request came reach the app through the transcript: an app that pages it for
// what its windows missed gets every line once, in order.

#include <charconv>
#include <unordered_set>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::TerminalRow;

// The number of a row that reads "n=<digits>" (trailing blanks are never sent), else nothing.
std::optional<int> line_number(const TerminalRow& row) {
  const std::string text = terminal_core::test::row_text(row);
  if (!text.starts_with("n=") || text.size() == 2) return std::nullopt;
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// What the app learns of the rows that left the screen, in the order it learns it: the rows of
// every patch it applies (append_scrollback) and the rows of each snapshot's window it did not
// hold yet (a window repeats the newest rows, so a row already held is not counted again).
//
// With `page_transcript`, the app also mends a hole the way the transcript allows: when the
// first row of a snapshot's window is not one it holds, the app pages
// the transcript backwards (request_transcript_v2) to that row and takes the rows between it and
// the window, in order, before the window and what followed it.
class ScrolledRows {
 public:
  explicit ScrolledRows(bool page_transcript) : page_transcript_(page_transcript) {}

  [[nodiscard]] bool paging() const { return paging_; }
  [[nodiscard]] int pages() const { return pages_; }
  [[nodiscard]] int holes() const { return holes_; }

  void apply(LiveApp& s, const PlainMsg& m) {
    if (const auto* snap = m.get_if<protocol::TerminalSnapshotV2>()) {
      const auto& window = snap->scrollback_window;
      const bool joins = window.empty() || seen_.contains(window.front().line_id);
      if (!joins) ++holes_;
      if (!joins && page_transcript_ && !paging_) {
        paging_ = true;
        hole_after_ = newest_;
        entries_.clear();
        request_page(s, std::nullopt);
      }
      for (const auto& row : window) take(row);
    } else if (const auto* p = m.get_if<protocol::TerminalPatchV2>()) {
      // Only a patch the replica applies counts: one of another epoch, or one that does not
      // follow, is not shown by an app.
      const auto& r = s.replica;
      const bool follows = r.has_snapshot && p->base_snapshot_id == r.snapshot_id &&
                           p->terminal_run_id == r.run_id && p->from_state_seq == r.state_seq + 1;
      if (follows) {
        for (const auto& op : p->ops)
          if (const auto* sb = std::get_if<protocol::PatchOp::AppendScrollback>(&op.value))
            for (const auto& row : sb->rows) take(row.value());
      }
    } else if (const auto* chunk = m.get_if<protocol::TranscriptChunkV2>()) {
      if (paging_) on_chunk(s, *chunk);
    }
    s.replica.apply(m);
    // The replica's own scrollback is only needed for its window bookkeeping: cut it as an app
    // would, far above one window.
    while (s.replica.scrollback.size() > 4096) s.replica.scrollback.pop_front();
  }

  // The numbered lines in the order the app got them, then those on its screen.
  [[nodiscard]] std::vector<int> numbers(const LiveApp& s) const {
    std::vector<TerminalRow> rows = rows_;
    if (paging_) rows.insert(rows.end(), held_.begin(), held_.end());
    std::vector<int> out;
    for (const auto& row : rows)
      if (auto n = line_number(row)) out.push_back(*n);
    for (const auto& row : s.replica.screen)
      if (auto n = line_number(row)) out.push_back(*n);
    return out;
  }

 private:
  void take(const TerminalRow& row) {
    if (!seen_.insert(row.line_id).second) return;
    newest_ = row.line_id;
    (paging_ ? held_ : rows_).push_back(row);
  }
  void request_page(LiveApp& s, std::optional<std::uint64_t> before) {
    ++pages_;
    s.send(PlainMsg{protocol::RequestTranscriptV2{s.replica.run_id, before, 1000}});
  }
  void on_chunk(LiveApp& s, const protocol::TranscriptChunkV2& chunk) {
    entries_.insert(entries_.begin(), chunk.entries.begin(), chunk.entries.end());
    bool found = false;
    for (const auto& e : chunk.entries)
      for (const auto& row : e.rows) found = found || row.line_id == hole_after_;
    // Holding no scrolled row yet, the app reads the whole transcript.
    if (!found && chunk.has_more && !chunk.entries.empty()) {
      request_page(s, chunk.entries.front().entry_id);
      return;
    }
    // The rows after the app's newest one (from the first when it holds none), up to the first
    // row it holds (the window's).
    bool after = !hole_after_;
    std::vector<TerminalRow> mend;
    for (const auto& e : entries_) {
      for (const auto& row : e.rows) {
        if (row.line_id == hole_after_) {
          after = true;
          continue;
        }
        if (!after) continue;
        if (seen_.contains(row.line_id)) {
          after = false;
          break;
        }
        mend.push_back(row);
      }
    }
    paging_ = false;
    for (const auto& row : mend) {
      seen_.insert(row.line_id);
      rows_.push_back(row);
    }
    rows_.insert(rows_.end(), held_.begin(), held_.end());
    held_.clear();
  }

  bool page_transcript_;
  std::unordered_set<std::uint64_t> seen_;
  std::optional<std::uint64_t> newest_;
  std::vector<TerminalRow> rows_;
  // Paging: the row the hole follows, the entries read so far (oldest first), and the rows
  // learned since the hole was seen.
  bool paging_ = false;
  std::optional<std::uint64_t> hole_after_;
  std::vector<protocol::TerminalTranscriptEntryV2> entries_;
  std::vector<TerminalRow> held_;
  int pages_ = 0;
  int holes_ = 0;
};

// The first places where `got` is not 1, 2, ..., `count` (at most `limit` of them).
std::string first_faults(const std::vector<int>& got, int count, std::size_t limit = 8) {
  std::string out;
  std::size_t faults = 0;
  int expected = 1;
  for (int n : got) {
    if (n != expected && faults++ < limit)
      out += " " + std::to_string(expected - 1) + "->" + std::to_string(n);
    expected = n + 1;
  }
  if (expected != count + 1) out += " last " + std::to_string(expected - 1);
  return out;
}

// The child prints `lines` numbered lines while the app keeps one snapshot request in flight
// and acknowledges what it renders; the numbers the app holds once the lines have ended.
void print_lines_while_asking_for_snapshots(LiveApp& s, ScrolledRows& rows, int lines) {
  s.type("seq -f n=%g 1 " + std::to_string(lines) + "; echo seq''-done\r");
  bool snapshot_in_flight = false;
  int snapshots = 0;
  int acks = 0;
  auto last_ack = Clock::now();
  auto last_beat = Clock::now();
  const auto deadline = Clock::now() + 120s;
  bool done = false;
  while (!done && Clock::now() < deadline) {
    if (!snapshot_in_flight && !rows.paging()) {
      protocol::RequestSnapshotV2 request;
      request.terminal_run_id = s.replica.run_id;
      s.send(PlainMsg{request});
      snapshot_in_flight = true;
    }
    auto m = s.next();
    ASSERT_TRUE(m) << m.error().one_line();
    rows.apply(s, *m);
    if (m->kind() == K::TerminalSnapshotV2) {
      snapshot_in_flight = false;
      ++snapshots;
    }
    if (m->kind() == K::TerminalPatchV2 && Clock::now() - last_ack >= 5ms) {
      last_ack = Clock::now();
      ++acks;
      s.send(PlainMsg{
          protocol::RenderAckV2{s.replica.run_id, s.replica.snapshot_id, s.replica.state_seq}});
    }
    if (Clock::now() - last_beat >= 1s) {
      last_beat = Clock::now();
      s.send(PlainMsg{PlainMsg::Heartbeat{}});
    }
    done = !rows.paging() && s.screen().find("\nseq-done\n") != std::string::npos;
  }
  ASSERT_TRUE(done) << "the lines never ended on the app's screen:\n" << s.screen();
  std::cout << "[ rows     ] " << snapshots << " snapshots, " << acks << " render acks, "
            << rows.holes() << " windows that did not join on, " << rows.pages()
            << " transcript pages\n";
}

void expect_every_line_once_in_order(const LiveApp& s, const ScrolledRows& rows, int lines) {
  const std::vector<int> got = rows.numbers(s);
  std::vector<int> all(static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "lines out of place:" << first_faults(got, lines);
}

TEST(SessionScrolledRowsE2e, LongPagingTheTranscriptMendsWhatTheWindowsMissed) {
  constexpr int kLines = 40000;
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ScrolledRows rows(true);
  ASSERT_NO_FATAL_FAILURE(print_lines_while_asking_for_snapshots(s, rows, kLines));
  expect_every_line_once_in_order(s, rows, kLines);
  EXPECT_TRUE(s.local_shows("n=40000\n", 5s));
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
