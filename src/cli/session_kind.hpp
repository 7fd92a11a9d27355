#pragma once
// What a session's kind changes in the session. The kind stays a text (a built-in command's
// name or a custom tool's name); its rules are kept here, in the row of the built-in command
// that starts it, and every part of the session asks `session_kind_rules` instead of comparing
// kind texts itself.

#include <cstdint>
#include <string_view>

namespace velomink::cli {

// When Ctrl-C on the local keyboard ends the session instead of reaching the child.
enum class CtrlCRule : std::uint8_t {
  DoublePress,  // a press soon after the previous one
  FirstPress,   // the first press
};

struct SessionKindRules {
  // App resizes ask for at least this many columns: the agent's layout breaks below it.
  std::uint16_t min_remote_cols = 0;
  // The child's colour queries are answered black on white when the terminal reported no
  // colours, and the theme variables are kept from the child, so that it always asks.
  bool light_palette = false;
  // A resize kick shortly after start-up makes the child draw again for the app.
  bool startup_resize_kick = true;
  // App wheel reports are rewritten to the mouse modes the child switched on (which are
  // tracked in its output for that).
  bool wheel_rewrite = false;
  // The local terminal is cleared when the app's size clamps the child's window.
  bool clear_on_clamp = true;
  CtrlCRule ctrl_c = CtrlCRule::DoublePress;
  // A full-screen agent that queries the terminal: the output filter answers its queries, the
  // mirror records its screen frames and diagnostics are always written.
  bool codex_like = false;
  // Its welcome card is normalised before it is shown and mirrored.
  bool normalise_welcome_card = false;

  bool operator==(const SessionKindRules&) const = default;
};

// The rules of `kind`, compared byte for byte with the built-in kinds; a custom tool's kind
// gets the defaults.
SessionKindRules session_kind_rules(std::string_view kind);

}  // namespace velomink::cli
