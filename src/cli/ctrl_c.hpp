#pragma once
// When Ctrl-C typed on the local keyboard ends the session instead of reaching the child: the
// first press for a kind whose rule says so (claude), for every other kind a press at most
// 0.9 s after the previous one. Several 0x03 bytes in one read count as one press.

#include <chrono>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"

namespace velomink::cli {

class CtrlCPolicy {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::nanoseconds kDoublePressWindow{900'000'000};

  [[nodiscard]] static bool contains_ctrl_c(base::ByteView bytes);

  // One press at `now` by a session of `kind`: true when it ends the session (its bytes are
  // then not forwarded); otherwise it is remembered and the bytes go to the child.
  bool press_ends_session(std::string_view kind, TimePoint now);

 private:
  std::optional<TimePoint> last_press_;
};

}  // namespace velomink::cli
