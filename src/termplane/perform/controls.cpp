// C0 and C1 controls.

#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {

void execute_control(Screen& screen, TerminalCallbacks& callbacks, std::uint8_t control) {
  switch (control) {
    case 0x07:  // BEL
      callbacks.bell = true;
      break;
    case 0x08:  // BS
      screen.backspace();
      break;
    case 0x09:  // HT
      screen.tab();
      break;
    case 0x0A:  // LF
    case 0x0B:  // VT
    case 0x0C:  // FF
      screen.line_feed();
      break;
    case 0x0D:  // CR
      screen.carriage_return();
      break;
    case 0x0E:  // SO: G1 prints
      screen.select_g1(true);
      break;
    case 0x0F:  // SI: G0 prints
      screen.select_g1(false);
      break;
    default:  // every other C0 and all C1 controls
      break;
  }
}

}  // namespace velomink::termplane::perform
