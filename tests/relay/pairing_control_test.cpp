/*
 * Checks how bytes typed at the terminal become pairing control actions, and what is written to
 * standard output for the terminal or the GUI. The key tests either decode a string directly or
 * put a pipe in place of descriptor 0, from which the polling and blocking readers then take their
 * bytes. Output is collected with capture_fd, which redirects descriptor 1 in the same way. Both
 * descriptors belong to the whole process, so these tests must run one after another and put them
 * back before they end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pairing_fixtures.hpp"
#include "relay/pairing/control.hpp"

namespace velomink::relay::pairing {
namespace {

using cli::testing::ScopedEnv;
using testing::capture_fd;
using A = PairingControlAction;

std::optional<A> decode(std::string_view s) {
  return decode_pairing_control_input(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(PairingControlKeys, DecodeTable) {
  struct Case {
    std::string input;
    std::optional<A> action;
  };
  // In the reports that end in "u" the first number is the key (27 is Esc, 99 is c), the second is
  // 1 plus the modifier bits (Shift 1, Alt 2, Control 4), and a number after the colon is the
  // event. So 5 means Control, 6 means Control with Shift, and 3 means Alt. The Alt-c literal is
  // split because the "c" would otherwise be read as one more hex digit of the escape.
  const Case cases[] = {
      {"\x1b", A::EditRelay},
      {"\x03", A::ReturnToTools},
      {"abc\x03", A::ReturnToTools},
      {"c", std::nullopt},
      {"C", std::nullopt},
      {"\x1b[A", std::nullopt},  // an arrow key starts with ESC but is no Esc
      {"\x1bOP", std::nullopt},  // F1
      {"\x1b"
       "c",
       std::nullopt},  // Alt-c
      {"\x1b[A\x1b", A::EditRelay},
      {"\x1b[27u", A::EditRelay},  // keyboard-protocol reports
      {"\x1b[27;1:1u", A::EditRelay},
      {"\x1b[27;1:3u", std::nullopt},  // Esc released
      {"\x1b[27;1:2u", std::nullopt},  // Esc repeated
      {"\x1b[99;5u", A::ReturnToTools},
      {"\x1b[99;6u", A::ReturnToTools},  // Ctrl-Shift-c
      {"\x1b[67;6u", A::ReturnToTools},  // Ctrl-Shift-C
      {"\x1b[99u", std::nullopt},        // c without Control
      {"\x1b[99;3u", std::nullopt},      // Alt-c
      {"\x1b[99;5:3u", std::nullopt},    // Ctrl-c released
      {"\x1b[200~paste\x1b[201~", std::nullopt},
      {"\x1b[I", std::nullopt},        // focus in
      {"\x1b[<0;3;4M", std::nullopt},  // mouse
      {"\x1b[99;5", std::nullopt},     // unfinished
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode(c.input), c.action) << "input of " << c.input.size() << " bytes";
}

TEST(PairingControlKeys, CancelledByUserOnlyOnAnExactMessage) {
  const base::Error plain("cancelled by user");
  const base::Error inner =
      base::Error("cancelled by user")
          .context(
              "initial relay connection failed; sh was not started. Start or check "
              "the relay, then run velomink again");
  EXPECT_TRUE(is_cancelled_by_user(plain));
  // The text must equal a whole message in the chain: a context on top does not hide it, but an
  // extra word or a trailing space does.
  EXPECT_TRUE(is_cancelled_by_user(inner));
  EXPECT_FALSE(is_cancelled_by_user(base::Error("pairing cancelled by user")));
  EXPECT_FALSE(is_cancelled_by_user(base::Error("cancelled by user ").context("x")));
  EXPECT_FALSE(is_cancelled_by_user(base::Error()));
}

// Standard input taken from a pipe for one test.
class StdinPipe {
 public:
  StdinPipe() {
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds_[0], STDIN_FILENO);
    ::close(fds_[0]);
  }
  ~StdinPipe() {
    // close_writer() leaves -1 here; closing the old number again could hit a descriptor opened
    // since.
    if (fds_[1] >= 0) ::close(fds_[1]);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  void write(std::string_view s) {
    ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void close_writer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(PairingControlKeys, PollReadsWhatIsThereAndWaitsNoLonger) {
  StdinPipe in;
  // On an open but empty pipe, running out of time is a value without an action, not an error.
  EXPECT_EQ(poll_pairing_control_action(std::chrono::milliseconds(5)).value(), std::nullopt);
  in.write("\x1b");
  EXPECT_EQ(poll_pairing_control_action(std::chrono::milliseconds(5)).value(), A::EditRelay);
  in.write("x");
  EXPECT_EQ(poll_pairing_control_action(std::chrono::milliseconds(5)).value(), std::nullopt);
  in.write("\x03");
  // The limit of 100 only bounds a hang. Reaching it would give ReturnToTools as well, so the
  // count below is what shows that the key was read.
  int calls = 0;
  EXPECT_EQ(next_pairing_control_action_blocking([&] { return ++calls > 100; }).value(),
            A::ReturnToTools);
  EXPECT_EQ(calls, 1);  // the key came first
  in.close_writer();
  EXPECT_EQ(poll_pairing_control_action(std::chrono::milliseconds(1)).value(),
            std::nullopt);  // end of input
}

TEST(PairingControlKeys, InterruptGivesReturnToTools) {
  StdinPipe in;
  int calls = 0;
  // Nothing is written to the pipe, so only the callback can end the wait: it says false twice and
  // true on its third call.
  EXPECT_EQ(next_pairing_control_action_blocking([&] { return ++calls == 3; }).value(),
            A::ReturnToTools);
  EXPECT_EQ(calls, 3);
}

TEST(PairingControlKeys, GuardOnRedirectedInputChangesNothingButSwitchesFocusReportingOff) {
  cli::testing::TempDir dir;
  cli::testing::write_file(dir / "in", "");
  const int saved = ::dup(STDIN_FILENO);
  const int file = ::open((dir / "in").c_str(), O_RDONLY);
  ::dup2(file, STDIN_FILENO);
  ::close(file);
  bool active = true;
  const std::string out = capture_fd(1, [&] {
    // The guard is destroyed inside the captured body, so the output covers its destructor as well
    // as its constructor.
    PairingControlModeGuard guard;
    active = guard.active();
  });
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_FALSE(active);
  EXPECT_EQ(out, "\x1b[?1004l");
}

TEST(PairingRemoteSize, WrittenOnlyInPipeModeWithBothNumbers) {
  EXPECT_EQ(remote_size_osc(120, 40), "\x1b]9780;120;40\x07");
  struct Case {
    std::optional<std::string> bridge;
    std::uint16_t cols, rows;
    std::string out;
  };
  const Case cases[] = {
      {"pipe", 120, 40, "\x1b]9780;120;40\x07"},
      {"PIPE", 65535, 1, "\x1b]9780;65535;1\x07"},
      {"1", 80, 24, "\x1b]9780;80;24\x07"},
      {"pipe", 120, 0, ""},
      {"pipe", 0, 40, ""},
      {std::nullopt, 120, 40, ""},
      {"0", 120, 40, ""},
      {"pipes", 120, 40, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VELOMINK_GUI_BRIDGE", c.bridge);
    EXPECT_EQ(capture_fd(1, [&] { emit_remote_size_for_gui(c.cols, c.rows); }), c.out)
        << c.bridge.value_or("<unset>") << " " << c.cols << "x" << c.rows;
  }
  ScopedEnv env;
  // The variable counts only for emit_remote_size_for_gui; write_remote_size_osc writes even when
  // it is unset.
  env.set("VELOMINK_GUI_BRIDGE", std::nullopt);
  EXPECT_EQ(capture_fd(1, [] { write_remote_size_osc(3, 4); }), "\x1b]9780;3;4\x07");
}

}  // namespace
}  // namespace velomink::relay::pairing
