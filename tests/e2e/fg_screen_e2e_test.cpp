// After `fg` the local terminal shows the child's screen as it was, also what the child never
// draws again: a shell's earlier lines (a shell does not repaint on a size change) and the static
// screen of a program that ignores SIGWINCH. The session runs under a job shell, is stopped with
// SIGTSTP as a shell or a tool stops it, and continued; what velomink wrote to its terminal is read
// back through the screen model.

#include <signal.h>

#include <fstream>

#include <fmt/format.h>

#include "e2e/live_session_support.hpp"
#include "termplane/parser.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

// The local terminal (100 x 30, as LiveApp opens it) after everything velomink and the job
// shell wrote to it. The job shell's "CONTINUED" line comes at some moment after the continue,
// before or after the screen is put back: it is left out, so that the screen and cursor read are
// velomink's alone.
class LocalScreen {
 public:
  explicit LocalScreen(std::string output) {
    for (std::size_t at; (at = output.find("CONTINUED\n")) != std::string::npos;)
      output.erase(at, 10);
    std::string fed;
    for (const char c : output) {
      if (c == '\n') fed += '\r';  // the record has the terminal's "\r\n" as "\n"
      fed += c;
    }
    parser_.process(base::as_bytes(fed));
  }
  const termplane::Grid& grid() const { return parser_.screen().shown_grid(); }
  bool alternate() const { return parser_.screen().alternate_screen(); }
  termplane::Position cursor() const { return grid().cursor(); }
  // Row r as text, without the blanks at its end.
  std::string row(std::size_t r) const {
    std::string text;
    for (const termplane::Cell& c : grid().row(r).cells()) {
      if (c.is_wide_continuation()) continue;
      text += c.has_contents() ? std::string(c.contents()) : std::string(" ");
    }
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }
  // The first row that starts with `text`.
  std::optional<std::size_t> row_starting(std::string_view text) const {
    for (std::size_t r = 0; r < grid().rows(); ++r)
      if (row(r).starts_with(text)) return r;
    return std::nullopt;
  }
  std::string text() const {
    std::string out;
    for (std::size_t r = 0; r < grid().rows(); ++r) out += row(r) + "\n";
    return out;
  }

 private:
  termplane::Parser parser_{termplane::Size{30, 100}, 0};
};

// Stops the session, types a line at the job shell while it is stopped (the shell's own lines and
// the typed one are then on the terminal) and continues it with that line.
void stop_type_and_continue(LiveApp& s) {
  const pid_t session = job_of(s.local_output());
  ASSERT_GT(session, 0);
  ASSERT_EQ(::kill(session, SIGTSTP), 0);
  ASSERT_TRUE(s.local_shows("STOPPED\n", 20s)) << s.local_output();
  s.type_locally("typed-meanwhile\r");  // the job shell continues the session on this line
  ASSERT_TRUE(s.local_shows("CONTINUED\n", 20s)) << s.local_output();
}

TEST(FgScreenE2e, AShellsEarlierLinesComeBackAfterFg) {
  LiveApp s;
  s.launch_through = {VELOMINK_JOB_SHELL};
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_TRUE(s.local_shows("$ ")) << s.local_output();
  s.type_locally("for i in 1 2 3 4 5; do echo LINE-$i-$((i*11)); done\r");
  ASSERT_TRUE(s.local_shows("LINE-5-55\n$ ", 20s)) << s.local_output();

  ASSERT_NO_FATAL_FAILURE(stop_type_and_continue(s));
  // The five lines and the prompt under them are back, the cursor after the prompt, and nothing
  // of the job shell's lines is left.
  std::string shown;
  const bool back = eventually([&] {
    const LocalScreen screen(s.local_output());
    shown = screen.text();
    const auto first = screen.row_starting("LINE-1-11");
    if (!first || *first + 5 >= 30) return false;
    for (std::size_t i = 1; i < 5; ++i)
      if (screen.row(*first + i) != fmt::format("LINE-{}-{}", i + 1, (i + 1) * 11)) return false;
    return screen.row(*first + 5) == "$" &&
           screen.cursor() == (termplane::Position{static_cast<std::uint16_t>(*first + 5), 2}) &&
           shown.find("STOPPED") == std::string::npos &&
           shown.find("typed-meanwhile") == std::string::npos;
  });
  EXPECT_TRUE(back) << "the shell's lines did not come back\n" << shown;

  // What the shell writes from then on goes below them.
  s.type_locally("echo AFTER-$((3+4))\r");
  EXPECT_TRUE(eventually([&] {
    const LocalScreen screen(s.local_output());
    shown = screen.text();
    const auto first = screen.row_starting("LINE-1-11");
    const auto after = screen.row_starting("AFTER-7");
    return first && after && *after == *first + 6 && screen.row(*first + 4) == "LINE-5-55";
  })) << shown;

  s.type_locally("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

TEST(FgScreenE2e, AStaticScreenOfAProgramThatIgnoresASizeChangeComesBackInLocalMode) {
  TempDir bin;
  const auto program = bin / "static-screen";
  // Draws once on the alternate screen, then only sleeps: a size change draws nothing.
  std::ofstream(program)
      << "#!/bin/sh\n"
      << "printf '\\033[?1049h\\033[H\\033[2J\\033[1;33;44m STATIC TITLE \\033[0m"
         "\\033[5;10Hmiddle \\346\\274\\242 wide\\033[30;1Hbottom line\\033[3;7H'\n"
      << "exec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  LiveApp s;
  s.launch_through = {VELOMINK_JOB_SHELL};
  ASSERT_NO_FATAL_FAILURE(s.start_target({"shell", "--cmd", program.string()}));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_TRUE(s.local_shows("bottom line", 20s)) << s.local_output();
  s.type_locally("\x07");  // Ctrl-G: local mode
  ASSERT_TRUE(s.local_shows("\xe3\x80\x90Local/App off\xe3\x80\x91", 20s)) << s.local_output();

  ASSERT_NO_FATAL_FAILURE(stop_type_and_continue(s));
  std::string shown;
  const bool back = eventually([&] {
    const LocalScreen screen(s.local_output());
    shown = screen.text();
    if (!screen.alternate() || screen.row(0) != " STATIC TITLE" ||
        screen.row(4) != "         middle \xe6\xbc\xa2 wide" || screen.row(29) != "bottom line" ||
        screen.cursor() != termplane::Position{2, 6})
      return false;
    const termplane::Cell& title = screen.grid().row(0).cell(1);
    return title.bold() && title.fg() == termplane::Color::indexed(3) &&
           title.bg() == termplane::Color::indexed(4) &&
           shown.find("STOPPED") == std::string::npos &&
           shown.find("typed-meanwhile") == std::string::npos;
  });
  EXPECT_TRUE(back) << "the program's screen did not come back\n" << shown;

  ASSERT_EQ(::kill(job_of(s.local_output()), SIGTERM), 0);
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
