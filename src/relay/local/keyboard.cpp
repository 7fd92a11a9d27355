/*
 * Turns filtered keyboard bytes into one step, with fresh input and an expired carry going through
 * the same Ctrl-C check.
 */
#include "relay/local/keyboard.hpp"

namespace velomink::relay::local::keyboard {

KeyboardStep KeyboardDecider::on_read(std::string_view bytes, std::string_view kind) {
  input_filter::InputFilterOutput f = filter_.filter(bytes);
  return decide(std::move(f.bytes), f.bel_count, kind);
}

KeyboardStep KeyboardDecider::on_idle(std::string_view kind) {
  // A Ctrl-C typed right after Alt+] is held in the carried string and may first surface here.
  input_filter::InputFilterOutput f = filter_.take_expired_carry();
  return decide(std::move(f.bytes), f.bel_count, kind);
}

KeyboardStep KeyboardDecider::decide(std::string bytes, std::size_t switches,
                                     std::string_view kind) {
  KeyboardStep step;
  step.mode_switches = switches;
  if (bytes.empty()) return step;
  // several Ctrl-C bytes in one read are one press
  if (cli::CtrlCPolicy::contains_ctrl_c(base::as_bytes(bytes)) &&
      ctrl_c_.press_ends_session(kind, clock_->steady_now())) {
    // Keys read together with this Ctrl-C are dropped too, while mode_switches keeps its count.
    step.end_session = true;
    return step;
  }
  step.to_child = std::move(bytes);
  return step;
}

}  // namespace velomink::relay::local::keyboard
