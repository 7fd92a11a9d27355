// Select graphic rendition: colours and text modes of the drawing attributes.

#include <array>
#include <optional>
#include <span>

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

// What one SGR value does, looked up by value: every code below 108 has an entry, larger
// ones (and the unlisted codes: blink, hidden, strikethrough...) have no effect.
enum class Op : std::uint8_t { none, reset, modes, fg, bg, fg_default, bg_default, extended };

struct Code {
  Op op = Op::none;
  std::uint8_t on = 0;   // text-mode bits set, or the palette index of fg/bg
  std::uint8_t off = 0;  // text-mode bits cleared
};

constexpr std::size_t kCodes = 108;

constexpr std::array<Code, kCodes> build_codes() {
  std::array<Code, kCodes> t{};
  t[0] = {Op::reset};
  t[1] = {Op::modes, bold, dim};
  t[2] = {Op::modes, dim, bold};
  t[3] = {Op::modes, italic, 0};
  t[4] = {Op::modes, underline, 0};
  t[7] = {Op::modes, inverse, 0};
  t[22] = {Op::modes, 0, bold | dim};
  t[23] = {Op::modes, 0, italic};
  t[24] = {Op::modes, 0, underline};
  t[27] = {Op::modes, 0, inverse};
  for (std::uint8_t i = 0; i < 8; ++i) {
    t[30 + i] = {Op::fg, i};
    t[40 + i] = {Op::bg, i};
    t[90 + i] = {Op::fg, static_cast<std::uint8_t>(8 + i)};
    t[100 + i] = {Op::bg, static_cast<std::uint8_t>(8 + i)};
  }
  t[38] = {Op::extended};
  t[48] = {Op::extended};
  t[39] = {Op::fg_default};
  t[49] = {Op::bg_default};
  return t;
}

constexpr std::array<Code, kCodes> kCodeTable = build_codes();

// One SGR value that is not an extended colour; returns false when it is 38 or 48.
inline bool apply_simple(Attrs& a, std::uint16_t n) {
  if (n >= kCodes) return true;
  const Code c = kCodeTable[n];
  switch (c.op) {
    case Op::none:
      return true;
    case Op::reset:
      a = {};
      return true;
    case Op::modes:
      a.mode = static_cast<std::uint8_t>((a.mode | c.on) & ~c.off);
      return true;
    case Op::fg:
      a.fg = Color::indexed(c.on);
      return true;
    case Op::bg:
      a.bg = Color::indexed(c.on);
      return true;
    case Op::fg_default:
      a.fg = {};
      return true;
    case Op::bg_default:
      a.bg = {};
      return true;
    case Op::extended:
      return false;
  }
  return true;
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
  if (p.flat()) {  // no group has sub-parameters (this includes no parameters at all)
    apply_sgr_values(a, p.values());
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

void apply_sgr_values(Attrs& a, std::span<const std::uint16_t> values) {
  if (values.empty()) {
    a = {};
    return;
  }
  apply_flat(a, values);
}

void sgr(Screen& s, const vt::Params& p) {
  Attrs a = s.attrs();
  apply_sgr(a, p);
  s.set_attrs(a);
}

}  // namespace velomink::termplane::perform
