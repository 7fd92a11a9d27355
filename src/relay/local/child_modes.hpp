#pragma once
// Which terminal modes the child's output switched on and left on: the one record that the
// wheel rewriting asks for the mouse encoding and that the end of a session (or of the
// local-only mode) reads to switch off, on the local terminal, whatever the child left on
// (a child killed by the Ctrl-C rule or a signal never cleans up after itself).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velomink::relay::local::child_modes {

// The DEC private modes followed, each one bit of `ChildTerminalModes::dec`.
enum class DecMode : std::uint8_t {
  CursorKeys,       // 1: application cursor keys
  X10Mouse,         // 9
  NormalMouse,      // 1000
  HiliteMouse,      // 1001
  ButtonMouse,      // 1002
  AnyMouse,         // 1003
  Focus,            // 1004
  Utf8Mouse,        // 1005
  SgrMouse,         // 1006
  AlternateScroll,  // 1007
  UrxvtMouse,       // 1015
  SgrPixelMouse,    // 1016
  BracketedPaste,   // 2004
  AltScreen47,      // 47
  AltScreen1047,    // 1047
  AltScreen1049,    // 1049
};

struct ChildTerminalModes {
  // An unfinished escape sequence from the previous chunk, at most kMaxPending bytes.
  std::string pending;
  std::uint32_t dec = 0;           // DecMode bits switched on and not off since
  bool cursor_hidden = false;      // 25 reset
  bool keypad = false;             // ESC "=" (application keypad)
  std::uint32_t kitty_pushes = 0;  // extended keyboard flags pushed (CSI > flags u), not popped
  bool kitty_flags = false;        // extended keyboard flags set in place (CSI = flags u)
  bool modify_other_keys = false;  // CSI > 4 ; n m with n > 0
  // The mouse report format as a terminal would send it: any tracking mode switches tracking
  // on, and switching any of them off ends tracking.
  bool tracking = false;  // 9, 1000, 1002 or 1003
  bool sgr = false;       // 1006 or 1016
  bool urxvt = false;     // 1015

  static constexpr std::size_t kMaxPending = 64;

  void observe_output(std::string_view chunk);
  [[nodiscard]] bool on(DecMode m) const { return (dec & bit(m)) != 0; }
  static constexpr std::uint32_t bit(DecMode m) { return 1U << static_cast<unsigned>(m); }

  // What switches off every mode left on, in an order that leaves the alternate screen after
  // the keyboard and mouse modes and shows the cursor last; empty when nothing is left on.
  [[nodiscard]] std::string switch_off_sequence() const;
};

// Writes `modes.switch_off_sequence()` to standard output under its lock, when it is not empty;
// errors are dropped (the program is on its way out).
void switch_off_on_local_terminal(const ChildTerminalModes& modes);

}  // namespace velomink::relay::local::child_modes
