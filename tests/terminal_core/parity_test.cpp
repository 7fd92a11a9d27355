// The parity oracle: an app replica that applies every snapshot and patch the mirror sends
// (after the wire round trip) must show what the screen model shows, after generated output,
// resizes from both sides, full resets, snapshot requests, resumes after missed messages and
// switches of incremental attributes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "support.hpp"

namespace velomink::terminal_core::test {
namespace {

using protocol::ResumeAcceptMode;

// The wire attribute of a screen cell, from the cell alone.
protocol::CellAttr expected_attr(const termplane::Cell& c) {
  // A colour that is neither indexed nor rgb becomes the default one, so a cell without colours
  // gives a default CellAttr. The check of the cells past a row's runs relies on that.
  const auto color = [](const termplane::Color& k) {
    switch (k.kind) {
      case termplane::ColorKind::idx:
        return protocol::TerminalColor::indexed(k.index());
      case termplane::ColorKind::rgb:
        return protocol::TerminalColor::rgb(k.red(), k.green(), k.blue());
      default:
        return protocol::TerminalColor::default_color();
    }
  };
  protocol::CellAttr a;
  a.fg = color(c.fg());
  a.bg = color(c.bg());
  a.bold = c.bold();
  a.dim = c.dim();
  a.italic = c.italic();
  a.underline = c.underline();
  a.inverse = c.inverse();
  return a;
}

// The replica's screen equals the screen model's shown grid, cell by cell, and the mirror.
void expect_parity(const Replica& app, const TerminalCore& core, const std::string& where) {
  SCOPED_TRACE(where);
  // An ASSERT leaves only this function, so the caller has to look at HasFatalFailure before it
  // goes on.
  ASSERT_FALSE(app.needs_snapshot);
  EXPECT_EQ(app.screen, core.mirror_rows());
  EXPECT_EQ(app.cursor, core.cursor());
  EXPECT_EQ(app.title, core.synced_title());
  EXPECT_EQ(app.modes, core.modes());
  EXPECT_EQ(app.cols, core.cols());
  EXPECT_EQ(app.rows, core.rows());
  EXPECT_EQ(app.state_seq, core.state_seq());
  EXPECT_EQ(app.snapshot_id, core.snapshot_id());

  // Up to here the replica was held against the mirror. From here it is held against the screen
  // model itself, so a mistake that mirror and replica share still shows.
  const termplane::Screen& screen = core.parser().screen();
  const termplane::Grid& grid = screen.shown_grid();
  // Fatal because the loop below indexes the replica's rows by the grid's row numbers.
  ASSERT_EQ(app.screen.size(), grid.rows());
  EXPECT_EQ(app.cursor.row, grid.cursor().row);
  EXPECT_EQ(app.cursor.col, grid.cursor().col);
  EXPECT_EQ(app.cursor.visible, !screen.hide_cursor());
  EXPECT_EQ(app.modes.alt_screen, screen.alternate_screen());
  EXPECT_EQ(app.title, core.parser().callbacks().title);
  // With a full attribute table a cell's attribute may have no entry of its own, so only text,
  // width and wrapping are compared then.
  const bool table_full = core.attrs().size() >= kMaxAttrEntries;
  for (std::size_t r = 0; r < grid.rows(); ++r) {
    const auto& row = grid.row(r);
    // The runs are flattened to one entry per grid column, so index c is column c. Attribute ids
    // are resolved through the replica's own table, which compares what they mean and not their
    // numbers.
    std::vector<std::pair<protocol::CellAttr, protocol::TerminalCell>> shown;
    for (const auto& run : app.screen[r].cells) {
      for (const auto& cell : run.cells) shown.emplace_back(app.attrs.at(run.attr_id), cell);
    }
    EXPECT_EQ(app.screen[r].wrapped, row.wrapped()) << "row " << r;
    ASSERT_LE(shown.size(), grid.cols()) << "row " << r;
    for (std::size_t c = 0; c < grid.cols(); ++c) {
      const termplane::Cell& cell = row.cell(c);
      const MirrorCell want = cell_to_terminal_cell(cell);
      // A row may carry fewer cells than the grid has columns. With 80 columns and 5 cells sent,
      // columns 5 to 79 must be plain blanks in the model.
      if (c >= shown.size()) {
        // Past the runs: a default blank (or one whose attribute the full table could not take).
        EXPECT_EQ(want.text, " ") << r << "," << c;
        EXPECT_EQ(want.width, 1) << r << "," << c;
        if (!table_full) {
          EXPECT_EQ(expected_attr(cell), protocol::CellAttr{}) << r << "," << c;
        }
        continue;
      }
      EXPECT_EQ(shown[c].second.text, want.text) << r << "," << c;
      EXPECT_EQ(shown[c].second.width, want.width) << r << "," << c;
      if (!table_full) {
        EXPECT_EQ(shown[c].first, expected_attr(cell)) << r << "," << c;
      }
    }
  }
  // The scrolled-off rows the app was sent are the mirror's retained rows, each once, in the
  // order they left the screen, newest last.
  for (std::size_t i = 1; i < app.scrollback.size(); ++i) {
    // Strictly rising ids rule out both a row sent twice and a row out of order.
    ASSERT_LT(app.scrollback[i - 1].line_id, app.scrollback[i].line_id) << i;
  }
  const auto& retained = core.retained_rows();
  const std::size_t n =
      std::min({app.scrollback.size(), retained.size(), kWindowScreens * std::size_t{core.rows()}});
  // The two lists can differ in length at the old end, so they are compared backwards from the
  // newest row, which is i = 1. As n is at most either size, the subtraction cannot wrap.
  for (std::size_t i = 1; i <= n; ++i) {
    EXPECT_EQ(app.scrollback[app.scrollback.size() - i], retained[retained.size() - i]) << i;
  }
}

// Generated child output: text, colours, cursor moves, erasing, scrolling, wrapping, wide and
// combining characters, titles, modes, the alternate screen, bells, the odd full reset, and
// repeat, line drawing, insert mode, autowrap, tab stops and the index sequences.
class OutputGenerator {
 public:
  // The same seed gives the same output on any platform: the engine's sequence is fixed by the
  // standard, and below() takes a remainder instead of a library distribution, whose results may
  // differ. A failure can be repeated from its seed.
  explicit OutputGenerator(std::uint64_t seed) : rng_(seed) {}

  // Joins 1 to 12 pieces. Each piece is a whole sequence or whole characters, so a batch never
  // ends in the middle of an escape sequence.
  std::string next() {
    std::string s;
    const int pieces = 1 + below(12);
    for (int i = 0; i < pieces; ++i) piece(s);
    return s;
  }

 private:
  // Gives 0 to n - 1; n must be above zero, since it is the divisor.
  int below(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  void word(std::string& s) {
    static const char* words[] = {"alpha", "beta", "γάμμα",     "中文", "e\xcc\x81t\xc3\xa9",
                                  "x",     "🙂", "tab\there", "  "};
    s += words[below(9)];
  }
  // Appends one random piece. The bound of the switch must match its cases: a case added without
  // raising 26 would never be drawn. Four of the 26 values give a word, so text outweighs any
  // single control sequence.
  void piece(std::string& s) {
    switch (below(26)) {
      case 0:
      case 1:
      case 2:
      case 3:
        word(s);
        s += ' ';
        break;
      case 4:
        s += "\r\n";
        break;
      case 5:
        s += std::string(static_cast<std::size_t>(1 + below(6)), '\n');
        break;
      case 6:
        s += fmt::format("\x1b[3{}m", below(8));
        break;
      case 7:
        // Up to 256 x 256 x 4 = 262144 colours, so nearly each draw brings an attribute the
        // session has not used before.
        s += fmt::format("\x1b[38;2;{};{};{}m", below(256), below(256), below(4));
        break;
      case 8:
        s += below(2) ? "\x1b[0m" : "\x1b[1;4m";
        break;
      case 9:
        // Rows reach 30 and columns 90, often beyond the current screen, so the clamping of cursor
        // moves is exercised too.
        s += fmt::format("\x1b[{};{}H", 1 + below(30), 1 + below(90));
        break;
      case 10:
        s += fmt::format("\x1b[{}K", below(3));
        break;
      case 11:
        s += fmt::format("\x1b[{}J", below(3));
        break;
      case 12:
        // 60 to 119 copies of one letter, longer than many of the screens are wide, so the text
        // wraps.
        s += std::string(static_cast<std::size_t>(60 + below(60)),
                         static_cast<char>('a' + below(26)));
        break;
      case 13:
        s += fmt::format("\x1b]2;title {}\x07", below(5));
        break;
      case 14:
        s += below(2) ? "\x1b[?2004h" : "\x1b[?2004l";
        break;
      case 15:
        s += below(2) ? "\x1b[?1h" : "\x1b[?1l";
        break;
      case 16:
        s += below(2) ? "\x1b[?25l" : "\x1b[?25h";
        break;
      case 17:
        // Two draws in three enter the alternate screen, one leaves it, so entering it twice in a
        // row is common.
        s += below(3) ? "\x1b[?1049h" : "\x1b[?1049l";
        break;
      case 18:
        s += "\a";
        break;
      case 19:
        // The top is 1 to 5 and the bottom 5 to 24, so the region can be a single row (5;5) or end
        // below a short screen.
        s += fmt::format("\x1b[{};{}r", 1 + below(5), 5 + below(20));
        break;
      case 20:
        s += fmt::format("\x1b[{}L\x1b[{}M", below(3), below(3));
        break;
      case 21:
        // The reset comes up once in 8 x 26 = 208 pieces. Its string is split in two because c is
        // a hex digit and would otherwise be read as part of the \x1b escape.
        if (below(8) == 0)
          s += "\x1b"
               "c";
        else
          s += "\x1b[41m \x1b[49m";
        break;
      case 22:
        s += fmt::format("\x1b[{}b", below(90));
        break;
      case 23: {
        // A character set chosen here stays in force across batches until a later draw changes it,
        // so words that follow can come out as line drawing.
        static const char* sets[] = {"\x1b(0", "\x1b(B", "\x1b)0", "\x1b)B", "\x0e", "\x0f"};
        s += sets[below(6)];
        break;
      }
      case 24: {
        static const char* modes[] = {"\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h"};
        s += modes[below(4)];
        break;
      }
      case 25: {
        switch (below(7)) {
          case 0:
            s += "\x1bH";
            break;
          case 1:
            s += below(2) ? "\x1b[g" : "\x1b[3g";
            break;
          case 2:
            s += fmt::format("\x1b[{}I\x1b[{}Z", below(4), below(4));
            break;
          case 3:
            s += fmt::format("\x1b[{}`", below(90));
            break;
          case 4:
            s += fmt::format("\x1b[{};{}f", 1 + below(30), 1 + below(90));
            break;
          case 5:
            // D and E are hex digits as well, hence the split strings here and in the default
            // case.
            s += "\x1b"
                 "D";
            break;
          default:
            s += "\x1b"
                 "E";
            break;
        }
        break;
      }
    }
  }
  std::mt19937_64 rng_;
};

// Summed over all seeds, so the test can show that the random actions did reach these paths; a
// single session need not reach each of them.
struct Counts {
  std::size_t replays = 0;
  std::size_t resume_snapshots = 0;
  std::size_t resets = 0;
};

// Runs 160 random steps against one core and one replica and compares the two after each step
// where they are on the same epoch. It reports through ASSERT, so the caller must check for a
// fatal failure.
void run_session(std::uint64_t seed, Counts& counts) {
  std::mt19937_64 rng(seed);
  const auto below = [&rng](int n) {
    return static_cast<int>(rng() % static_cast<std::uint64_t>(n));
  };
  TerminalCore core = make_core(static_cast<std::uint16_t>(20 + below(70)),
                                static_cast<std::uint16_t>(4 + below(20)));
  // The generator has a seed of its own (seed 1 gives 38), so the output does not follow the same
  // random sequence as the choice of actions.
  OutputGenerator out(seed * 31 + 7);
  Replica app;
  bool connected = true;

  // Messages take the wire round trip even while the link is down; they are only not applied. An
  // ASSERT in here leaves the lambda alone, and the session stops at the next HasFatalFailure
  // check.
  const auto deliver = [&](const std::vector<PlainMsg>& msgs) {
    for (const auto& m : over_the_wire(msgs)) {
      if (connected) app.apply(m);
    }
    // Every kept patch has its exact size recorded.
    for (const auto& h : core.patch_history())
      ASSERT_EQ(h.encoded_len, wire_len(PlainMsg{h.patch()}));
  };
  // The core makes the snapshot whether or not the app is connected, so a lost one can leave the
  // two on different epochs until the resume.
  const auto request_snapshot = [&](bool reset) {
    auto msgs = core.snapshot_messages(reset);
    ASSERT_TRUE(msgs) << msgs.error().message;
    deliver(*msgs);
  };

  request_snapshot(false);
  for (int step = 0; step < 160; ++step) {
    // Values 0 to 12 feed output, about two steps in three. While connected, 19 and also 17 fall
    // through to the render acknowledgement; while disconnected, 16 and 19 do nothing.
    const int action = below(20);
    if (action < 13) {
      auto batch = core.feed_vt_bytes_transport_batch(bytes_of(out.next()));
      ASSERT_TRUE(batch) << batch.error().message;
      // Must be read before the batch is moved from below.
      if (!batch->messages.empty()) ++counts.resets;
      deliver(std::move(*batch).into_messages());
    } else if (action == 13) {
      // One draw in four asks for 0 to 2 columns, to cover the lower clamp and screens too narrow
      // for a wide character; the others ask for 10 to 109.
      const auto cols = static_cast<std::uint16_t>(below(4) == 0 ? below(3) : 10 + below(100));
      const auto rows = static_cast<std::uint16_t>(1 + below(30));
      auto msgs = core.resize_messages(
          protocol::ResizeEventV2{static_cast<std::uint64_t>(step), cols, rows, "s", 0}, false);
      ASSERT_TRUE(msgs) << msgs.error().message;
      ASSERT_NE(msgs->front().get_if<protocol::ResizeAckV2>(), nullptr);
      deliver(*msgs);
    } else if (action == 14) {
      // A local resize sends nothing; the app notices the new epoch and asks for a snapshot.
      core.resize(protocol::ResizeEventV2{0, static_cast<std::uint16_t>(10 + below(90)),
                                          static_cast<std::uint16_t>(2 + below(20)), "local", 0});
    } else if (action == 15) {
      request_snapshot(below(2) == 0);
    } else if (action == 16 && connected) {
      connected = false;  // messages from now on are lost
    } else if (action == 17 && !connected) {
      connected = true;
      // The request carries what the app last applied, so the core can choose between replaying
      // patches and sending a snapshot.
      auto msgs = resume_answer(
          core, protocol::ResumeV2{app.run_id, app.state_seq, app.snapshot_id, "s", 0});
      ASSERT_TRUE(msgs) << msgs.error().message;
      const auto* accepted = msgs->front().get_if<protocol::ResumeAcceptedV2>();
      ASSERT_NE(accepted, nullptr);
      if (accepted->mode == ResumeAcceptMode::ReplayingPatches) ++counts.replays;
      if (accepted->mode == ResumeAcceptMode::SendingSnapshot) ++counts.resume_snapshots;
      deliver(*msgs);
      // Whichever way the core chose, the messages must bring the app to the state the answer
      // promised.
      ASSERT_EQ(app.state_seq, accepted->target_state_seq);
    } else if (action == 18) {
      core.incremental_attrs->store(below(2) == 0);
    } else if (connected) {
      // Acknowledges only what the replica has applied, so patches lost later remain in the
      // history for a resume.
      core.ack_render(protocol::RenderAckV2{app.run_id, app.snapshot_id, app.state_seq});
    }
    if (connected && app.needs_snapshot) request_snapshot(false);
    // After a local resize the app holds the old epoch until the next patch tells it so.
    if (connected && app.snapshot_id == core.snapshot_id()) {
      expect_parity(app, core, fmt::format("seed {} step {}", seed, step));
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(TerminalCoreParity, ReplicaFollowsGeneratedSessions) {
  Counts counts;
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    run_session(seed, counts);
    if (HasFatalFailure()) return;
  }
  // The generated sessions went down every road at least once.
  EXPECT_GT(counts.replays, 0u);
  EXPECT_GT(counts.resume_snapshots, 0u);
  EXPECT_GT(counts.resets, 0u);
}

TEST(TerminalCoreParity, SplitSnapshotRebuildsTheSameScreen) {
  TerminalCore core = make_core(1000, 80);
  OutputGenerator out(99);
  std::string s;
  for (int i = 0; i < 400; ++i) s += out.next();
  // Leaves the alternate screen, which the random output may have entered, so the rows painted
  // below land on the normal one.
  s += "\x1b[?1049l";
  for (int r = 0; r < 80; ++r)
    s += fmt::format("\x1b[{};1H\x1b[3{}m{}", r + 1, r % 8, std::string(990, 'w'));
  feed(core, s);
  Replica app;
  auto msgs = core.snapshot_messages(false);
  ASSERT_TRUE(msgs);
  // Without a split the rest would prove nothing. The painting sends 80 x 990 = 79200 characters
  // to make the snapshot large.
  ASSERT_GT(msgs->size(), 1u);
  ASSERT_TRUE(app.apply_all(over_the_wire(*msgs)));
  expect_parity(app, core, "split snapshot");
  // A patch must also apply on top of a screen put together from parts.
  app.apply_all(over_the_wire(feed(core, "\x1b[5;5Hchanged")));
  expect_parity(app, core, "after the split snapshot");
}

}  // namespace
}  // namespace velomink::terminal_core::test
