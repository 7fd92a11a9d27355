#pragma once
// The screen model: a normal and an alternate grid, the drawing attributes, the terminal modes
// and the mouse reporting state. The performer changes it through the operations below; the
// terminal core reads the shown grid in place after every feed. README.md lists the invariants
// every operation keeps.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "termplane/cell.hpp"
#include "termplane/grid.hpp"

namespace velomink::termplane {

enum class MouseReportMode : std::uint8_t { off, x10, normal, button_event, any_event };
enum class MouseEncoding : std::uint8_t { default_encoding, utf8, sgr };

// Mode bits of Screen::modes().
namespace mode {
inline constexpr std::uint8_t application_keypad = 1u << 0;
inline constexpr std::uint8_t application_cursor = 1u << 1;
inline constexpr std::uint8_t hide_cursor = 1u << 2;
inline constexpr std::uint8_t alternate_screen = 1u << 3;
inline constexpr std::uint8_t bracketed_paste = 1u << 4;
}  // namespace mode

class Screen {
 public:
  // The normal grid with its rows, `scrollback_limit` and `capture`; the alternate grid of the
  // same size without rows (they are made when it is first shown), no scrollback, no capture.
  Screen(Size size, std::size_t scrollback_limit, Capture capture = Capture::on);

  // ---- Reading
  [[nodiscard]] const Grid& shown_grid() const { return alternate_screen() ? alternate_ : normal_; }
  [[nodiscard]] const Grid& normal_grid() const { return normal_; }
  [[nodiscard]] const Grid& alternate_grid() const { return alternate_; }
  [[nodiscard]] Size size() const { return normal_.size(); }
  [[nodiscard]] const Attrs& attrs() const { return attrs_; }
  [[nodiscard]] const Attrs& saved_attrs() const { return saved_attrs_; }
  [[nodiscard]] std::uint8_t modes() const { return modes_; }
  [[nodiscard]] bool application_keypad() const { return (modes_ & mode::application_keypad) != 0; }
  [[nodiscard]] bool application_cursor() const { return (modes_ & mode::application_cursor) != 0; }
  [[nodiscard]] bool hide_cursor() const { return (modes_ & mode::hide_cursor) != 0; }
  [[nodiscard]] bool alternate_screen() const { return (modes_ & mode::alternate_screen) != 0; }
  [[nodiscard]] bool bracketed_paste() const { return (modes_ & mode::bracketed_paste) != 0; }
  [[nodiscard]] MouseReportMode mouse_report_mode() const { return mouse_report_mode_; }
  [[nodiscard]] MouseEncoding mouse_encoding() const { return mouse_encoding_; }

  // Set by a full reset (to whether the normal grid captures rows) until taken.
  [[nodiscard]] bool reset_pending() const { return reset_pending_; }
  bool take_reset_pending() { return std::exchange(reset_pending_, false); }
  // Rows that left the top of the normal grid since the last call.
  [[nodiscard]] CapturedRows take_captured_rows() { return normal_.take_captured_rows(); }
  void recycle_captured_rows(CapturedRows&& rows) {
    normal_.recycle_captured_rows(std::move(rows));
  }

  // ---- Owner operations
  // Grid access for resizing and for the scrollback limit.
  [[nodiscard]] Grid& normal_grid() { return normal_; }
  [[nodiscard]] Grid& alternate_grid() { return alternate_; }
  // Resizes both grids.
  void set_size(Size size);

  // ---- Operations of the escape-sequence performer (on the shown grid)
  // Prints one character at the cursor; controls print nothing.
  void text(char32_t c);
  // Prints a run of printable ASCII; the same as text() of each byte.
  void text_ascii(std::string_view run);

  void line_feed() { shown().line_feed(); }
  void carriage_return() { shown().cursor_.col = 0; }
  void backspace();
  void tab();
  void cuu(std::uint16_t n);
  void cud(std::uint16_t n);
  void cuf(std::uint16_t n);
  void cub(std::uint16_t n);
  void cnl(std::uint16_t n);
  void cpl(std::uint16_t n);
  void cha(std::uint16_t n);
  // 1-based row and column; origin mode makes the row relative to the region top.
  void cup(std::uint16_t row, std::uint16_t col);
  void vpa(std::uint16_t n);
  // 1-based top and bottom; an empty or inverted region means the whole screen.
  void set_scroll_region(std::uint16_t top, std::uint16_t bottom);
  void reverse_index();
  void scroll_up(std::uint16_t n) { shown().scroll_up(n); }
  void scroll_down(std::uint16_t n) { shown().scroll_down(n); }

  void ich(std::uint16_t n);
  void dch(std::uint16_t n);
  void ech(std::uint16_t n);
  void il(std::uint16_t n);
  void dl(std::uint16_t n);
  // ED: 0 below, 1 above, 2 everything; other values do nothing.
  void erase_in_display(std::uint16_t how);
  // EL: 0 to the end, 1 to the start, 2 the whole row; other values do nothing.
  void erase_in_line(std::uint16_t how);

  void set_attrs(const Attrs& a) { attrs_ = a; }
  void save_cursor();
  void restore_cursor();
  void set_mode(std::uint8_t bits, bool on);
  void set_origin_mode(bool on);
  // Mode 47: show the alternate grid as it was left / show the normal grid.
  void show_alternate_screen();
  void show_normal_screen();
  // Mode 1049: save cursor and attributes, clear and show the alternate grid / show the normal
  // grid and restore them.
  void enter_alternate_screen();
  void leave_alternate_screen();
  void set_mouse_report_mode(MouseReportMode m) { mouse_report_mode_ = m; }
  // Switches reporting off only when `m` is the current mode.
  void clear_mouse_report_mode(MouseReportMode m);
  void set_mouse_encoding(MouseEncoding e) { mouse_encoding_ = e; }
  void clear_mouse_encoding(MouseEncoding e);
  // Full reset (RIS).
  void ris();

 private:
  Grid& shown() { return alternate_screen() ? alternate_ : normal_; }
  void wrap(Grid& g);
  void combine(Grid& g, std::string_view utf8);
  void mend_overwrite(Row& row, std::size_t col);

  Grid normal_;
  Grid alternate_;
  Attrs attrs_;
  Attrs saved_attrs_;
  MouseReportMode mouse_report_mode_ = MouseReportMode::off;
  MouseEncoding mouse_encoding_ = MouseEncoding::default_encoding;
  std::uint8_t modes_ = 0;
  bool reset_pending_ = false;
};

}  // namespace velomink::termplane
