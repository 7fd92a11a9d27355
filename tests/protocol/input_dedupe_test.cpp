/*
 * Drives a fresh InputDedupe through tables of observe and synchronize_ack calls and checks the
 * filter after each step. The steps of a scenario share one filter, so a row's expected values
 * rest on all the rows before it and rows cannot be reordered on their own. Only observe returns
 * something to compare; the effect of an ack shows in the stream id and highest number read back
 * afterwards.
 */
#include "protocol/input_dedupe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace velomink::protocol {
namespace {

// The next number after this one wraps to 0, so a filter that compares with highest + 1 is put to
// the test when its highest is kMax.
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// One call on the filter and what must follow from it. `ack` steps have no outcome.
struct Step {
  enum Op { observe, ack } op;
  std::string stream;
  std::uint64_t n;
  // Ack rows put A here only to fill the place; the loop does not compare it.
  DedupeOutcome outcome;  // for observe
  // A Gap leaves this unchanged: after 1 is accepted, observing 3 still expects 1.
  std::uint64_t highest;  // after the step
};

constexpr auto A = DedupeOutcome::Accept;
constexpr auto D = DedupeOutcome::Duplicate;
constexpr auto G = DedupeOutcome::Gap;

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The rows expect highest + 1 to be accepted, anything at or below highest to be a duplicate, and
// anything further on to be a gap. A change of stream id restarts the count at 0 for observe,
// while an ack takes its own number even if that is lower.
TEST(InputDedupe, FollowsScenarios) {
  const Scenario scenarios[] = {
      {"in order, then a repeat",
       {{Step::observe, "s", 1, A, 1},
        {Step::observe, "s", 2, A, 2},
        {Step::observe, "s", 3, A, 3},
        {Step::observe, "s", 2, D, 3},
        {Step::observe, "s", 3, D, 3},
        {Step::observe, "s", 4, A, 4}}},
      {"a first gap adopts the stream at 0",
       {{Step::observe, "s", 5, G, 0},
        {Step::observe, "s", 1, A, 1},
        {Step::observe, "s", 3, G, 1}}},
      {"zero is a duplicate on a new stream",
       {{Step::observe, "s", 0, D, 0}, {Step::observe, "s", 1, A, 1}}},
      {"switching streams starts from 0 and forgets the old one",
       {{Step::observe, "s", 1, A, 1},
        {Step::observe, "s", 2, A, 2},
        {Step::observe, "t", 2, G, 0},
        {Step::observe, "t", 1, A, 1},
        {Step::observe, "s", 1, A, 1}}},
      {"case matters in stream ids",
       {{Step::observe, "legacy", 1, A, 1},
        {Step::observe, "Legacy", 1, A, 1},
        {Step::observe, "legacy", 1, A, 1}}},
      {"ack below the filter on its own stream does not move it back",
       {{Step::ack, "s", 20, A, 20}, {Step::ack, "s", 10, A, 20}, {Step::observe, "s", 21, A, 21}}},
      {"ack above the filter moves it forward",
       {{Step::observe, "s", 1, A, 1},
        {Step::observe, "s", 2, A, 2},
        {Step::observe, "s", 3, A, 3},
        {Step::ack, "s", 10, A, 10},
        {Step::observe, "s", 4, D, 10},
        {Step::observe, "s", 10, D, 10},
        {Step::observe, "s", 11, A, 11}}},
      {"ack on another stream adopts it even lower",
       {{Step::ack, "s", 50, A, 50}, {Step::ack, "t", 7, A, 7}, {Step::observe, "t", 8, A, 8}}},
      {"ack on a fresh filter adopts the stream",
       {{Step::ack, "s", 0, A, 0}, {Step::observe, "s", 1, A, 1}}},
      {"no wrap-around at the top",
       {{Step::ack, "s", kMax, A, kMax},
        {Step::observe, "s", kMax, D, kMax},
        {Step::observe, "s", 0, D, kMax},
        {Step::observe, "s", 1, D, kMax}}},
      {"the empty stream id is a stream like any other",
       {{Step::observe, "", 1, A, 1}, {Step::observe, "s", 1, A, 1}, {Step::observe, "", 2, G, 0}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Built anew for each scenario, so no stream or number carries over from the one before.
    InputDedupe f;
    EXPECT_FALSE(f.stream_id().has_value());
    EXPECT_EQ(f.highest(), 0u);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (st.op == Step::observe) {
        EXPECT_EQ(f.observe(st.stream, st.n), st.outcome);
      } else {
        f.synchronize_ack(st.stream, st.n);
      }
      // Asserted because the next line dereferences it. It holds even when the first call is a gap
      // or a duplicate: those adopt the stream too.
      ASSERT_TRUE(f.stream_id().has_value());
      EXPECT_EQ(*f.stream_id(), st.stream);
      EXPECT_EQ(f.highest(), st.highest);
    }
  }
}

}  // namespace
}  // namespace velomink::protocol
