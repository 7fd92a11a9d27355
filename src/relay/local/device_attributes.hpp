#pragma once
// Device-attribute queries are answered by the program itself, in every kind of session, with
// one answer for the terminal type the child is given: a VT100 with advanced video. Neither the
// local terminal nor the app is asked, so the child gets the same answer whichever terminal
// shows it, and no answer of the local terminal can be taken for a key the user typed.

#include <cstdint>
#include <string>
#include <string_view>

namespace velomink::relay::local::device_attributes {

// The answer to the primary device attributes (ESC "[c", ESC "[0c", and DECID, ESC "Z").
inline constexpr std::string_view kPrimaryAnswer = "\x1b[?1;2c";

// The local-only mode's output, which goes to the local terminal unchanged but for the
// device-attribute queries: the primary ones are taken out and answered, the secondary ones
// (ESC "[>c", ESC "[>0c") are taken out. A query split across pieces is taken out all the same;
// only the few bytes that may still become one are held back, everything else is passed on as
// it comes. Nothing inside a string (OSC, DCS, a tmux passthrough, APC, PM, SOS) is looked at.
class QueryFilter {
 public:
  // Appends what goes to the local terminal to `out` and the answers for the child to
  // `answers`.
  void filter(std::string_view bytes, std::string& out, std::string& answers);
  // What is held back: the start of a control sequence that may still be a query.
  [[nodiscard]] const std::string& held() const { return held_; }

 private:
  enum class State : std::uint8_t {
    ground,
    escape,           // held: ESC
    csi_candidate,    // held: ESC "[" and parameters a query may still have
    csi,              // a control sequence that is no query: passed on up to its final byte
    string,           // passed on up to BEL or ESC "\"
    string_escape,    // an ESC inside a string
    passthrough,      // a tmux passthrough: ESC pairs are its body, ESC "\" its end
    passthrough_esc,  // an ESC inside it
  };
  void escape_byte(char c, std::string& out, std::string& answers);
  void candidate_byte(char c, std::string& out, std::string& answers);

  State state_ = State::ground;
  std::string held_;
  // How many bytes of "tmux;" a DCS body has begun with so far; -1 once it is known not to be a
  // tmux passthrough (or the string is no DCS).
  int tmux_matched_ = -1;
};

}  // namespace velomink::relay::local::device_attributes
