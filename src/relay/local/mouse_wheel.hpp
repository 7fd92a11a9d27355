#pragma once
// For "opencode" children: the app's SGR wheel reports rewritten into the format that the mouse
// modes the child switched on in its output ask for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/local/child_modes.hpp"

namespace velomink::relay::local::mouse_wheel {

enum class WheelEncoding : std::uint8_t { Disabled = 0, Sgr = 1, Urxvt = 2, X10 = 3 };

// "Disabled", "Sgr", "Urxvt" or "X10", as log lines name them.
std::string_view wheel_encoding_name(WheelEncoding e);

// The child's modes as its output switched them (the one record of them), asked here for the
// format of the wheel reports it expects.
struct MouseReportModes : child_modes::ChildTerminalModes {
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
