// Screens the app shows against tmux as the reference terminal. The same bytes go to a plain tmux
// pane running the shell and to a shell session of the program under test (itself in a tmux pane,
// joined by the test relay and the test app); the app's replica must show what the pane shows:
// the characters of every row, the background of every cell tmux reports, the cursor, the
// alternate screen, and after a shorter screen the rows that left the top, every line once and
// in order. The cases are a full shell screen made shorter (by the app's size, and by the window
// in local mode; with `less` on top or not), a scroll region set (with origin mode and without),
// the alternate screen opened from mid-screen, and inserted cells and rows under a coloured
// background.

#include <charconv>
#include <fstream>

#include "e2e/live_session_support.hpp"
#include "e2e/tmux_support.hpp"

namespace velomink::e2e {
namespace {

using terminal_core::test::row_text;

// How the screen becomes 100x20 after the case's output.
enum class Shorter { no, by_app, by_window };

struct PointCase {
  std::string name = {};
  // The bytes of the file `out` in each shell's directory; the case runs `cat out`.
  std::string out = {};
  // What tmux is given instead where it is not the reference for what the case checks.
  std::optional<std::string> tmux_out = {};
  Shorter shorter = Shorter::no;
  bool behind_less = false;
  friend void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }
};

// A screen as compared: each row's text without its trailing blanks, and one character per cell
// for its background ('.' the default, a hex digit one of the 16 palette colours, '+' another
// palette colour, '*' a direct colour).
struct Compared {
  std::vector<std::string> text;
  std::vector<std::string> bg;
};

char indexed_code(int n) {
  return n < 16 ? "0123456789abcdef"[n] : '+';
}

// The background after the SGR parameters `params` (as tmux writes them, ';'-separated).
char sgr_background(std::string_view params, char bg) {
  std::vector<int> p;
  for (std::size_t at = 0; at <= params.size();) {
    const std::size_t end = std::min(params.find(';', at), params.size());
    int n = 0;
    std::from_chars(params.data() + at, params.data() + end, n);
    p.push_back(n);
    at = end + 1;
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    const int n = p[i];
    if (n == 0 || n == 49) {
      bg = '.';
    } else if (n >= 40 && n <= 47) {
      bg = indexed_code(n - 40);
    } else if (n >= 100 && n <= 107) {
      bg = indexed_code(n - 92);
    } else if ((n == 38 || n == 48) && i + 1 < p.size()) {
      const bool indexed = p[i + 1] == 5;
      if (n == 48) bg = indexed && i + 2 < p.size() ? indexed_code(p[i + 2]) : '*';
      i += indexed ? 2 : 4;
    }
  }
  return bg;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(trimmed(line));
  return out;
}

// tmux's screen from `capture-pane -e`. tmux leaves out the blanks after a row's last written
// cell, whatever their colour, so only the cells up to there have a background to compare.
Compared tmux_screen(const std::string& styled) {
  Compared c;
  std::istringstream in(styled);
  for (std::string line; std::getline(in, line);) {
    std::string text;
    std::string bg;
    char current = '.';
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < line.size() && (line[end] < 0x40 || line[end] > 0x7e)) ++end;
        if (end < line.size() && line[end] == 'm')
          current = sgr_background(std::string_view(line).substr(i + 2, end - i - 2), current);
        i = end + 1;
        continue;
      }
      text += line[i++];
      bg += current;
    }
    c.text.push_back(trimmed(text));
    c.bg.push_back(bg);
  }
  return c;
}

// The app's screen, each row's backgrounds cut to as many cells as tmux gave for that row.
Compared app_screen(const terminal_core::test::Replica& r, const Compared& reference) {
  Compared c;
  for (std::size_t y = 0; y < r.screen.size(); ++y) {
    std::string bg;
    for (const auto& run : r.screen[y].cells) {
      char code = '*';
      if (run.attr_id < r.attrs.size()) {
        const auto& color = r.attrs[run.attr_id].bg.value;
        if (std::holds_alternative<protocol::TerminalColor::Default>(color)) code = '.';
        if (const auto* i = std::get_if<protocol::TerminalColor::Indexed>(&color))
          code = indexed_code(i->index);
      }
      bg.append(run.cells.size(), code);
    }
    const std::size_t cut = y < reference.bg.size() ? reference.bg[y].size() : 0;
    bg.resize(cut, '.');
    c.text.push_back(trimmed(row_text(r.screen[y])));
    c.bg.push_back(bg);
  }
  return c;
}

std::string joined(const std::vector<std::string>& rows) {
  std::string s;
  for (const auto& r : rows) s += r + "\n";
  return s;
}

// The rows of the whole transcript, oldest first, paged backwards as an app does.
std::vector<std::string> transcript_lines(LiveApp& s) {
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
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    if (e.kind != protocol::TerminalTranscriptEntryKind::NormalScrollback) continue;
    for (const auto& row : e.rows) lines.push_back(trimmed(row_text(row)));
  }
  return lines;
}

// A command line that sets the window title to `step` once the command is done: the title
// tells both sides apart from the output, which the prompt then follows.
std::string with_step(const std::string& command, const std::string& step) {
  return command + "; printf '\\033]2;" + step + "\\007'";
}

// The shell waits at its prompt: the cursor follows "$ " (blanks at the end of a row may be
// left out of `rows`).
bool at_prompt(const std::vector<std::string>& rows, int col, int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= rows.size() || col < 2) return false;
  std::string before = rows[static_cast<std::size_t>(row)];
  before.resize(static_cast<std::size_t>(col), ' ');
  return before.ends_with("$ ");
}

// The two shells side by side.
struct Sides {
  TmuxLive v;  // the program under test in a pane of its own, the app joined
  TempDir reference_dir;
  std::optional<Tmux> reference;  // the shell alone in a plain pane

  void start() {
    const std::map<std::string, std::optional<std::string>> env = {{"SHELL", "/bin/sh"},
                                                                   {"LESSHISTFILE", "-"},
                                                                   {"LESS", std::nullopt},
                                                                   {"LESSOPEN", std::nullopt},
                                                                   {"LESSCLOSE", std::nullopt}};
    ASSERT_NO_FATAL_FAILURE(v.start({"shell", "--cmd", "/bin/sh"}, env));
    ASSERT_TRUE(v.resume());
    // The program gives its child this terminal type; the reference runs under the same one.
    auto reference_env = v.with_pane_env(env);
    reference_env["TERM"] = "xterm-256color";
    reference.emplace(
        std::vector<std::string>{
            "sh", "-c", "cd " + shell_word(reference_dir.path().string()) + " && exec /bin/sh"},
        reference_env, 100, 30);
    ASSERT_NO_FATAL_FAILURE(wait_prompt());
  }

  // Until the app's replica satisfies `done`.
  bool app_until(const std::function<bool()>& done) {
    return done() || v.s.until([&](const PlainMsg&) { return done(); });
  }

  // Types `command` into both shells and waits for both to finish it.
  void run(const std::string& command, const std::string& step) {
    reference->type_line(with_step(command, step));
    v.s.type(with_step(command, step) + "\r");
    ASSERT_NO_FATAL_FAILURE(wait_prompt(step));
  }
  // Until both shells wait at their prompt, once the title shows `step` (if given).
  void wait_prompt(const std::string& step = {}) {
    ASSERT_TRUE(eventually(
        [&] {
          if (!step.empty() && reference->pane_title() != step) return false;
          const auto [x, y] = reference->cursor();
          return at_prompt(tmux_screen(reference->styled_screen()).text, x, y);
        },
        20s))
        << reference->screen();
    ASSERT_TRUE(app_until([&] {
      const auto& r = v.s.replica;
      std::vector<std::string> rows;
      for (const auto& row : r.screen) rows.push_back(row_text(row));
      return (step.empty() || r.title == step) && at_prompt(rows, r.cursor.col, r.cursor.row);
    })) << v.s.screen();
  }

  // Until both screens show `text` on their last row.
  void wait_last_row(const std::string& text) {
    ASSERT_TRUE(eventually([&] {
      const auto rows = tmux_screen(reference->styled_screen()).text;
      return !rows.empty() && rows.back() == text;
    })) << reference->screen();
    ASSERT_TRUE(app_until([&] {
      return !v.s.replica.screen.empty() && trimmed(row_text(v.s.replica.screen.back())) == text;
    })) << v.s.screen();
  }

  void make_shorter(Shorter how) {
    reference->run({"resize-window", "-t", "vm", "-x", "100", "-y", "20"});
    ASSERT_TRUE(eventually([&] { return reference->display("#{pane_height}") == "20"; }));
    if (how == Shorter::by_app) {
      ASSERT_NO_FATAL_FAILURE(v.resize(100, 20));
    } else {
      // The window shrinks while the app is in control, which leaves the pseudo-terminal at the
      // app's size; the switch to local mode gives it the window's, the switch back keeps it (the
      // app never sent a size of its own), and the app, joined again, resumes.
      v.tmux->run({"resize-window", "-t", "vm", "-x", "100", "-y", "20"});
      ASSERT_TRUE(eventually([&] { return v.tmux->display("#{pane_height}") == "20"; }));
      v.tmux->send_keys({"C-g"});
      ASSERT_TRUE(v.tmux->title_shows("Local/App off")) << v.tmux->pane_title();
      v.tmux->send_keys({"C-g"});
      ASSERT_TRUE(v.tmux->title_shows("Remote/App on")) << v.tmux->pane_title();
      ASSERT_TRUE(v.s.relay.wait_for_cli_joins(2, 20s));
      ASSERT_TRUE(v.resume());
    }
    ASSERT_TRUE(app_until([&] { return v.s.replica.screen.size() == 20; })) << v.s.screen();
  }
};

class TmuxScreenPoints : public ::testing::TestWithParam<PointCase> {};

TEST_P(TmuxScreenPoints, TheAppShowsWhatTmuxShows) {
  const PointCase& c = GetParam();
  Sides both;
  ASSERT_NO_FATAL_FAILURE(both.start());
  std::ofstream(both.v.s.project / "out", std::ios::binary) << c.out;
  std::ofstream(both.reference_dir / "out", std::ios::binary) << c.tmux_out.value_or(c.out);

  if (c.shorter == Shorter::no) {
    ASSERT_NO_FATAL_FAILURE(both.run("cat out", "1"));
  } else {
    // A full screen: the command line, 40 lines and the prompt on the last row.
    ASSERT_NO_FATAL_FAILURE(both.run("seq -f 'line %02g' 1 40", "1"));
    if (c.behind_less) {
      const std::string command = with_step("seq 100 | less", "2");
      both.reference->type_line(command);
      both.v.s.type(command + "\r");
      ASSERT_NO_FATAL_FAILURE(both.wait_last_row(":"));
    }
    ASSERT_NO_FATAL_FAILURE(both.make_shorter(c.shorter));
    if (c.behind_less) {
      // less draws itself anew for 20 rows, then ends and gives the shell's screen back.
      ASSERT_NO_FATAL_FAILURE(both.wait_last_row(":"));
      both.reference->send_keys({"q"}, true);
      both.v.s.type("q");
      ASSERT_NO_FATAL_FAILURE(both.wait_prompt("2"));
    }
  }

  const Compared tmux = tmux_screen(both.reference->styled_screen());
  const Compared app = app_screen(both.v.s.replica, tmux);
  EXPECT_EQ(joined(app.text), joined(tmux.text));
  EXPECT_EQ(joined(app.bg), joined(tmux.bg)) << joined(tmux.text);
  const auto [x, y] = both.reference->cursor();
  EXPECT_EQ(both.v.s.replica.cursor.col, x);
  EXPECT_EQ(both.v.s.replica.cursor.row, y);
  EXPECT_EQ(both.v.s.replica.modes.alt_screen, both.reference->display("#{alternate_on}") == "1");

  // The rows that left the top, in the transcript and in the app's scrollback as in tmux's
  // history: together with the screen, every line once and in order.
  const std::vector<std::string> history = lines_of(both.reference->history());
  if (c.shorter != Shorter::no) {
    ASSERT_FALSE(history.empty());
  }
  EXPECT_EQ(joined(transcript_lines(both.v.s)), joined(history));
  std::vector<std::string> scrollback;
  for (const auto& row : both.v.s.replica.scrollback) scrollback.push_back(trimmed(row_text(row)));
  EXPECT_EQ(joined(scrollback), joined(history));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TmuxScreenPoints,
    ::testing::Values(
        PointCase{.name = "FullScreenShorterByTheApp", .shorter = Shorter::by_app},
        PointCase{.name = "FullScreenShorterByTheWindow", .shorter = Shorter::by_window},
        PointCase{.name = "LessOnAFullScreenShorterByTheApp",
                  .shorter = Shorter::by_app,
                  .behind_less = true},
        PointCase{.name = "LessOnAFullScreenShorterByTheWindow",
                  .shorter = Shorter::by_window,
                  .behind_less = true},
        PointCase{.name = "ScrollRegionHomesTheCursor", .out = "\x1b[3;11r@"},
        // tmux homes the cursor to the top row even in origin mode; xterm, whose behaviour the
        // screen model follows, puts it on the region's top row, where tmux's own cursor-home
        // (CUP) puts it in origin mode.
        PointCase{.name = "ScrollRegionInOriginModeGoesToItsTop",
                  .out = "\x1b[?6h\x1b[3;11r@",
                  .tmux_out = "\x1b[?6h\x1b[3;11r\x1b[H@"},
        PointCase{.name = "AlternateScreenOpensAtTheCursor", .out = "abc\n\x1b[5;7H\x1b[?1049h@"},
        // tmux gives inserted cells the background alone; they get the whole current attributes
        // here, as an erase does. Only the background is compared.
        PointCase{.name = "InsertedCellsTakeTheBackground",
                  .out = "abcdef\x1b[4G\x1b[44m\x1b[3@\x1b[m\n"},
        // The inserted rows are blank, and tmux shows the colour of blanks only before a
        // written cell: an x at the end of each makes the colour of the rest visible.
        PointCase{.name = "InsertedRowsTakeTheBackground",
                  .out = "one\ntwo\x1b[A\x1b[44m\x1b[3L\x1b[m\x1b[100Gx\x1b[B\x1b[100Gx\x1b["
                         "B\x1b[100Gx\x1b[9H"}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace velomink::e2e
