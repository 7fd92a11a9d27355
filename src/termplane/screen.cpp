/*
 * Sets up, resizes and resets the two grids and the terminal state around them, and switches which
 * grid is shown. The alternate_screen bit in modes_ picks the grid that shown() returns, so cursor
 * and origin mode changes land on that grid, while attributes, character sets and tab stops are
 * shared by both. Setters for insert mode, autowrap and character sets also refresh the cached
 * plain_printing_ flag, which the printing code tests.
 */
#include "termplane/screen.hpp"

namespace velomink::termplane {

// Members are initialized in declaration order, so normal_ already exists when its cols() sizes
// the tab stops.
Screen::Screen(Size size, std::size_t scrollback_limit, Capture capture)
    : normal_(size, scrollback_limit, capture),
      alternate_(size, 0, Capture::off),
      tab_stops_(default_tab_stops(normal_.cols())) {
  normal_.allocate_rows();
}

std::vector<bool> Screen::default_tab_stops(std::uint16_t cols) {
  std::vector<bool> stops(cols);
  for (std::size_t c = 0; c < cols; c += 8) stops[c] = true;
  return stops;
}

void Screen::set_size(Size size) {
  normal_.set_size(size, Shrink::keep_cursor_row);
  alternate_.set_size(size, Shrink::from_bottom);
  const std::size_t old_cols = tab_stops_.size();
  tab_stops_.resize(normal_.cols());
  // Growing from 80 to 100 columns sets stops at 80, 88 and 96 and leaves those below 80 as they
  // were.
  for (std::size_t c = old_cols; c < tab_stops_.size(); ++c) tab_stops_[c] = c % 8 == 0;
}

void Screen::designate_charset(int slot, Charset set) {
  (slot == 0 ? charsets_.g0 : charsets_.g1) = set;
  update_plain_printing();
}

void Screen::select_g1(bool g1) {
  charsets_.g1_selected = g1;
  update_plain_printing();
}

void Screen::set_insert_mode(bool on) {
  insert_mode_ = on;
  update_plain_printing();
}

void Screen::set_autowrap(bool on) {
  autowrap_ = on;
  update_plain_printing();
}

void Screen::save_cursor() {
  Grid& g = shown();
  // Position and origin mode are saved per grid, but attributes and character sets have a single
  // slot, so a save on either grid replaces them.
  g.saved_cursor_ = g.cursor_;
  g.saved_origin_mode_ = g.origin_mode_;
  saved_attrs_ = attrs_;
  saved_charsets_ = charsets_;
}

void Screen::restore_cursor() {
  Grid& g = shown();
  g.cursor_ = g.saved_cursor_;
  g.origin_mode_ = g.saved_origin_mode_;
  attrs_ = saved_attrs_;
  charsets_ = saved_charsets_;
  update_plain_printing();
}

void Screen::set_mode(std::uint8_t bits, bool on) {
  modes_ = static_cast<std::uint8_t>(on ? (modes_ | bits) : (modes_ & ~bits));
}

void Screen::set_origin_mode(bool on) {
  Grid& g = shown();
  g.origin_mode_ = on;
  g.cursor_ = {on ? g.scroll_top_ : std::uint16_t{0}, 0};
}

void Screen::show_alternate_screen() {
  set_mode(mode::alternate_screen, true);
  alternate_.allocate_rows();
  alternate_.scrollback_offset_ = 0;
}

void Screen::show_normal_screen() {
  set_mode(mode::alternate_screen, false);
  normal_.scrollback_offset_ = 0;
}

void Screen::enter_alternate_screen() {
  // Saved before the mode bit flips: coming from the normal grid, the position is kept there,
  // where leave_alternate_screen() picks it up.
  save_cursor();
  for (Row& r : alternate_.rows_) r.reset(alternate_.size_.cols);
  // The cursor stays where it was: a program that draws from there (a prompt, a menu below the
  // command line) finds it in place.
  alternate_.cursor_ = shown().cursor_;
  alternate_.saved_cursor_ = {};
  alternate_.scroll_top_ = 0;
  alternate_.scroll_bottom_ = static_cast<std::uint16_t>(alternate_.size_.rows - 1);
  alternate_.origin_mode_ = false;
  show_alternate_screen();
}

void Screen::leave_alternate_screen() {
  // The switch comes first because restore_cursor() reads the shown grid.
  show_normal_screen();
  restore_cursor();
}

void Screen::clear_mouse_report_mode(MouseReportMode m) {
  if (mouse_report_mode_ == m) mouse_report_mode_ = MouseReportMode::off;
}

void Screen::clear_mouse_encoding(MouseEncoding e) {
  if (mouse_encoding_ == e) mouse_encoding_ = MouseEncoding::default_encoding;
}

void Screen::ris() {
  const Size size = normal_.size();
  Grid fresh(size, normal_.scrollback_limit_, normal_.capture_ ? Capture::on : Capture::off);
  fresh.allocate_rows();
  normal_ = std::move(fresh);
  alternate_ = Grid(size, alternate_.scrollback_limit_, Capture::off);
  attrs_ = {};
  saved_attrs_ = {};
  mouse_report_mode_ = MouseReportMode::off;
  mouse_encoding_ = MouseEncoding::default_encoding;
  modes_ = 0;
  insert_mode_ = false;
  autowrap_ = true;
  charsets_ = {};
  saved_charsets_ = {};
  update_plain_printing();
  last_printed_ = 0;
  tab_stops_ = default_tab_stops(size.cols);
  reset_pending_ = normal_.capture_;
}

}  // namespace velomink::termplane
