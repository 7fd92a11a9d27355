#include "app/program.hpp"

#include <gtest/gtest.h>

namespace velomink::app {
namespace {

TEST(Program, MessagesOfTheDispatch) {
  EXPECT_EQ(main::missing_pairing_session_error("codex", "/work/my app"),
            "no pairing session for `codex` in /work/my app; start one first, e.g. `velomink codex --relay <url>`");
  EXPECT_EQ(main::target_from_recent(TargetCommand{"sh", {}, "shell", "/p", "wss://r"}).value(), "wss://r");
  EXPECT_EQ(main::target_from_recent(TargetCommand{"sh", {}, "shell", "/p", std::nullopt}).error().message(),
            "recent target is missing relay configuration");
}

}  // namespace
}  // namespace velomink::app
