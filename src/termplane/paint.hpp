#pragma once
// A screen drawn again on a real terminal from the model: the bytes that clear the terminal and
// put back every cell (characters, wide characters, colours and text modes), the cursor, the
// drawing attributes and the modes that decide how later text lands (insert, autowrap, origin,
// scroll region, character sets, the cursor's visibility). A terminal fed these bytes shows what
// the model shows, whatever was on it before.

#include <optional>
#include <string>

#include "termplane/grid.hpp"
#include "termplane/screen.hpp"

namespace velomink::termplane {

struct ScreenPaint {
  // The normal screen, drawn on the screen the terminal shows.
  std::string normal;
  // The alternate screen, when the model shows it (else empty): drawn after the terminal has
  // switched to its own alternate screen, which `whole()` does with mode 1049.
  std::string alternate;
  bool alternate_shown = false;

  // Everything for a terminal that shows its normal screen.
  [[nodiscard]] std::string whole() const;
};

// The screen painted for a terminal of `fit` (none: the model's own size). Rows and columns
// beyond the terminal's are left out; when the normal screen has more rows than fit, its rows
// above the cursor's go first, as a terminal that loses rows keeps the cursor's row in view.
// A row that runs on into the next keeps doing so where both are drawn whole.
ScreenPaint paint_screen(const Screen& screen, std::optional<Size> fit = std::nullopt);

}  // namespace velomink::termplane
