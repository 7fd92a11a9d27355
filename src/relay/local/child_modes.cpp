/*
 * Reads the child's output for escape sequences, keeps the modes they leave behind, and turns that
 * record back into the bytes that undo or restore them. observe_output passes each chunk to
 * observe, which finds the sequences and hands control sequences to apply_csi and operating-system
 * commands to classify_osc. A sequence cut off at the end of a chunk waits in pending and is put
 * before the next one, so a record must see its chunks in order. The record has no lock of its
 * own.
 */
#include "relay/local/child_modes.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "cli/stdio.hpp"
#include "relay/local/escape_scan.hpp"

namespace velomink::relay::local::child_modes {
namespace {

namespace esc = escape_scan;

struct DecEntry {
  std::string_view number;
  DecMode mode;
};
// Each DecMode needs its row here: dec_mode ignores a number it does not find, so a mode without
// one would never be recorded or switched off.
constexpr std::array<DecEntry, 17> kDecModes{{
    {"1", DecMode::CursorKeys},
    {"9", DecMode::X10Mouse},
    {"1000", DecMode::NormalMouse},
    {"1001", DecMode::HiliteMouse},
    {"1002", DecMode::ButtonMouse},
    {"1003", DecMode::AnyMouse},
    {"1004", DecMode::Focus},
    {"1005", DecMode::Utf8Mouse},
    {"1006", DecMode::SgrMouse},
    {"1007", DecMode::AlternateScroll},
    {"1015", DecMode::UrxvtMouse},
    {"1016", DecMode::SgrPixelMouse},
    {"2004", DecMode::BracketedPaste},
    {"47", DecMode::AltScreen47},
    {"1047", DecMode::AltScreen1047},
    {"1049", DecMode::AltScreen1049},
    {"2031", DecMode::ColourScheme},
}};

std::optional<DecMode> dec_mode(std::string_view number) {
  for (const DecEntry& e : kDecModes)
    if (e.number == number) return e.mode;
  return std::nullopt;
}

std::string_view dec_number(DecMode m) {
  for (const DecEntry& e : kDecModes)
    if (e.mode == m) return e.number;
  return {};
}

// The parameters of `params` split at ';', each passed to `visit`.
template <class Visit>
void for_each_param(std::string_view params, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = params.find(';', start);
    visit(params.substr(start,
                        semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return;
    start = semi + 1;
  }
}

std::uint32_t number_or(std::string_view p, std::uint32_t fallback) {
  // Six digits at most keep the value at 999999, far from overflow; an empty, longer or
  // non-numeric parameter gives the fallback.
  if (p.empty() || p.size() > 6) return fallback;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

void apply_dec(ChildTerminalModes& m, std::string_view params, bool set) {
  for_each_param(params, [&](std::string_view p) {
    // The cursor is visible by default, so its mode is kept inverted and outside the dec bits:
    // "?25l" sets cursor_hidden.
    if (p == "25") {
      m.cursor_hidden = !set;
      return;
    }
    const auto mode = dec_mode(p);
    if (!mode) return;
    if (set)
      m.dec |= ChildTerminalModes::bit(*mode);
    else
      m.dec &= ~ChildTerminalModes::bit(*mode);
    // The bits in dec and these flags can disagree: after "?1002h" and "?1000l" tracking is false,
    // yet the 1002 bit stays set and is still switched off at the end. There is no default case,
    // so compilers can warn when a new DecMode is not placed here.
    switch (*mode) {
      case DecMode::X10Mouse:
      case DecMode::NormalMouse:
      case DecMode::ButtonMouse:
      case DecMode::AnyMouse:
        m.tracking = set;
        break;
      case DecMode::SgrMouse:
      case DecMode::SgrPixelMouse:
        m.sgr = set;
        break;
      case DecMode::UrxvtMouse:
        m.urxvt = set;
        break;
      case DecMode::CursorKeys:
      case DecMode::HiliteMouse:
      case DecMode::Focus:
      case DecMode::Utf8Mouse:
      case DecMode::AlternateScroll:
      case DecMode::BracketedPaste:
      case DecMode::AltScreen47:
      case DecMode::AltScreen1047:
      case DecMode::AltScreen1049:
      case DecMode::ColourScheme:
        break;
    }
  });
}

// One complete control sequence: `params` is what lies between ESC "[" and the final byte.
void apply_csi(ChildTerminalModes& m, std::string_view params, char final_byte) {
  const char lead = params.empty() ? '\0' : params.front();
  const std::string_view rest = params.empty() ? params : params.substr(1);
  if (lead == '?' && (final_byte == 'h' || final_byte == 'l')) {
    apply_dec(m, rest, final_byte == 'h');
  } else if (final_byte == 'u' && lead == '>') {
    ++m.kitty_pushes;
    m.kitty_pushed = number_or(rest.substr(0, rest.find(';')), 0);
  } else if (final_byte == 'u' && lead == '<') {
    // A missing or zero count pops one, and the count is limited to what was pushed, so the
    // unsigned total cannot wrap: with 2 pushes, "<5u" leaves 0.
    m.kitty_pushes -= std::min(m.kitty_pushes, std::max<std::uint32_t>(number_or(rest, 1), 1));
  } else if (final_byte == 'u' && lead == '=') {
    m.kitty_flags = number_or(rest.substr(0, rest.find(';')), 0);
  } else if (final_byte == 'm' && lead == '>') {
    const std::size_t semi = rest.find(';');
    if (rest.substr(0, semi) == "4")
      m.modify_other_keys =
          semi != std::string_view::npos ? number_or(rest.substr(semi + 1), 0) : 0;
  } else if (final_byte == 'q' && !params.empty() && params.back() == ' ') {
    m.cursor_shape = number_or(params.substr(0, params.size() - 1), 0);
  } else if (final_byte == 'p' && params == "!") {
    // A soft reset: cursor shown, cursor keys and keypad back to normal.
    m.cursor_hidden = false;
    m.keypad = false;
    m.dec &= ~ChildTerminalModes::bit(DecMode::CursorKeys);
  }
}

enum class OscSeen { Unfinished, Other, CursorColourSet, CursorColourReset };

// What the operating-system command whose text (after ESC "]") begins `body` does to the cursor
// colour; its opening is enough to tell. A query ("12;?") changes nothing.
OscSeen classify_osc(std::string_view body) {
  constexpr std::string_view kSet = "12;";
  constexpr std::string_view kReset = "112";
  // Up to three bytes may still grow into either opening: "1" fits both, and "12;" still needs the
  // byte that tells a query from a colour. Past this check a match has a fourth byte, so body[3]
  // is in range.
  if (body.size() <= 3 && (kSet.starts_with(body) || kReset.starts_with(body)))
    return OscSeen::Unfinished;
  if (body.starts_with(kSet)) return body[3] == '?' ? OscSeen::Other : OscSeen::CursorColourSet;
  // The byte after 112 must end the number, or a longer number such as 1120 would count as a
  // reset.
  if (body.starts_with(kReset)) {
    const char next = body[3];
    return next == '\x07' || next == '\x1b' || next == ';' ? OscSeen::CursorColourReset
                                                           : OscSeen::Other;
  }
  return OscSeen::Other;
}

}  // namespace

void ChildTerminalModes::observe_output(std::string_view chunk) {
  if (on_change == nullptr) {
    observe(chunk);
    return;
  }
  // The modes are compared once per chunk, so a mode switched on and off again within one chunk is
  // not reported.
  const ChildTerminalModes before = *this;
  observe(chunk);
  if (!same_modes(before)) on_change(*this);
}

void ChildTerminalModes::observe(std::string_view chunk) {
  std::string work;
  std::string_view d = chunk;
  // The swap empties pending and moves the held bytes into work, which d then views; pending can
  // be assigned from d later without reading its own storage.
  if (!pending.empty()) {
    work.swap(pending);
    work.append(chunk);
    d = work;
  }
  std::size_t i = 0;
  for (;;) {
    i = esc::next_esc(d, i);
    if (i >= d.size()) return;
    if (d.size() - i < 2) {
      pending.assign(d.substr(i));
      return;
    }
    const char c = d[i + 1];
    if (c == '=' || c == '>') {
      keypad = c == '=';
      i += 2;
      continue;
    }
    if (c == 'c') {  // a full reset: every mode back to its default, the settings kept
      ChildTerminalModes reset;
      reset.focus_reaches_terminal = focus_reaches_terminal;
      reset.on_change = on_change;
      *this = std::move(reset);
      i += 2;
      continue;
    }
    if (c == ']') {
      const OscSeen seen = classify_osc(d.substr(i + 2, 4));
      if (seen == OscSeen::Unfinished) {
        pending.assign(d.substr(i));
        return;
      }
      if (seen == OscSeen::CursorColourSet) {
        // The colour is kept to be set again after a stop; one that does not end within reach
        // is still a change, only not one that can be repeated.
        const auto end = esc::string_end(d, i);
        if (!end && d.size() - i <= kMaxPending) {
          pending.assign(d.substr(i));
          return;
        }
        cursor_colour = true;
        cursor_colour_spec.clear();
        // The spec starts after the five bytes of the opening and stops before the terminator: for
        // "red" ended by BEL, with i at 0 and end at 9, 9 - 0 - 5 - 1 leaves 3 bytes. A spec over
        // the limit is left empty while cursor_colour stays set.
        if (end && end->end - i - 5 - end->terminator <= kMaxPending)
          cursor_colour_spec.assign(d.substr(i + 5, end->end - i - 5 - end->terminator));
        i = end ? end->end : i + 2;
        continue;
      }
      if (seen == OscSeen::CursorColourReset) {
        cursor_colour = false;
        cursor_colour_spec.clear();
      }
      // Just the opening is stepped over; the search for the next ESC passes the text, so a long
      // title need not be held in pending.
      i += 2;
      continue;
    }
    if (c != '[') {
      // One byte only, so that in ESC ESC [ the second ESC is still found as the start of a
      // sequence.
      ++i;
      continue;
    }
    const auto f = esc::csi_final(d, i);
    if (!f) {
      // A sequence longer than kMaxPending without its final byte is dropped, which keeps pending
      // bounded when no end ever comes.
      if (d.size() - i <= kMaxPending) pending.assign(d.substr(i));
      return;
    }
    apply_csi(*this, d.substr(i + 2, *f - i - 2), d[*f]);
    i = *f + 1;
  }
}

std::string ChildTerminalModes::switch_off_sequence() const {
  std::string out;
  const auto off = [&](DecMode mode) {
    if (on(mode)) out.append("\x1b[?").append(dec_number(mode)).append("l");
  };
  for (DecMode mode :
       {DecMode::AnyMouse, DecMode::ButtonMouse, DecMode::HiliteMouse, DecMode::NormalMouse,
        DecMode::X10Mouse, DecMode::AlternateScroll, DecMode::SgrPixelMouse, DecMode::SgrMouse,
        DecMode::UrxvtMouse, DecMode::Utf8Mouse, DecMode::Focus, DecMode::BracketedPaste,
        DecMode::ColourScheme})
    off(mode);
  // The extended keyboard flags live per screen: they are popped before the screen is left.
  if (kitty_pushes > 0) out += "\x1b[<" + std::to_string(kitty_pushes) + "u";
  if (kitty_flags != 0) out += "\x1b[=0;1u";
  if (modify_other_keys != 0) out += "\x1b[>4m";
  if (keypad) out += "\x1b>";
  off(DecMode::CursorKeys);
  for (DecMode mode : {DecMode::AltScreen1049, DecMode::AltScreen1047, DecMode::AltScreen47})
    off(mode);
  if (cursor_shape != 0) out += "\x1b[0 q";
  if (cursor_colour) out += "\x1b]112\x07";
  if (cursor_hidden) out += "\x1b[?25h";
  return out;
}

std::string ChildTerminalModes::switch_on_sequence() const {
  std::string out;
  const auto on_again = [&](DecMode mode) {
    if (mode == DecMode::Focus && !focus_reaches_terminal) return;
    if (on(mode)) out.append("\x1b[?").append(dec_number(mode)).append("h");
  };
  for (DecMode mode : {DecMode::AltScreen47, DecMode::AltScreen1047, DecMode::AltScreen1049})
    on_again(mode);
  on_again(DecMode::CursorKeys);
  if (keypad) out += "\x1b=";
  // Only the flags of the latest push are known, so each level gets them again; the cap keeps the
  // output short after a long run of pushes, with 20 recorded giving 16.
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(kitty_pushes, 16); ++i)
    out += "\x1b[>" + std::to_string(kitty_pushed) + "u";
  if (kitty_flags != 0) out += "\x1b[=" + std::to_string(kitty_flags) + ";1u";
  if (modify_other_keys != 0) out += "\x1b[>4;" + std::to_string(modify_other_keys) + "m";
  // Where a terminal lets the latest mouse mode replace the one before, the order decides the
  // result: AnyMouse comes after the narrower tracking modes, and SgrPixelMouse after the other
  // encodings.
  for (DecMode mode :
       {DecMode::X10Mouse, DecMode::NormalMouse, DecMode::HiliteMouse, DecMode::ButtonMouse,
        DecMode::AnyMouse, DecMode::Utf8Mouse, DecMode::SgrMouse, DecMode::UrxvtMouse,
        DecMode::SgrPixelMouse, DecMode::AlternateScroll, DecMode::Focus, DecMode::BracketedPaste,
        DecMode::ColourScheme})
    on_again(mode);
  if (cursor_shape != 0) out += "\x1b[" + std::to_string(cursor_shape) + " q";
  if (cursor_colour && !cursor_colour_spec.empty()) out += "\x1b]12;" + cursor_colour_spec + "\x07";
  if (cursor_hidden) out += "\x1b[?25l";
  return out;
}

// A new mode field must be compared here too, or observe_output would not tell on_change about it.
// pending and the tracking, sgr and urxvt flags take no part.
bool ChildTerminalModes::same_modes(const ChildTerminalModes& o) const {
  return dec == o.dec && cursor_hidden == o.cursor_hidden && keypad == o.keypad &&
         kitty_pushes == o.kitty_pushes && kitty_pushed == o.kitty_pushed &&
         kitty_flags == o.kitty_flags && modify_other_keys == o.modify_other_keys &&
         cursor_shape == o.cursor_shape && cursor_colour == o.cursor_colour &&
         cursor_colour_spec == o.cursor_colour_spec;
}

void switch_off_on_local_terminal(const ChildTerminalModes& modes) {
  const std::string off = modes.switch_off_sequence();
  if (!off.empty()) [[maybe_unused]]
    auto r = cli::stdio::print_out(off);
}

}  // namespace velomink::relay::local::child_modes
