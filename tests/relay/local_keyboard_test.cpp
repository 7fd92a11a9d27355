// One keyboard read decided: Ctrl-G switches counted outside terminal answers, Ctrl-C ending
// the session by the kind's rule, and a lone ESC or an open string released when the reader
// wakes up idle.
#include "relay/local/keyboard.hpp"

#include <gtest/gtest.h>

namespace velomink::relay::local::keyboard {
namespace {

using namespace std::chrono_literals;

class ManualClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return now; }
  std::int64_t unix_ms() const override { return 0; }
  std::chrono::steady_clock::time_point now{};
};

KeyboardStep pass(std::string bytes, std::size_t switches = 0) {
  return {switches, false, std::move(bytes)};
}
const KeyboardStep kEnd{0, true, ""};

TEST(KeyboardDecider, CtrlCByKind) {
  struct Case {
    const char* kind;
    std::chrono::milliseconds gap;
    KeyboardStep first, second;
  };
  const std::vector<Case> cases = {
      {"shell", 500ms, pass("\x03"), kEnd},
      {"shell", 900ms, pass("\x03"), kEnd},
      {"shell", 1000ms, pass("\x03"), pass("\x03")},
      {"codex", 100ms, pass("\x03"), kEnd},
      {"claude", 5000ms, kEnd, kEnd},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    KeyboardDecider k(clock);
    EXPECT_EQ(k.on_read("\x03", c.kind), c.first) << c.kind << " " << c.gap.count();
    clock.now += c.gap;
    EXPECT_EQ(k.on_read("\x03", c.kind), c.second) << c.kind << " " << c.gap.count();
  }
}

TEST(KeyboardDecider, CtrlGAndTerminalAnswers) {
  ManualClock clock;
  KeyboardDecider k(clock);
  EXPECT_EQ(k.on_read("\x07\x07", "shell"), pass("", 2));
  EXPECT_EQ(k.on_read("a\x07"
                      "b",
                      "shell"),
            pass("ab", 1));
  // the BEL ending a colour answer, and a 0x03 inside a dropped string, are the terminal's
  EXPECT_EQ(k.on_read("\x1b]11;rgb:0/0/0\x07\x1b]x\x03y\x07", "claude"), pass(""));
  // several Ctrl-C in one read are one press
  EXPECT_EQ(k.on_read("\x03\x03", "shell"), pass("\x03\x03"));
  clock.now += 2s;
  EXPECT_EQ(k.on_read("\x07\x03", "claude"), (KeyboardStep{1, true, ""}));
}

TEST(KeyboardDecider, IdleReleasesALoneEsc) {
  ManualClock clock;
  KeyboardDecider k(clock);
  EXPECT_EQ(k.on_read("\x1b", "shell"), pass(""));
  ASSERT_TRUE(k.wake_at().has_value());
  EXPECT_EQ(k.on_idle("shell"), pass(""));
  clock.now = *k.wake_at();
  EXPECT_EQ(k.on_idle("shell"), pass("\x1b"));
  EXPECT_FALSE(k.wake_at().has_value());
}

TEST(KeyboardDecider, IdleReleasesAStringOpenerAndCtrlGStillSwitches) {
  // Alt+Shift+P: without the release every later key would be held in the open string, and a
  // Ctrl-G would only end it.
  ManualClock clock;
  KeyboardDecider k(clock);
  EXPECT_EQ(k.on_read("\x1bP", "shell"), pass(""));
  ASSERT_TRUE(k.wake_at().has_value());
  EXPECT_EQ(k.on_idle("shell"), pass(""));
  clock.now = *k.wake_at();
  EXPECT_EQ(k.on_idle("shell"), pass("\x1bP"));
  EXPECT_FALSE(k.wake_at().has_value());
  EXPECT_EQ(k.on_read("ls\r", "shell"), pass("ls\r"));
  EXPECT_EQ(k.on_read("\x1b]", "claude"), pass(""));
  clock.now += 60ms;
  EXPECT_EQ(k.on_idle("claude"), pass("\x1b]"));
  EXPECT_EQ(k.on_read("\x07", "claude"), pass("", 1));
}

}  // namespace
}  // namespace velomink::relay::local::keyboard
