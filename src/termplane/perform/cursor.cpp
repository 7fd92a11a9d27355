// Cursor movement, tab stops and the scroll region.

#include "termplane/perform/params.hpp"
#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {

// A missing or zero count becomes 1, so CSI A and CSI 0 A both move one row; the movement handlers
// below share this rule.
void cuu(Screen& s, const vt::Params& p) {
  s.cuu(canonicalize_params_1(p, 1));
}
void cud(Screen& s, const vt::Params& p) {
  s.cud(canonicalize_params_1(p, 1));
}
void cuf(Screen& s, const vt::Params& p) {
  s.cuf(canonicalize_params_1(p, 1));
}
void cub(Screen& s, const vt::Params& p) {
  s.cub(canonicalize_params_1(p, 1));
}
void cnl(Screen& s, const vt::Params& p) {
  s.cnl(canonicalize_params_1(p, 1));
}
void cpl(Screen& s, const vt::Params& p) {
  s.cpl(canonicalize_params_1(p, 1));
}
void cha(Screen& s, const vt::Params& p) {
  s.cha(canonicalize_params_1(p, 1));
}
void vpa(Screen& s, const vt::Params& p) {
  s.vpa(canonicalize_params_1(p, 1));
}
// Goes to the same absolute column move as cha, so a change to Screen::cha affects both sequences.
void hpa(Screen& s, const vt::Params& p) {
  s.cha(canonicalize_params_1(p, 1));
}
void cht(Screen& s, const vt::Params& p) {
  s.tab_forward(canonicalize_params_1(p, 1));
}
void cbt(Screen& s, const vt::Params& p) {
  s.tab_backward(canonicalize_params_1(p, 1));
}

// The default here is 0, not 1: a bare CSI g clears a single stop, 3 clears them all, and other
// values do nothing.
void tbc(Screen& s, const vt::Params& p) {
  switch (canonicalize_params_1(p, 0)) {
    case 0:
      s.clear_tab_stop();
      break;
    case 3:
      s.clear_tab_stops();
      break;
    default:
      break;
  }
}

void cup(Screen& s, const vt::Params& p) {
  const auto [row, col] = canonicalize_params_2(p, 1, 1);
  s.cup(row, col);
}

// The default bottom depends on the grid now shown: with 24 rows, CSI r gives 1 and 24, and CSI 5
// r gives 5 and 24.
void decstbm(Screen& s, const vt::Params& p) {
  const auto [top, bottom] = canonicalize_params_decstbm(p, s.shown_grid().rows());
  s.set_scroll_region(top, bottom);
}

}  // namespace velomink::termplane::perform
