// Erasing, inserting and deleting cells and rows, and scrolling the region.

#include <algorithm>

#include "termplane/perform/params.hpp"
#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {

void ed(Screen& s, const vt::Params& p) {
  s.erase_in_display(canonicalize_params_1(p, 0));
}
void el(Screen& s, const vt::Params& p) {
  s.erase_in_line(canonicalize_params_1(p, 0));
}
void dch(Screen& s, const vt::Params& p) {
  s.dch(canonicalize_params_1(p, 1));
}
void ech(Screen& s, const vt::Params& p) {
  s.ech(canonicalize_params_1(p, 1));
}
void il(Screen& s, const vt::Params& p) {
  s.il(canonicalize_params_1(p, 1));
}
void dl(Screen& s, const vt::Params& p) {
  s.dl(canonicalize_params_1(p, 1));
}
void su(Screen& s, const vt::Params& p) {
  s.scroll_up(canonicalize_params_1(p, 1));
}
void sd(Screen& s, const vt::Params& p) {
  s.scroll_down(canonicalize_params_1(p, 1));
}
void rep(Screen& s, const vt::Params& p) {
  s.repeat_last(canonicalize_params_1(p, 1));
}

void ich(Screen& s, const vt::Params& p) {
  // More blanks than the columns right of the cursor push out the same cells: bounded work.
  const Grid& g = s.shown_grid();
  const int room = std::max(int{g.cols()} - int{g.cursor().col}, 1);
  s.ich(static_cast<std::uint16_t>(std::min<int>(canonicalize_params_1(p, 1), room)));
}

}  // namespace velomink::termplane::perform
