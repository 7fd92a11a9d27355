#pragma once
// Applies parser actions to the screen. Each family of sequences has its own file: controls,
// ESC, cursor and tab stops, erase and edit, SGR, modes, OSC. Sequences outside those tables, and
// malformed ones, change nothing.

#include <cstdint>
#include <span>
#include <string_view>

#include "termplane/callbacks.hpp"
#include "termplane/screen.hpp"
#include "vt/listener.hpp"
#include "vt/params.hpp"

namespace velomink::termplane::perform {

class Performer final : public vt::Listener {
 public:
  Performer(Screen& screen, TerminalCallbacks& callbacks)
      : screen_(screen), callbacks_(callbacks) {}

  void print(char32_t c) override;
  void print_ascii(std::string_view run) override { screen_.text_ascii(run); }
  void execute(std::uint8_t control) override;
  void csi_dispatch(const vt::Params& params, vt::Intermediates intermediates,
                    std::uint8_t final_byte) override;
  void sgr_dispatch(std::span<const std::uint16_t> values) override;
  void esc_dispatch(vt::Intermediates intermediates, std::uint8_t final_byte) override;
  void osc_dispatch(const vt::OscFields& fields) override;

 private:
  Screen& screen_;
  TerminalCallbacks& callbacks_;
};

// A CSI handler of one family.
using CsiHandler = void (*)(Screen&, const vt::Params&);

// controls.cpp
void execute_control(Screen& screen, TerminalCallbacks& callbacks, std::uint8_t control);
// esc.cpp
void esc(Screen& screen, TerminalCallbacks& callbacks, std::uint8_t final_byte);
// ESC ( and ESC ) with their final byte.
void designate(Screen& screen, std::uint8_t intermediate, std::uint8_t final_byte);
// cursor.cpp
void cuu(Screen&, const vt::Params&);
void cud(Screen&, const vt::Params&);
void cuf(Screen&, const vt::Params&);
void cub(Screen&, const vt::Params&);
void cnl(Screen&, const vt::Params&);
void cpl(Screen&, const vt::Params&);
void cha(Screen&, const vt::Params&);
void cup(Screen&, const vt::Params&);
void vpa(Screen&, const vt::Params&);
void hpa(Screen&, const vt::Params&);
void decstbm(Screen&, const vt::Params&);
void cht(Screen&, const vt::Params&);
void cbt(Screen&, const vt::Params&);
void tbc(Screen&, const vt::Params&);
// erase_edit.cpp
void ed(Screen&, const vt::Params&);
void el(Screen&, const vt::Params&);
void ich(Screen&, const vt::Params&);
void dch(Screen&, const vt::Params&);
void ech(Screen&, const vt::Params&);
void il(Screen&, const vt::Params&);
void dl(Screen&, const vt::Params&);
void su(Screen&, const vt::Params&);
void sd(Screen&, const vt::Params&);
void rep(Screen&, const vt::Params&);
// sgr.cpp
void sgr(Screen&, const vt::Params&);
// Applies an SGR parameter list to `attrs`.
void apply_sgr(Attrs& attrs, const vt::Params& params);
// The same for a plain list of values (see vt::Listener::sgr_dispatch).
void apply_sgr_values(Attrs& attrs, std::span<const std::uint16_t> values);
// modes.cpp
void decset(Screen&, const vt::Params&);
void decrst(Screen&, const vt::Params&);
// SM / RM (ANSI modes, CSI h / l without `?`).
void sm(Screen&, const vt::Params&);
void rm(Screen&, const vt::Params&);
// osc.cpp
void osc(TerminalCallbacks& callbacks, const vt::OscFields& fields);

}  // namespace velomink::termplane::perform
