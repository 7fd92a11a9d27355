// DEC private modes (CSI ? ... h / l) and the ANSI modes (CSI ... h / l).

#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {
namespace {

// Handles one mode number for both h and l, with `on` telling them apart, so a new mode needs only
// one case.
void set_private_mode(Screen& s, std::uint16_t m, bool on) {
  switch (m) {
    case 1:
      s.set_mode(mode::application_cursor, on);
      break;
    case 6:
      s.set_origin_mode(on);
      break;
    case 7:
      s.set_autowrap(on);
      break;
    case 9:
      on ? s.set_mouse_report_mode(MouseReportMode::x10)
         : s.clear_mouse_report_mode(MouseReportMode::x10);
      break;
    case 25:
      // The stored flag means hidden while the sequence means visible, hence the negation: CSI ?
      // 25 l sets hide_cursor.
      s.set_mode(mode::hide_cursor, !on);
      break;
    case 47:
      on ? s.show_alternate_screen() : s.show_normal_screen();
      break;
    case 1000:
      on ? s.set_mouse_report_mode(MouseReportMode::normal)
         : s.clear_mouse_report_mode(MouseReportMode::normal);
      break;
    case 1002:
      on ? s.set_mouse_report_mode(MouseReportMode::button_event)
         : s.clear_mouse_report_mode(MouseReportMode::button_event);
      break;
    case 1003:
      on ? s.set_mouse_report_mode(MouseReportMode::any_event)
         : s.clear_mouse_report_mode(MouseReportMode::any_event);
      break;
    case 1005:
      on ? s.set_mouse_encoding(MouseEncoding::utf8) : s.clear_mouse_encoding(MouseEncoding::utf8);
      break;
    case 1006:
      on ? s.set_mouse_encoding(MouseEncoding::sgr) : s.clear_mouse_encoding(MouseEncoding::sgr);
      break;
    // Uses the enter/leave pair, whereas 47 uses the show pair; the two modes reach different
    // Screen calls and are not interchangeable here.
    case 1049:
      on ? s.enter_alternate_screen() : s.leave_alternate_screen();
      break;
    case 2004:
      s.set_mode(mode::bracketed_paste, on);
      break;
    default:  // 1047, 1048 and every other mode: not supported
      break;
  }
}

void set_ansi_mode(Screen& s, std::uint16_t m, bool on) {
  if (m == 4) s.set_insert_mode(on);  // IRM; every other mode (LNM 20 ...) is not supported
}

using ModeSetter = void (*)(Screen&, std::uint16_t, bool);

// Walks the list from left to right, so one sequence can change several modes and a later number
// acts on the state left by earlier ones. An empty list changes nothing.
void apply(Screen& s, const vt::Params& p, bool on, ModeSetter set = set_private_mode) {
  for (std::size_t g = 0; g < p.size(); ++g) {
    // A group with sub-parameters is skipped without ending the list: CSI ? 1;25:1;2004 h still
    // sets 1 and 2004.
    if (p[g].size() == 1) set(s, p[g][0], on);
  }
}

}  // namespace

void decset(Screen& s, const vt::Params& p) {
  apply(s, p, true);
}
void decrst(Screen& s, const vt::Params& p) {
  apply(s, p, false);
}

// Passes its own setter because the numbers overlap in meaning: 4 is insert mode only without the
// `?`.
void sm(Screen& s, const vt::Params& p) {
  apply(s, p, true, set_ansi_mode);
}
void rm(Screen& s, const vt::Params& p) {
  apply(s, p, false, set_ansi_mode);
}

}  // namespace velomink::termplane::perform
