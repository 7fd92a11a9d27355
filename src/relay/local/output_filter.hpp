#pragma once
// Stands between the child's output and its two audiences, the local terminal and the app's
// mirror: every escape sequence is routed to one, both or neither, a few are rewritten, and for
// the codex-like agents the terminal queries are answered here so the child gets one consistent
// answer whichever terminal would otherwise have answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/terminal/records.hpp"

namespace velomink::relay::local::output_filter {

using protocol::PaletteState;
using protocol::TerminalColor;

// A cursor-position request left to the mirror: where it stood in each of the three results (its
// answer goes between the answers before and after it, once the app's share before it is in the
// mirror), and whether it was the DEC form ESC "[?6n".
struct CursorRequest {
  std::size_t answers_at = 0;
  std::size_t local_at = 0;
  std::size_t app_at = 0;
  bool dec_private = false;
  bool operator==(const CursorRequest&) const = default;
};

struct FilterOutput {
  std::string local;    // for standard output
  std::string app;      // for the output task
  std::string answers;  // written into the PTY as if the terminal had sent them
  std::vector<CursorRequest> cursor_requests;  // in order
  bool operator==(const FilterOutput&) const = default;
};

class LocalOutputFilter {
 public:
  LocalOutputFilter(std::optional<PaletteState> palette, bool answer_queries)
      : palette_(std::move(palette)), answer_queries_(answer_queries) {}

  // Sizes, set by the caller before every call.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t local_rows = 0;  // 0 when the local terminal's size cannot be read
  std::uint16_t local_cols = 0;
  // The mirror is fed with the app's share and can answer cursor-position requests. It does
  // when the PTY's size is not the local terminal's: the local terminal's cursor is then not the
  // child's.
  bool mirror_answers_cursor = false;

  // Splits one piece of output. A sequence split across pieces is handled as if it had come
  // whole; nothing of it is written before it is complete, unless it grows past the carry
  // bound, when its bytes pass to both shares as plain data; a tmux passthrough then passes on
  // as it comes, with nothing inside it looked at, until its end.
  FilterOutput filter(std::string_view bytes);
  void filter_into(std::string_view bytes, FilterOutput& out);

  [[nodiscard]] const std::string& pending() const { return pending_; }
  // How many bytes the searches for ESC and for the ends of sequences have looked at so far:
  // the filter's cost, which should grow with the bytes filtered, whatever their pieces.
  [[nodiscard]] std::size_t looked_at() const { return looked_; }

 private:
  void csi(std::string_view seq, FilterOutput& out) const;
  void string_seq(std::string_view seq, std::size_t terminator, FilterOutput& out) const;
  void scroll_region(std::string_view seq, std::string& local) const;
  [[nodiscard]] bool cursor_from_mirror() const;
  // Goes on with a tmux passthrough passed on in part; the index its end leaves off at, or
  // nothing while it is still open after all of `d`.
  std::optional<std::size_t> continue_passthrough(std::string_view d);

  std::string pending_;
  // A tmux passthrough longer than the carry bound is passed on as it comes: it is open, and its
  // last byte passed may be an ESC whose partner is still to come.
  bool passthrough_open_ = false;
  bool passthrough_after_esc_ = false;
  std::size_t carry_looked_ = 0;  // how much of pending_ its terminator search has seen
  std::size_t looked_ = 0;
  std::optional<PaletteState> palette_;
  bool answer_queries_;
};

// ESC "]" number ";rgb:RRRR/GGGG/BBBB" BEL for `color` resolved against `palette`.
std::string osc_color_reply(std::string_view number, const TerminalColor& color,
                            const PaletteState& palette);
TerminalColor::Rgb resolve_color_rgb(const TerminalColor& color, const PaletteState& palette,
                                     unsigned depth = 0);

// A DEC private mode set or reset (ESC "[?" ... "h"/"l") with 47, 1047 or 1049 among its
// parameters.
bool is_alt_screen_mode_sequence(std::string_view seq);
// The DEC private mode set or reset rebuilt without its "1004" parameters; nothing when it is
// not one or no parameter remains.
std::optional<std::string> strip_focus_mode(std::string_view seq);

// Optional leading '+', then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_u16_param(std::string_view text);
// Decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_digits_u16(std::string_view text);

}  // namespace velomink::relay::local::output_filter
