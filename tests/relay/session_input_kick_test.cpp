// The start-up resize kick: two rounds of end-of-burst, SIGWINCH to the child's group and
// begin-of-burst, 1.2 s and 3.0 s after the size was applied; a gone output task ends it.
#include <gtest/gtest.h>

#include <signal.h>

#include "relay/session/input_resize_kick.hpp"
#include "session_input_fixture.hpp"

namespace velomink::relay::session {
namespace {

using namespace testing;
using C = TerminalV2Control;

TEST(SessionInputKick, SignalsTheChildsGroupTwiceBetweenBurstFences) {
  SessionFixture f;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::pair<std::int32_t, int>> signals;
  ResizeKickEnv env;
  env.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  env.signal_group = [&](std::int32_t pgid, int sig) { signals.emplace_back(pgid, sig); };
  env.log = [](std::string_view, std::string_view) {};
  startup_resize_kick_thread(4242, f.channels, env);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1200ms, 1800ms}));
  EXPECT_EQ(signals,
            (std::vector<std::pair<std::int32_t, int>>{{4242, SIGWINCH}, {4242, SIGWINCH}}));
  EXPECT_EQ(f.controls(), (std::vector<C>{C{C::EndOutputBurst{}}, C{C::BeginOutputBurst{}},
                                          C{C::EndOutputBurst{}}, C{C::BeginOutputBurst{}}}));

  // The output task has gone before the first round: no signal at all.
  signals.clear();
  f.channels->control_requests.close();
  startup_resize_kick_thread(4242, f.channels, env);
  EXPECT_TRUE(signals.empty());
}

}  // namespace
}  // namespace velomink::relay::session
