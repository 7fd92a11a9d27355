#pragma once
// The child's screen drawn again on a real terminal from a screen model: for a terminal that has
// lost what it showed (the user's shell drew over it during a job-control stop). The bytes clear
// the terminal and put back every cell, the cursor, the drawing attributes and the modes that
// decide how later text lands; a terminal fed them shows what the model shows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "termplane/parser.hpp"

namespace velomink::terminal_core {

// A terminal's size in cells.
struct PaintSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  bool operator==(const PaintSize&) const = default;
};

struct ScreenPaint {
  // The normal screen, drawn on the screen the terminal shows.
  std::string normal;
  // The alternate screen, when the model shows it (else empty), for the terminal's own
  // alternate screen.
  std::string alternate;
  bool alternate_shown = false;
  bool operator==(const ScreenPaint&) const = default;

  // Everything for a terminal that shows its normal screen (mode 1049 before the alternate).
  [[nodiscard]] std::string whole() const;
  // The same with `modes_on`, what switches the child's modes on again (its alternate screen
  // among them), in its place: a shown alternate screen is drawn after the modes have switched
  // the terminal to its own, the normal screen behind it before; a shown normal screen is drawn
  // after the modes (the child may draw it on the terminal's alternate screen, which the model
  // does not follow).
  [[nodiscard]] std::string with_modes(std::string_view modes_on) const;
};

// The model's screen painted for a terminal of `fit` (none: the model's own size). Rows and
// columns beyond the terminal's are left out; when the normal screen has more rows than fit,
// its rows above the cursor's go first, as a terminal that loses rows keeps the cursor's row.
ScreenPaint paint_screen(const termplane::Screen& screen, std::optional<PaintSize> fit);

// A screen model of its own, kept beside a terminal that is given the child's output as it
// comes, only so that the screen can be painted again: no scrollback, no rows captured, no wire.
class KeptScreen {
 public:
  explicit KeptScreen(PaintSize size);
  void feed(std::span<const std::uint8_t> bytes) { parser_.process(bytes); }
  // As the terminal takes a new size: the normal screen keeps the cursor's row in view.
  void resize(PaintSize size);
  [[nodiscard]] PaintSize size() const;
  [[nodiscard]] ScreenPaint paint(std::optional<PaintSize> fit = std::nullopt) const {
    return paint_screen(parser_.screen(), fit);
  }

 private:
  termplane::Parser parser_;
};

}  // namespace velomink::terminal_core
