#pragma once
// For "opencode" children: which DEC private mouse modes the child switched on in its output,
// and the app's SGR wheel reports rewritten into the format the child expects.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velomink::relay::local::mouse_wheel {

enum class WheelEncoding : std::uint8_t { Disabled = 0, Sgr = 1, Urxvt = 2, X10 = 3 };

// "Disabled", "Sgr", "Urxvt" or "X10", as log lines name them.
std::string_view wheel_encoding_name(WheelEncoding e);

struct MouseReportModes {
  // An unfinished ESC "[?" sequence from the previous chunk, at most kMaxPending bytes.
  std::string pending;
  bool tracking = false;  // 9, 1000, 1002 or 1003
  bool sgr = false;       // 1006 or 1016
  bool urxvt = false;     // 1015

  static constexpr std::size_t kMaxPending = 64;

  void observe_output(std::string_view chunk);
  [[nodiscard]] WheelEncoding current_wheel_encoding() const;
};

struct WheelRewrite {
  std::string bytes;
  std::size_t rewritten = 0;  // wheel reports rewritten or removed
  bool operator==(const WheelRewrite&) const = default;
};

// The app's SGR wheel reports (button 64 or 65) in `input`, re-encoded; every other byte,
// other mouse reports included, copied unchanged.
WheelRewrite rewrite_app_wheel_reports(std::string_view input, WheelEncoding encoding);

}  // namespace velomink::relay::local::mouse_wheel
