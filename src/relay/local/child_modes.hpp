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
  ColourScheme,     // 2031: colour-scheme change reports
};

struct ChildTerminalModes {
  // An unfinished escape sequence from the previous chunk, at most kMaxPending bytes (of a string
  // sequence only the opening that tells what it is).
  std::string pending;
  std::uint32_t dec = 0;           // DecMode bits switched on and not off since
  bool cursor_hidden = false;      // 25 reset
  bool keypad = false;             // ESC "=" (application keypad)
  std::uint32_t kitty_pushes = 0;  // extended keyboard flags pushed (CSI > flags u), not popped
  std::uint32_t kitty_pushed = 0;  // the flags of the latest push
  std::uint32_t kitty_flags = 0;   // extended keyboard flags set in place (CSI = flags u)
  std::uint32_t modify_other_keys = 0;  // n of CSI > 4 ; n m
  std::uint32_t cursor_shape = 0;       // n of CSI n SP q (0 is the terminal's default)
  bool cursor_colour = false;           // OSC 12 set, not reset by OSC 112 since
  std::string cursor_colour_spec;       // what it was set to, when it was short enough to keep
  // The mouse report format as a terminal would send it: any tracking mode switches tracking
  // on, and switching any of them off ends tracking.
  bool tracking = false;  // 9, 1000, 1002 or 1003
  bool sgr = false;       // 1006 or 1016
  bool urxvt = false;     // 1015

  // Whether focus reporting that the child switches on reaches the local terminal: a relay
  // session's output filter keeps it off there, so its stop must not switch it on again. A
  // setting, kept through a full reset as on_change is.
  bool focus_reaches_terminal = true;

  static constexpr std::size_t kMaxPending = 64;
  // Told after a chunk that changed the modes (kept through a full reset); none by default.
  void (*on_change)(const ChildTerminalModes&) = nullptr;

  void observe_output(std::string_view chunk);
  [[nodiscard]] bool on(DecMode m) const { return (dec & bit(m)) != 0; }
  static constexpr std::uint32_t bit(DecMode m) { return 1U << static_cast<unsigned>(m); }

  // What switches off every mode left on, in an order that leaves the alternate screen after
  // the keyboard and mouse modes and shows the cursor last; empty when nothing is left on.
  [[nodiscard]] std::string switch_off_sequence() const;
  // What switches them on again as the child had them (after a job-control stop): the
  // alternate screen first, since the keyboard flags live per screen.
  [[nodiscard]] std::string switch_on_sequence() const;
  // The modes alone, without what is carried between chunks.
  [[nodiscard]] bool same_modes(const ChildTerminalModes& o) const;

 private:
  void observe(std::string_view chunk);
};

// Writes `modes.switch_off_sequence()` to standard output under its lock, when it is not empty;
// errors are dropped (the program is on its way out).
void switch_off_on_local_terminal(const ChildTerminalModes& modes);

}  // namespace velomink::relay::local::child_modes
