#pragma once
// A test's clock in which the listed time limits never run out while a test waits (each lasts
// an hour, cut short only by cancellation), so that a step can end only by the event the test
// checks; every other wait is left to `rest`.
#include <chrono>
#include <utility>
#include <vector>

#include "relay/runtime/task.hpp"

namespace velomink::tui::relay_pairing::test {

class StretchedSleeper final : public relay::runtime::Sleeper {
 public:
  StretchedSleeper(const relay::runtime::Sleeper& rest,
                   std::vector<relay::runtime::Millis> stretched)
      : rest_(rest), stretched_(std::move(stretched)) {}
  relay::runtime::Task<bool> sleep(relay::runtime::Millis duration) const override {
    for (const auto limit : stretched_)
      if (duration == limit) return relay::runtime::real_sleeper().sleep(std::chrono::hours(1));
    return rest_.sleep(duration);
  }

 private:
  const relay::runtime::Sleeper& rest_;
  std::vector<relay::runtime::Millis> stretched_;
};

}  // namespace velomink::tui::relay_pairing::test
