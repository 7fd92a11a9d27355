// Select graphic rendition: colours and text modes of the drawing attributes.

#include <optional>

#include "termplane/perform/performer.hpp"

namespace velomink::termplane::perform {
namespace {

using text_mode::bold;
using text_mode::dim;
using text_mode::inverse;
using text_mode::italic;
using text_mode::underline;

// Extended colour in the `;` form (38;5;n or 38;2;r;g;b) starting at the selector group `g`.
// Returns the colour and the number of groups it used, or nothing when the form is broken,
// which ends the whole SGR sequence.
struct Extended {
  Color color;
  std::size_t groups = 0;
};

std::optional<std::uint8_t> single_byte(const vt::Params& p, std::size_t g) {
  if (g >= p.size() || p[g].size() != 1 || p[g][0] > 255) return std::nullopt;
  return static_cast<std::uint8_t>(p[g][0]);
}

std::optional<Extended> extended_semicolon(const vt::Params& p, std::size_t g) {
  if (g >= p.size() || p[g].size() != 1) return std::nullopt;
  if (p[g][0] == 5) {
    const auto n = single_byte(p, g + 1);
    if (!n) return std::nullopt;
    return Extended{Color::indexed(*n), 2};
  }
  if (p[g][0] == 2) {
    const auto r = single_byte(p, g + 1);
    const auto gr = single_byte(p, g + 2);
    const auto b = single_byte(p, g + 3);
    if (!r || !gr || !b) return std::nullopt;
    return Extended{Color::rgb(*r, *gr, *b), 4};
  }
  return std::nullopt;
}

enum class Colon { no_effect, set, stop };

// Extended colour in the `:` form within one group (38:5:n, 38:2:r:g:b).
Colon extended_colon(std::span<const std::uint16_t> v, Color& out) {
  if (v.size() == 3 && v[1] == 5) {
    if (v[2] > 255) return Colon::stop;
    out = Color::indexed(static_cast<std::uint8_t>(v[2]));
    return Colon::set;
  }
  if (v.size() == 5 && v[1] == 2) {
    if (v[2] > 255 || v[3] > 255 || v[4] > 255) return Colon::stop;
    out = Color::rgb(static_cast<std::uint8_t>(v[2]), static_cast<std::uint8_t>(v[3]),
                     static_cast<std::uint8_t>(v[4]));
    return Colon::set;
  }
  return Colon::no_effect;  // colour-space field, missing parts, other selectors
}

void set_bits(Attrs& a, std::uint8_t on, std::uint8_t off) {
  a.mode = static_cast<std::uint8_t>((a.mode | on) & ~off);
}

// One SGR value that is not an extended colour; returns false when it is 38 or 48.
inline bool apply_simple(Attrs& a, std::uint16_t n) {
  switch (n) {
    case 0:
      a = {};
      return true;
    case 1:
      set_bits(a, bold, dim);
      return true;
    case 2:
      set_bits(a, dim, bold);
      return true;
    case 3:
      set_bits(a, italic, 0);
      return true;
    case 4:
      set_bits(a, underline, 0);
      return true;
    case 7:
      set_bits(a, inverse, 0);
      return true;
    case 22:
      set_bits(a, 0, bold | dim);
      return true;
    case 23:
      set_bits(a, 0, italic);
      return true;
    case 24:
      set_bits(a, 0, underline);
      return true;
    case 27:
      set_bits(a, 0, inverse);
      return true;
    case 38:
    case 48:
      return false;
    case 39:
      a.fg = {};
      return true;
    case 49:
      a.bg = {};
      return true;
    default:
      if (n >= 30 && n <= 37) {
        a.fg = Color::indexed(static_cast<std::uint8_t>(n - 30));
      } else if (n >= 40 && n <= 47) {
        a.bg = Color::indexed(static_cast<std::uint8_t>(n - 40));
      } else if (n >= 90 && n <= 97) {
        a.fg = Color::indexed(static_cast<std::uint8_t>(n - 82));
      } else if (n >= 100 && n <= 107) {
        a.bg = Color::indexed(static_cast<std::uint8_t>(n - 92));
      }
      // blink, hidden, strikethrough and the rest: no effect
      return true;
  }
}

// The common case, every group one value: read straight from the value list.
void apply_flat(Attrs& a, std::span<const std::uint16_t> v) {
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (apply_simple(a, v[i])) continue;
    Color& target = v[i] == 38 ? a.fg : a.bg;
    // A broken extended colour ends the whole sequence.
    if (i + 1 >= n) return;
    if (v[i + 1] == 5) {
      if (i + 2 >= n || v[i + 2] > 255) return;
      target = Color::indexed(static_cast<std::uint8_t>(v[i + 2]));
      i += 2;
    } else if (v[i + 1] == 2) {
      if (i + 4 >= n || v[i + 2] > 255 || v[i + 3] > 255 || v[i + 4] > 255) return;
      target = Color::rgb(static_cast<std::uint8_t>(v[i + 2]), static_cast<std::uint8_t>(v[i + 3]),
                          static_cast<std::uint8_t>(v[i + 4]));
      i += 4;
    } else {
      return;
    }
  }
}

}  // namespace

void apply_sgr(Attrs& a, const vt::Params& p) {
  if (p.empty()) {
    a = {};
    return;
  }
  if (p.flat()) {
    apply_flat(a, p.values());
    return;
  }
  for (std::size_t g = 0; g < p.size(); ++g) {
    const auto v = p[g];
    if (v.size() > 1) {
      if (v[0] != 38 && v[0] != 48) continue;
      Color c;
      switch (extended_colon(v, c)) {
        case Colon::stop:
          return;
        case Colon::set:
          (v[0] == 38 ? a.fg : a.bg) = c;
          break;
        case Colon::no_effect:
          break;
      }
      continue;
    }
    const std::uint16_t n = v[0];
    if (apply_simple(a, n)) continue;
    const auto ext = extended_semicolon(p, g + 1);
    if (!ext) return;
    (n == 38 ? a.fg : a.bg) = ext->color;
    g += ext->groups;
  }
}

void sgr(Screen& s, const vt::Params& p) {
  Attrs a = s.attrs();
  apply_sgr(a, p);
  s.set_attrs(a);
}

}  // namespace velomink::termplane::perform
