#pragma once
// Takes out of the local keyboard's bytes what the local terminal itself sent (answers to
// queries, focus events, answers to strings) so only what the user typed reaches the child,
// and counts and removes every BEL (Ctrl-G), which switches the work mode. Cursor-position
// reports pass: they answer a request the output filter let through to the local terminal.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace velomink::relay::local::input_filter {

struct InputFilterOutput {
  std::string bytes;          // for the child
  std::size_t bel_count = 0;  // Ctrl-G presses
  bool operator==(const InputFilterOutput&) const = default;
};

class LocalInputFilter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A lone ESC (or ESC "[") left at the end of a read is the Escape key, not the start of a
  // sequence, once this long has passed without a further byte.
  static constexpr std::chrono::milliseconds kLoneEscDelay{50};

  explicit LocalInputFilter(const base::Clock& clock = base::SystemClock::instance())
      : clock_(&clock) {}

  // Filters one read. A carried lone ESC that has already waited kLoneEscDelay is passed on
  // first, on its own.
  InputFilterOutput filter(std::string_view bytes);

  // When the keyboard reader should wake up to release a carried lone ESC; nothing when none is
  // carried.
  [[nodiscard]] std::optional<TimePoint> lone_esc_deadline() const;
  // The carried lone ESC (or ESC "["), for the child, once its delay has passed; empty before.
  std::string take_expired_lone_esc();

  [[nodiscard]] const std::string& pending() const { return pending_; }

 private:
  [[nodiscard]] bool pending_is_lone_esc() const;

  const base::Clock* clock_;
  std::string pending_;
  std::string work_;
  TimePoint pending_since_{};
};

}  // namespace velomink::relay::local::input_filter
