#pragma once
// The terminal as fed by a child: the escape-sequence parser, the screen it drives and the
// title/bell callbacks. Parser state (an unfinished sequence, a partial character) carries over
// between calls of process().

#include <cstddef>
#include <cstdint>
#include <span>

#include "termplane/callbacks.hpp"
#include "termplane/screen.hpp"
#include "vt/parser.hpp"

namespace velomink::termplane {

class Parser {
 public:
  // The screen at `size` with the normal grid capturing scrolled-off rows and keeping at most
  // `scrollback_limit` rows of its own scrollback.
  Parser(Size size, std::size_t scrollback_limit, Capture capture = Capture::on)
      : screen_(size, scrollback_limit, capture) {}

  // Defined in perform/, which builds on this folder (this folder never includes perform/).
  void process(std::span<const std::uint8_t> bytes);

  [[nodiscard]] const Screen& screen() const { return screen_; }
  [[nodiscard]] Screen& screen() { return screen_; }
  [[nodiscard]] const TerminalCallbacks& callbacks() const { return callbacks_; }
  [[nodiscard]] TerminalCallbacks& callbacks() { return callbacks_; }
  [[nodiscard]] const vt::Parser& vt_parser() const { return vt_; }

 private:
  vt::Parser vt_;
  Screen screen_;
  TerminalCallbacks callbacks_;
};

}  // namespace velomink::termplane
