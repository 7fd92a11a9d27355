// Operating-system commands: only the window title has an effect.

#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {

void osc(TerminalCallbacks& callbacks, const vt::OscFields& fields) {
  // A title containing ';' arrives as more fields and is ignored, as is OSC 1 (icon name),
  // OSC 52 (clipboard) and every query.
  if (fields.size() != 2) return;
  if (fields[0] != "0" && fields[0] != "2") return;
  const std::string_view title = fields[1];
  callbacks.set_window_title({reinterpret_cast<const std::uint8_t*>(title.data()), title.size()});
}

}  // namespace velomink::termplane::perform
