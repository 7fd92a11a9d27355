/*
 * Gives code its time through an interface, with a monotonic reading for intervals and a
 * wall-clock one for timestamps, plus the system's implementation.
 */
#pragma once
// Clock interface so timers measured in seconds can be driven in milliseconds by tests.
#include <chrono>
#include <cstdint>

namespace velomink::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual std::int64_t unix_ms() const = 0;
  // Rounds down, also before 1970: -1500 ms divides to -1 with remainder -500, so the result is
  // -2, while -1000 gives -1.
  std::int64_t unix_seconds() const { return unix_ms() / 1000 - (unix_ms() % 1000 < 0 ? 1 : 0); }
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t unix_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static const SystemClock& instance() {
    static const SystemClock c;
    return c;
  }
};

}  // namespace velomink::base
