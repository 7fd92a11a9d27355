// ESC sequences without intermediates.

#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {

void esc(Screen& screen, TerminalCallbacks& callbacks, std::uint8_t final_byte) {
  switch (final_byte) {
    case '7':  // DECSC
      screen.save_cursor();
      break;
    case '8':  // DECRC
      screen.restore_cursor();
      break;
    case '=':  // DECKPAM
      screen.set_mode(mode::application_keypad, true);
      break;
    case '>':  // DECKPNM
      screen.set_mode(mode::application_keypad, false);
      break;
    case 'M':  // RI
      screen.reverse_index();
      break;
    case 'c':  // RIS
      screen.ris();
      callbacks.bell = false;
      break;
    case 'g':  // visual bell
      callbacks.bell = true;
      break;
    default:
      break;
  }
}

}  // namespace velomink::termplane::perform
