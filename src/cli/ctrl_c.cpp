/*
 * Finds Ctrl-C bytes in input and decides, by kind and timing, whether a press ends the session.
 */
#include "cli/ctrl_c.hpp"

#include <algorithm>

#include "cli/session_kind.hpp"

namespace velomink::cli {

bool CtrlCPolicy::contains_ctrl_c(base::ByteView bytes) {
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{0x03}) != bytes.end();
}

bool CtrlCPolicy::press_ends_session(std::string_view kind, TimePoint now) {
  if (session_kind_rules(kind).ctrl_c == CtrlCRule::FirstPress) return true;
  if (last_press_ && now - *last_press_ <= kDoublePressWindow) return true;
  // The window restarts here: presses at 0 s, 1 s and 1.8 s end the session at the third.
  last_press_ = now;
  return false;
}

}  // namespace velomink::cli
