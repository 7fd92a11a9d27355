#pragma once
// The local terminal's colours: asked once at session start with OSC queries, combined with
// VELOMINK_TERMINAL_THEME and COLORFGBG. The result is the palette the mirror starts with and
// what the terminal itself reported, from which the child's own colour queries are answered.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "protocol/terminal/records.hpp"

namespace velomink::relay::local::palette {

using protocol::PaletteState;
using protocol::TerminalColor;

struct LocalTerminalPalette {
  PaletteState palette;                  // what the mirror starts with
  std::optional<PaletteState> reported;  // what the local terminal answered
  bool operator==(const LocalTerminalPalette&) const = default;
};

// The 16 colours every palette made here starts from.
const std::array<TerminalColor::Rgb, 16>& builtin_ansi_rgb();
std::vector<TerminalColor> builtin_ansi();

// An xterm-256 index as RGB: the 16-colour table, the 6x6x6 cube, the grey ramp; nothing from
// 256 on.
std::optional<TerminalColor::Rgb> builtin_indexed_rgb(std::uint16_t index);

// The fixed colour sets.
enum class ColorSet { GuiPipe, Light, Dark };
PaletteState builtin_palette(ColorSet set);

// The block that asks for the default foreground, background, cursor and the 16 ANSI
// colours.
std::string palette_query_bytes();

// The complete string sequences (ESC P, ], ^ or _ up to BEL or ESC "\") in `bytes`, in order,
// terminators included. An unterminated one ends the scan.
std::vector<std::string_view> split_string_sequences(std::string_view bytes);

// "rgb:" and three "/"-separated components of 1 to 4 hex digits each.
std::optional<TerminalColor> parse_rgb_spec(std::string_view text);

// The terminal's OSC 10/11/12/4 answers as a palette; nothing when none was usable.
std::optional<PaletteState> parse_palette_replies(std::string_view bytes);

// VELOMINK_TERMINAL_THEME: "light" or "dark" (trimmed, any ASCII case).
std::optional<ColorSet> theme_from_env(std::optional<std::string_view> value);

// COLORFGBG: the foreground and background, from the last two numeric fields.
struct FgBg {
  TerminalColor fg;
  TerminalColor bg;
};
std::optional<FgBg> colorfgbg_colors(std::string_view value);

// The mirror's palette, first match wins: theme, reported, COLORFGBG, black on white.
PaletteState choose_palette(std::optional<ColorSet> theme,
                            const std::optional<PaletteState>& reported,
                            const std::optional<FgBg>& fgbg);

// Where local_terminal_palette reads and writes; the defaults are the process's own.
struct PaletteIo {
  int input_fd = 0;
  int output_fd = 1;
  bool gui_pipe_mode = false;
  std::function<std::optional<std::string>(const char*)> getenv;  // empty: the process's
  std::chrono::milliseconds total_wait{180};
  std::chrono::milliseconds quiet_wait{25};
};

// Asks the terminal (only when both descriptors are terminals) and combines the answers with
// the environment. Never fails. Standard input's file status flags are never changed: the
// answers are awaited with poll, so no O_NONBLOCK is ever left on a shared terminal.
LocalTerminalPalette local_terminal_palette(const PaletteIo& io = {});

// The palette the child's colour queries are answered from: what the terminal reported, else
// black on white for "codex", else nothing.
std::optional<PaletteState> child_color_query_palette(const LocalTerminalPalette& local,
                                                      std::string_view kind);

}  // namespace velomink::relay::local::palette
