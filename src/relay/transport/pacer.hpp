#pragma once
// Outbound pacing of relay frames: a token bucket of 2 MiB that refills at 2 MiB per second.
// The output task asks once per frame; frames are at most 1 MiB, below the burst, so waiting
// the returned time always lets the frame through.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velomink::relay::transport {

class RelayOutboundBytePacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr double kRateBytesPerSecond = 2'097'152.0;
  static constexpr double kBurstBytes = 2'097'152.0;

  explicit RelayOutboundBytePacer(TimePoint created) : last_(created) {}

  // Nothing when `bytes` may go at `now` (they are taken from the bucket); otherwise the time
  // to wait before asking again, taking nothing. A clock that goes backwards refills nothing.
  std::optional<std::chrono::nanoseconds> delay_for(std::uint64_t bytes, TimePoint now);

  [[nodiscard]] double tokens() const { return tokens_; }

 private:
  double tokens_ = kBurstBytes;
  TimePoint last_;
};

}  // namespace velomink::relay::transport
