/*
 * Checks two texts the dispatch code reports, and how the outcome of an update job becomes a
 * Status, with small lambdas standing for the jobs.
 */
#include "app/program.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velomink::app {
namespace {

TEST(Program, MessagesOfTheDispatch) {
  EXPECT_EQ(main::missing_pairing_session_error("codex", "/work/my app"),
            "no pairing session for `codex` in /work/my app; start one first, e.g. `velomink codex "
            "--relay <url>`");
  EXPECT_EQ(main::target_from_recent(TargetCommand{"sh", {}, "shell", "/p", "wss://r"}).value(),
            "wss://r");
  // A target stored without a relay gives an error, not an empty address.
  EXPECT_EQ(main::target_from_recent(TargetCommand{"sh", {}, "shell", "/p", std::nullopt})
                .error()
                .message(),
            "recent target is missing relay configuration");
}

TEST(Program, AnUpdateJobThatDoesNotCompleteKeepsItsCause) {
  // The exception must not leave run_update_job. It comes back as an error with the fixed text
  // outermost and what() as its cause, so the chain has two entries.
  const auto failed =
      main::run_update_job([]() -> base::Status { throw std::runtime_error("curl vanished"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"update task failed", "curl vanished"}));
  EXPECT_EQ(failed.error().report(),
            "Error: update task failed\n\nCaused by:\n    curl vanished\n");
  // A thrown int has no what(), yet the chain still needs a second entry. Only the count is
  // checked, which leaves that entry's wording free.
  const auto odd = main::run_update_job([]() -> base::Status { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "update task failed");
  EXPECT_EQ(odd.error().chain().size(), 2u);
  // A job that completes hands back its own result.
  EXPECT_TRUE(main::run_update_job([]() -> base::Status { return {}; }));
  // A failure that the job returns passes through unwrapped: the chain keeps its single entry.
  EXPECT_EQ(main::run_update_job([]() -> base::Status { return base::fail("checksum mismatch"); })
                .error()
                .chain(),
            std::vector<std::string>{"checksum mismatch"});
}

}  // namespace
}  // namespace velomink::app
