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

// The character sets that can be designated into G0 and G1.
enum class Charset : std::uint8_t { ascii, dec_special_graphics };

// The sets in G0 and G1 and which of them prints (SO selects G1, SI G0). DECSC saves them with
// the cursor.
struct CharsetState {
  Charset g0 = Charset::ascii;
  Charset g1 = Charset::ascii;
  bool g1_selected = false;
  [[nodiscard]] Charset in_use() const { return g1_selected ? g1 : g0; }
  bool operator==(const CharsetState&) const = default;
};

// What DEC special graphics draws for 0x5f-0x7e (UTF-8), the characters xterm shows; every
// other character prints as it is. 0x5f is a blank.
[[nodiscard]] std::string_view dec_special_graphic(char ch);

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
  [[nodiscard]] const CharsetState& charsets() const { return charsets_; }
  [[nodiscard]] const CharsetState& saved_charsets() const { return saved_charsets_; }
  [[nodiscard]] bool insert_mode() const { return insert_mode_; }
  [[nodiscard]] bool autowrap() const { return autowrap_; }
  // One flag per column: whether a tab stop is set there.
  [[nodiscard]] const std::vector<bool>& tab_stops() const { return tab_stops_; }
  // The last character printed (as received, before any character set drew it), 0 for none.
  [[nodiscard]] char32_t last_printed() const { return last_printed_; }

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
  // Resizes both grids: the normal grid keeps the cursor's row in view (rows above it scroll
  // off), the alternate grid is cut from the bottom. Tab stops stay on the columns that remain;
  // columns added get one every 8 columns.
  void set_size(Size size);

  // ---- Operations of the escape-sequence performer (on the shown grid)
  // Prints one character at the cursor; controls print nothing.
  void text(char32_t c);
  // Prints a run of printable ASCII; the same as text() of each byte.
  void text_ascii(std::string_view run);

  // Prints the last printed character n more times, as if it had been sent again n times (the
  // scrollback may keep fewer of the rows a large count scrolls off); nothing when none was
  // printed or it takes no column of its own.
  void repeat_last(std::uint16_t n);

  void line_feed() { shown().line_feed(); }
  void carriage_return() { shown().cursor_.col = 0; }
  // NEL: carriage return and line feed.
  void next_line();
  void backspace();
  // HT once / n times: to the next tab stop, or the last column when there is none.
  void tab() { tab_forward(1); }
  void tab_forward(std::uint16_t n);
  // n times to the previous tab stop, or column 0 when there is none.
  void tab_backward(std::uint16_t n);
  // A tab stop at the cursor's column / none there / none anywhere.
  void set_tab_stop();
  void clear_tab_stop();
  void clear_tab_stops();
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
  // G0 (slot 0) or G1 (slot 1) takes `set`.
  void designate_charset(int slot, Charset set);
  // SO (G1) / SI (G0).
  void select_g1(bool g1);
  void set_insert_mode(bool on);
  void set_autowrap(bool on);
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
  // A count of repeats of a character `width` columns wide that leaves the same screen and
  // cursor as n of them, at most n.
  [[nodiscard]] std::size_t equivalent_repeats(std::size_t n, std::size_t width) const;
  void combine(Grid& g, std::string_view utf8);
  void mend_overwrite(Row& row, std::size_t col);
  // Printing with insert mode, autowrap off or line drawing in use.
  void text_ascii_special(Grid& g, std::string_view run);
  // Writes `run` from `col` on (it fits), inserting room for it first in insert mode.
  void put_ascii(Row& row, std::size_t col, std::string_view run);
  // Insert mode: n blank cells at `col` push the rest of the row right.
  void insert_blanks(Row& row, std::size_t col, std::size_t n);
  // Moves the cells from `at` (a column of the row) n places right, `blank` taking their place;
  // what passes the right margin is lost, and so is a wide character left with its first
  // half on the last column.
  static void push_cells_right(Row& row, std::size_t at, std::size_t n, const Cell& blank);
  void update_plain_printing() {
    plain_printing_ = !insert_mode_ && autowrap_ && charsets_.in_use() == Charset::ascii;
  }
  static std::vector<bool> default_tab_stops(std::uint16_t cols);

  Grid normal_;
  Grid alternate_;
  Attrs attrs_;
  Attrs saved_attrs_;
  MouseReportMode mouse_report_mode_ = MouseReportMode::off;
  MouseEncoding mouse_encoding_ = MouseEncoding::default_encoding;
  std::uint8_t modes_ = 0;
  bool reset_pending_ = false;
  bool insert_mode_ = false;
  bool autowrap_ = true;
  // Neither insert mode nor autowrap off nor line drawing: printing takes the short path.
  bool plain_printing_ = true;
  CharsetState charsets_;
  CharsetState saved_charsets_;
  char32_t last_printed_ = 0;
  std::vector<bool> tab_stops_;
};

}  // namespace velomink::termplane
