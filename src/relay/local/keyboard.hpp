#pragma once
// What one read of the local keyboard means for the session, decided without touching the
// PTY or the terminal: how many Ctrl-G mode switches it holds, whether its Ctrl-C ends the
// session, and the bytes that go to the child. The keyboard thread performs the result.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/ctrl_c.hpp"
#include "relay/local/input_filter.hpp"

namespace velomink::relay::local::keyboard {

struct KeyboardStep {
  std::size_t mode_switches = 0;  // Ctrl-G presses, performed one after the other
  bool end_session = false;       // the bytes are then not written
  std::string to_child;
  bool operator==(const KeyboardStep&) const = default;
};

class KeyboardDecider {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit KeyboardDecider(const base::Clock& clock = base::SystemClock::instance())
      : clock_(&clock), filter_(clock) {}

  // One read of standard input by a session of `kind` (read afresh at every Ctrl-C).
  KeyboardStep on_read(std::string_view bytes, std::string_view kind);
  // The poll time-out ran out: a carried lone ESC or open string goes to the child once it is
  // due, so a key that opens a string never holds back what is typed after it.
  KeyboardStep on_idle(std::string_view kind);
  // When the reader should wake up even without input.
  [[nodiscard]] std::optional<TimePoint> wake_at() const { return filter_.carry_deadline(); }

 private:
  KeyboardStep decide(std::string bytes, std::size_t switches, std::string_view kind);

  const base::Clock* clock_;
  input_filter::LocalInputFilter filter_;
  cli::CtrlCPolicy ctrl_c_;
};

}  // namespace velomink::relay::local::keyboard
