// The local terminal after the end: whatever modes the child's output switched on and left on
// (alternate screen, mouse tracking and its encoding, bracketed paste, focus reporting,
// application cursor keys and keypad, a hidden cursor, colour-scheme reports, the cursor's shape
// and colour) are switched off by velomink on every way out (the child's exit, the Ctrl-C rule's
// kill, SIGTERM, SIGHUP), in a relay session and in the local-only mode; modes the child put back
// itself get nothing. The title the child set is put back whenever velomink ended the child. The
// switch to local work mode closes the relay connection without a warning. And a codex line that
// merely starts with a rounded corner is shown at once.

#include <signal.h>

#include <fstream>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e::end_modes {
namespace {

constexpr std::string_view kModesOn =
    "\\033[?1049h\\033[?1003h\\033[?1006h\\033[?2004h\\033[?1004h\\033[?1h\\033=\\033[?25l"
    "\\033[?2031h\\033[1 q\\033]12;#eeeeee\\007\\033]2;Agent at work\\007";
constexpr std::string_view kModesOff =
    "\\033[?1049l\\033[?1003l\\033[?1006l\\033[?2004l\\033[?1004l\\033[?1l\\033>\\033[?25h"
    "\\033[?2031l\\033[0 q\\033]112\\007";

// What switches each mode off again, as the local terminal must receive it.
const std::vector<std::pair<std::string, std::string>> kSwitchOffs = {
    {"alternate screen", "\x1b[?1049l"},
    {"any-event mouse", "\x1b[?1003l"},
    {"SGR mouse", "\x1b[?1006l"},
    {"bracketed paste", "\x1b[?2004l"},
    {"focus reporting", "\x1b[?1004l"},
    {"cursor keys", "\x1b[?1l"},
    {"keypad", "\x1b>"},
    {"cursor shown", "\x1b[?25h"},
    {"colour-scheme reports", "\x1b[?2031l"},
    {"cursor shape", "\x1b[0 q"},
    {"cursor colour", "\x1b]112\x07"},
};

enum class End { Exit, CtrlC, Sigterm, Sighup };
enum class Where { Relay, LocalOnly };

struct Case {
  const char* name;
  Where where;
  End end;
  bool child_restores;  // the child switches its modes off itself before the end
};

std::string case_name(const ::testing::TestParamInfo<Case>& c) {
  return c.param.name;
}

// A stand-in for the agent (kind "claude": one Ctrl-C ends the session). It ignores SIGINT, so
// only velomink's kill ends it on a Ctrl-C; Enter ends it by itself.
std::filesystem::path write_agent(const TempDir& bin, bool restores) {
  const auto path = bin / "claude";
  std::ofstream(path) << "#!/bin/sh\ntrap '' INT\nprintf '" << kModesOn << "'\n"
                      << (restores ? "printf '" + std::string(kModesOff) + "'\n" : "")
                      << "echo CHILD-$((6*7))\nread line\nexit 0\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string path_with(const TempDir& bin) {
  const char* path = std::getenv("PATH");
  return bin.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

class EndModesE2e : public ::testing::TestWithParam<Case> {};

TEST_P(EndModesE2e, SwitchesOffWhatTheChildLeftOn) {
  const Case c = GetParam();
  TempDir bin;
  write_agent(bin, c.child_restores);
  LiveApp s;
  std::optional<VelominkInPty> local;
  const auto output = [&]() -> std::string { return local ? local->output() : s.local_output(); };
  if (c.where == Where::Relay) {
    ASSERT_NO_FATAL_FAILURE(s.start_target({"claude"}, {{"PATH", path_with(bin)}}));
    ASSERT_TRUE(s.local_shows("CHILD-42", 10s)) << s.local_output();
  } else {
    local.emplace(std::vector<std::string>{"claude"},
                  std::map<std::string, std::optional<std::string>>{{"PATH", path_with(bin)}},
                  pty::WinSize{30, 100, 0, 0});
    ASSERT_TRUE(local->wait_for("CHILD-42")) << local->output();
  }
  // The shell's read has started when its prompt-less wait begins; a short pause lets it.
  std::this_thread::sleep_for(300ms);
  const auto type = [&](std::string_view keys) {
    if (local)
      local->type(keys);
    else
      s.type_locally(keys);
  };
  switch (c.end) {
    case End::Exit:
      type("\r");
      break;
    case End::CtrlC:
      type("\x03");
      break;
    case End::Sigterm:
      ASSERT_EQ(::kill(local ? local->pid() : s.cli->pid(), SIGTERM), 0);
      break;
    case End::Sighup:
      ASSERT_EQ(::kill(local ? local->pid() : s.cli->pid(), SIGHUP), 0);
      break;
  }
  const auto st = local ? local->wait_exit(20s) : s.wait_exit();
  ASSERT_TRUE(st) << output();
  const std::string all = local ? local->output() : s.cli->output();
  const std::size_t ready = all.find("CHILD-42");
  ASSERT_NE(ready, std::string::npos) << all;
  const std::string after = all.substr(ready);
  for (const auto& [mode, off] : kSwitchOffs) {
    // Focus reporting is switched off at every end whatever the child did.
    if (c.child_restores && mode != "focus reporting") {
      EXPECT_EQ(after.find(off), std::string::npos)
          << mode << " switched off although the child did";
    } else {
      EXPECT_NE(after.find(off), std::string::npos) << mode << " left on";
    }
  }
  if (!c.child_restores) {
    // The user's screen comes back before the cursor is shown on it.
    EXPECT_LT(after.find("\x1b[?1049l"), after.rfind("\x1b[?25h"));
  }
  // The child's title does not outlive a child that velomink ended; a relay session puts the
  // product word back at every end.
  if (c.where == Where::Relay || c.end != End::Exit) {
    EXPECT_NE(after.find("\x1b]2;velomink\x07"), std::string::npos) << "the child's title left";
  }
  if (c.end == End::Sigterm || c.end == End::Sighup) {
    EXPECT_TRUE(st->code == 128 + (c.end == End::Sigterm ? SIGTERM : SIGHUP))
        << st->code.value_or(-1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndModesE2e,
    ::testing::Values(Case{"RelayExit", Where::Relay, End::Exit, false},
                      Case{"RelayCtrlCRule", Where::Relay, End::CtrlC, false},
                      Case{"RelaySigterm", Where::Relay, End::Sigterm, false},
                      Case{"RelaySighup", Where::Relay, End::Sighup, false},
                      Case{"RelayChildRestoredItself", Where::Relay, End::Exit, true},
                      Case{"LocalOnlyCtrlCRule", Where::LocalOnly, End::CtrlC, false},
                      Case{"LocalOnlySigterm", Where::LocalOnly, End::Sigterm, false},
                      Case{"LocalOnlySighup", Where::LocalOnly, End::Sighup, false}),
    case_name);

TEST(LocalWorkModeE2e, ClosesTheConnectionWithoutAWarning) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type_locally("\x07");  // Ctrl-G
  ASSERT_TRUE(s.log_shows("mode: entered LocalMode", 10s)) << s.session_log();
  // The closed connection's read ends soon after.
  EXPECT_TRUE(s.log_shows("websocket receive failed", 10s)) << s.session_log();
  s.type_locally("exit\r");
  ASSERT_TRUE(s.wait_exit()) << s.local_output();
  const std::string log = s.session_log();
  EXPECT_EQ(log.find("WARN velomink: websocket receive failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN velomink: relay send failed"), std::string::npos) << log;
}

// Kind codex: a line opening with the welcome card's corner and no card after it. It is shown,
// on the local terminal and on the app, while the child still sleeps.
TEST(CodexCornerE2e, LineOpeningWithACornerIsShownWhileTheChildSleeps) {
  TempDir bin;
  std::ofstream(bin / "codex") << "#!/bin/sh\necho start-$((1+1))\nread go\n"
                                  "printf '\\342\\225\\255 table top without bottom\\r\\n'\n"
                                  "echo line-two\nsleep 2\necho later-$((2+2))\nread end\n";
  std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start_target({"codex"}, {{"PATH", path_with(bin)}}));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_TRUE(s.local_shows("start-2", 10s)) << s.local_output();
  s.type("\r");
  ASSERT_TRUE(s.screen_shows("line-two", 400, 10s)) << s.screen();
  EXPECT_NE(s.screen().find("\xE2\x95\xAD table top without bottom"), std::string::npos)
      << s.screen();
  EXPECT_EQ(s.screen().find("later-4"), std::string::npos) << "shown only after the sleep";
  const std::string local = s.local_output();
  EXPECT_NE(local.find("table top without bottom"), std::string::npos) << local;
  EXPECT_EQ(local.find("later-4"), std::string::npos) << "shown only after the sleep";
  s.type("\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e::end_modes
