#pragma once
// Shared pieces of the terminal core tests: feeding text, the wire round trip of every message
// with its size checks, and Replica, the app's side of the stream written from the record
// definitions alone: it applies snapshots and patches and checks their numbering.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"
#include "terminal_core/core.hpp"

namespace velomink::terminal_core::test {

using protocol::PlainMsg;
using protocol::TerminalPatchV2;
using protocol::TerminalRow;
using protocol::TerminalSnapshotV2;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return base::as_bytes(s);
}

inline TerminalCore make_core(std::uint16_t cols = 80, std::uint16_t rows = 24,
                              std::uint64_t history = 4096) {
  return TerminalCore(TerminalCoreConfig{"run1", history, cols, rows});
}

// Feeds `text` and returns the batch's messages; a feed failure fails the test.
inline std::vector<PlainMsg> feed(TerminalCore& core, std::string_view text) {
  auto batch = core.feed_vt_bytes_transport_batch(bytes_of(text));
  EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().message);
  if (!batch) return {};
  return std::move(*batch).into_messages();
}

inline TerminalFeedBatch feed_batch(TerminalCore& core, std::string_view text) {
  auto batch = core.feed_vt_bytes_transport_batch(bytes_of(text));
  EXPECT_TRUE(batch.has_value()) << (batch ? "" : batch.error().message);
  return batch ? std::move(*batch) : TerminalFeedBatch{};
}

// Every message as the app receives it: encoded, within the relay budget, its encoded length
// as the counter predicts, and read back unchanged.
inline std::vector<PlainMsg> over_the_wire(const std::vector<PlainMsg>& messages) {
  std::vector<PlainMsg> out;
  for (const PlainMsg& m : messages) {
    auto bytes = protocol::serialize(m);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) continue;
    EXPECT_EQ(bytes->size(), protocol::plain_msg_encoded_len(m));
    if (m.get_if<TerminalSnapshotV2>() || m.get_if<TerminalPatchV2>() ||
        m.get_if<protocol::TranscriptChunkV2>()) {
      EXPECT_LE(bytes->size(), kRelayBudget) << m.kind_name();
    }
    auto back = protocol::decode_plain_msg(*bytes);
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().text());
    if (!back) continue;
    EXPECT_TRUE(*back == m) << m.kind_name();
    out.push_back(std::move(*back));
  }
  return out;
}

inline std::size_t wire_len(const PlainMsg& m) {
  auto bytes = protocol::serialize(m);
  return bytes ? bytes->size() : SIZE_MAX;
}

inline const TerminalPatchV2& patch_of(const PlainMsg& m) {
  static const TerminalPatchV2 none;
  const auto* p = m.get_if<TerminalPatchV2>();
  EXPECT_NE(p, nullptr) << m.kind_name();
  return p ? *p : none;
}

inline const TerminalSnapshotV2& snapshot_of(const PlainMsg& m) {
  static const TerminalSnapshotV2 none;
  const auto* s = m.get_if<TerminalSnapshotV2>();
  EXPECT_NE(s, nullptr) << m.kind_name();
  return s ? *s : none;
}

// The text of a row, cell by cell (wide continuations add nothing).
inline std::string row_text(const TerminalRow& row) {
  std::string s;
  for (const auto& run : row.cells)
    for (const auto& c : run.cells) s += c.text;
  return s;
}

// The app: holds what snapshots and patches described.
class Replica {
 public:
  std::string run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t state_seq = 0;
  bool has_snapshot = false;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  protocol::CursorState cursor;
  protocol::TerminalModes modes;
  std::vector<protocol::CellAttr> attrs;
  std::vector<TerminalRow> screen;
  std::deque<TerminalRow> scrollback;
  std::size_t bells = 0;
  // Set when a patch did not follow: the app would ask for a snapshot.
  bool needs_snapshot = false;

  // Applies one message; unknown kinds are ignored. Returns false (with a test failure) when the
  // message breaks the stream's rules.
  bool apply(const PlainMsg& m) {
    if (const auto* s = m.get_if<TerminalSnapshotV2>()) return apply_snapshot(*s);
    if (const auto* p = m.get_if<TerminalPatchV2>()) return apply_patch(*p);
    return true;
  }
  bool apply_all(const std::vector<PlainMsg>& messages) {
    bool ok = true;
    for (const auto& m : messages) ok = apply(m) && ok;
    return ok;
  }

  bool apply_snapshot(const TerminalSnapshotV2& s) {
    run_id = s.terminal_run_id;
    snapshot_id = s.snapshot_id;
    state_seq = s.state_seq;
    has_snapshot = true;
    needs_snapshot = false;
    cols = s.cols;
    rows = s.rows;
    title = s.title;
    cursor = s.cursor;
    modes = s.modes;
    attrs = s.attrs;
    screen = s.screen_rows;
    if (s.reset_app_cache) scrollback.clear();
    append_window(s.scrollback_window);
    EXPECT_EQ(screen.size(), rows);
    return check_rows();
  }

  bool apply_patch(const TerminalPatchV2& p) {
    if (!has_snapshot || p.base_snapshot_id != snapshot_id || p.terminal_run_id != run_id ||
        p.from_state_seq != state_seq + 1) {
      // A patch of another epoch, or one that does not follow: ask for a snapshot.
      needs_snapshot = true;
      return true;
    }
    EXPECT_GE(p.to_state_seq, p.from_state_seq);
    if (p.attrs_base_len) {
      EXPECT_LE(*p.attrs_base_len, attrs.size());
      attrs.resize(*p.attrs_base_len);
      attrs.insert(attrs.end(), p.attrs.begin(), p.attrs.end());
    } else if (!p.attrs.empty()) {
      attrs = p.attrs;
    }
    for (const auto& op : p.ops) {
      using Op = protocol::PatchOp;
      if (const auto* r = std::get_if<Op::ReplaceRow>(&op.value)) {
        EXPECT_LT(r->row, screen.size());
        if (r->row < screen.size()) screen[r->row] = r->line.value();
      } else if (const auto* c = std::get_if<Op::SetCursor>(&op.value)) {
        cursor = c->cursor;
      } else if (const auto* t = std::get_if<Op::SetTitle>(&op.value)) {
        title = t->title;
      } else if (const auto* md = std::get_if<Op::SetMode>(&op.value)) {
        if (md->mode == protocol::TerminalMode::BracketedPaste) modes.bracketed_paste = md->enabled;
        if (md->mode == protocol::TerminalMode::ApplicationCursor)
          modes.application_cursor = md->enabled;
      } else if (const auto* a = std::get_if<Op::SwitchAltScreen>(&op.value)) {
        modes.alt_screen = a->active;
      } else if (std::holds_alternative<Op::Bell>(op.value)) {
        ++bells;
      } else if (const auto* sb = std::get_if<Op::AppendScrollback>(&op.value)) {
        for (const auto& row : sb->rows) scrollback.push_back(row.value());
      } else {
        ADD_FAILURE() << "the mirror never sends operation " << op.value.index();
      }
    }
    state_seq = p.to_state_seq;
    return check_rows();
  }

 private:
  void append_window(const std::vector<TerminalRow>& window) {
    // The window repeats the newest retained rows, oldest first, brought to the current width:
    // a line the app already holds takes the window's form, a new one goes in its place by line
    // id (ids only grow, so they follow the order rows left the screen). A window taller than
    // what the app kept, after a taller screen, starts with lines older than the app's newest.
    for (const auto& row : window) {
      auto it = std::lower_bound(
          scrollback.begin(), scrollback.end(), row.line_id,
          [](const TerminalRow& held, std::uint64_t id) { return held.line_id < id; });
      if (it != scrollback.end() && it->line_id == row.line_id) {
        *it = row;
      } else {
        scrollback.insert(it, row);
      }
    }
  }
  bool check_rows() {
    for (const auto& row : screen) {
      for (const auto& run : row.cells) {
        if (run.attr_id >= attrs.size()) {
          ADD_FAILURE() << "attribute " << run.attr_id << " not in the app's table of "
                        << attrs.size();
          return false;
        }
      }
    }
    return true;
  }
};

}  // namespace velomink::terminal_core::test
