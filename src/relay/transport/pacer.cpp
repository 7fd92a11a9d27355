#include "relay/transport/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace velomink::relay::transport {

std::optional<std::chrono::nanoseconds> RelayOutboundBytePacer::delay_for(std::uint64_t bytes,
                                                                          TimePoint now) {
  const double elapsed = now > last_ ? std::chrono::duration<double>(now - last_).count() : 0.0;
  last_ = now;
  tokens_ = std::min(tokens_ + elapsed * kRateBytesPerSecond, kBurstBytes);
  const double b = static_cast<double>(bytes);
  if (b <= tokens_) {
    tokens_ -= b;
    return std::nullopt;
  }
  // Rounded up to the nanosecond so that waiting the returned time is always enough.
  const double seconds = (b - tokens_) / kRateBytesPerSecond;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

}  // namespace velomink::relay::transport
