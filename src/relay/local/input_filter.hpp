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
  // sequence, once this long has passed without a further byte. The same holds for the start
  // of a string (ESC with "P", "]", "^" or "_", and what followed it): the terminal sends its
  // answers whole or within a few milliseconds, so a string still open after this long was
  // typed (Alt+Shift+P, Alt+], Alt+^, Alt+_, or Esc and then such a key).
  static constexpr std::chrono::milliseconds kLoneEscDelay{50};

  explicit LocalInputFilter(const base::Clock& clock = base::SystemClock::instance())
      : clock_(&clock) {}

  // Filters one read. A carried lone ESC or string that has already waited kLoneEscDelay is
  // passed on first, as typed bytes.
  InputFilterOutput filter(std::string_view bytes);

  // When the keyboard reader should wake up to release what is carried (a lone ESC or an open
  // string); nothing when nothing is carried, or only the start of a control sequence.
  [[nodiscard]] std::optional<TimePoint> carry_deadline() const;
  // What is carried, for the child as typed bytes, once its delay has passed; empty before.
  // A released string's ESC is the Alt prefix of the key that follows it, and the bytes after
  // it are filtered again.
  InputFilterOutput take_expired_carry();

  // The same for a carried lone ESC (or ESC "[") only.
  [[nodiscard]] std::optional<TimePoint> lone_esc_deadline() const;
  std::string take_expired_lone_esc();

  [[nodiscard]] const std::string& pending() const { return pending_; }
  // How many bytes the searches for ESC, BEL and the ends of sequences have looked at so far:
  // the filter's cost, which should grow with the bytes read, whatever their pieces.
  [[nodiscard]] std::size_t looked_at() const { return looked_; }

 private:
  [[nodiscard]] bool pending_is_lone_esc() const;
  [[nodiscard]] bool pending_is_string() const;
  // A read, or the bytes after the ESC of a string released as typed keys.
  enum class Walk { Read, Released };
  // Filters `d` into `out`; an incomplete sequence at its end is carried as received at `at`.
  // `carried_looked` is how much of a sequence at the start of `d` was looked at before.
  void walk(std::string_view d, InputFilterOutput& out, TimePoint at,
            std::size_t carried_looked = 0, Walk mode = Walk::Read);

  const base::Clock* clock_;
  std::string pending_;
  std::string work_;              // the carried sequence with the new bytes, while it is walked
  std::size_t carry_looked_ = 0;  // how much of pending_ its terminator search has seen
  std::size_t looked_ = 0;
  TimePoint pending_since_{};
};

}  // namespace velomink::relay::local::input_filter
