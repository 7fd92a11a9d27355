// ESC sequences: those without intermediates, and the designations of G0 and G1.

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
    case 'D':  // IND
      screen.line_feed();
      break;
    case 'E':  // NEL
      screen.next_line();
      break;
    case 'H':  // HTS
      screen.set_tab_stop();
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

void designate(Screen& screen, std::uint8_t intermediate, std::uint8_t final_byte) {
  const int slot = intermediate == '(' ? 0 : intermediate == ')' ? 1 : -1;
  if (slot < 0) return;
  switch (final_byte) {
    case '0':
      screen.designate_charset(slot, Charset::dec_special_graphics);
      break;
    case 'B':
      screen.designate_charset(slot, Charset::ascii);
      break;
    default:  // other sets are not drawn: the designation is ignored
      break;
  }
}

}  // namespace velomink::termplane::perform
