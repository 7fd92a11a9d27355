// The terminal harness itself, where tests lean on it from more than one thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "e2e/velomink_in_pty.hpp"

namespace velomink::e2e {
namespace {

using namespace std::chrono_literals;

// The terminal runs a shell loop in place of velomink ("$0" is velomink's path, left unused).
std::vector<std::string> counting_to(int n) {
  return {"/bin/sh", "-c",
          "i=0; while [ $i -lt " + std::to_string(n) + " ]; do echo line$i; i=$((i+1)); done"};
}

std::string lines_to(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line" + std::to_string(i) + "\n";
  return s;
}

// One thread takes the record while another reads the terminal to the child's end, as a test's
// tail of a flood does beside the session's own wait: each line arrives once, in order.
TEST(VelominkInPtyThreads, OutputTakenByOneThreadWhileAnotherWaitsForTheExitIsWholeAndInOrder) {
  constexpr int kLines = 3000;
  VelominkInPty cli({}, {}, {24, 80, 0, 0}, std::nullopt, counting_to(kLines));
  std::atomic<bool> taking{true};
  std::string taken;
  std::thread taker([&] {
    while (taking) {
      taken += cli.take_output();
      std::this_thread::yield();
    }
  });
  const auto status = cli.wait_exit(60s);
  taking = false;
  taker.join();
  taken += cli.take_output();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // A "\r\n" split across two takes keeps its "\r": only one still in the record is dropped.
  std::erase(taken, '\r');
  EXPECT_EQ(taken, lines_to(kLines));
}

// Two threads read the same terminal: what one read is never put behind what the other read
// after it.
TEST(VelominkInPtyThreads, TwoThreadsReadingTheTerminalKeepItsOrder) {
  constexpr int kLines = 3000;
  VelominkInPty cli({}, {}, {24, 80, 0, 0}, std::nullopt, counting_to(kLines));
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) cli.wait_for("\x01\x02never", 5ms);
  });
  const bool all = cli.wait_for("line" + std::to_string(kLines - 1) + "\n", 60s);
  reading = false;
  reader.join();
  ASSERT_TRUE(all) << cli.output().substr(0, 400);
  EXPECT_EQ(cli.output(), lines_to(kLines));
  EXPECT_TRUE(cli.wait_exit(20s));
}

}  // namespace
}  // namespace velomink::e2e
